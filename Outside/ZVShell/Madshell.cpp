#include "Outside/ZVShell/Madshell.h"

#include <vector>

#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/shell/ShellLink.h"

namespace Madshell {

namespace {

constexpr std::size_t kMaxShortcut = 1 << 20;

class TShortCut : public IShortCut {
 public:
  TShortCut(std::string file, std::string path, std::string description)
      : file_(std::move(file)), path_(std::move(path)), description_(std::move(description)) {}
  std::string Path() const override { return path_; }
  std::string Description() const override { return description_; }
  std::string ShortCutFileName() const override { return file_; }

 private:
  std::string file_, path_, description_;
};

bool ReadAtMost(const std::string& fileName, std::vector<std::uint8_t>& bytes) {
  win::HANDLE file = win::CreateFile(fileName, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                     win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  std::uint8_t buffer[16 * 1024];
  for (win::DWORD got = 1; got > 0;) {
    if (!win::ReadFile(file, buffer, sizeof buffer, &got) || bytes.size() + got > kMaxShortcut) {
      ok = false;
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  win::CloseHandle(file);
  return ok;
}

}  // namespace

std::shared_ptr<IShortCut> LoadShortCut(const std::string& fileName) {
  std::vector<std::uint8_t> bytes;
  if (!ReadAtMost(fileName, bytes)) return nullptr;
  const auto slash = fileName.find_last_of('\\');
  const std::string folder = slash == std::string::npos ? std::string() : fileName.substr(0, slash);
  win::ShellLinkResult link = win::ReadShellLinkTarget(bytes.data(), bytes.size(), folder);
  if (!link.target && !link.isShellLink) return nullptr;
  return std::make_shared<TShortCut>(fileName, link.target.value_or(""), link.description.value_or(""));
}

}  // namespace Madshell
