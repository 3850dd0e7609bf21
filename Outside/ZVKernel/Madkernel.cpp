#include "Outside/ZVKernel/Madkernel.h"

#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/kernel/Handles.h"
#include "Platform/process/Process.h"

namespace Madkernel {

namespace {
class TProcess : public IProcess {
 public:
  TProcess(win::DWORD id, std::string exe) : id_(id), exe_(std::move(exe)) {}
  win::DWORD ID() const override { return id_; }
  std::string ExeFile() const override { return exe_; }

 private:
  win::DWORD id_;
  std::string exe_;
};
}  // namespace

std::shared_ptr<IProcess> Process(const std::string& exeName) {
  std::vector<win::DWORD> ids;
  if (exeName.empty() || !win::EnumProcesses(ids)) return nullptr;
  for (win::DWORD id : ids) {
    win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, false, id);
    if (!process) continue;
    std::string path;
    const bool named = win::QueryFullProcessImageName(process, 0, path);
    win::CloseHandle(process);
    if (!named) continue;
    const auto slash = path.find_last_of('\\');
    if (win::NamesEqual(slash == std::string::npos ? path : path.substr(slash + 1), exeName))
      return std::make_shared<TProcess>(id, path);
  }
  return nullptr;
}

}  // namespace Madkernel
