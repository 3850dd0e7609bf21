// Host code: the process list and image paths from /proc, mapped through the machine's drives.
// (Stands in until the machine's process API offers EnumProcesses and GetProcessImageFileName.)
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Services/ProgramStatisticsSvc/ProcessSnapshot.h"

namespace zvprogst {

namespace {

struct DeviceRoot {
  std::string hostRoot;  // without a trailing slash; "" for the host's root
  std::string device;
};

// The drive table once per snapshot: longest host root first.
std::vector<DeviceRoot> DeviceRoots() {
  std::vector<DeviceRoot> roots;
  for (const auto& d : win::GetDriveTable()) {
    const char drive[3] = {d.letter, ':', 0};
    auto device = QueryMachineDosDevice(drive);
    if (!device) continue;
    std::error_code ec;
    std::string root = std::filesystem::weakly_canonical(d.hostRoot, ec).string();
    if (ec) root = d.hostRoot.string();
    while (!root.empty() && root.back() == '/') root.pop_back();
    roots.push_back({root, *device});
  }
  std::stable_sort(roots.begin(), roots.end(),
                   [](const DeviceRoot& a, const DeviceRoot& b) { return a.hostRoot.size() > b.hostRoot.size(); });
  return roots;
}

bool HostToDevicePath(const std::vector<DeviceRoot>& roots, const std::string& host, std::string& device) {
  for (const auto& r : roots) {
    if (host.compare(0, r.hostRoot.size(), r.hostRoot) != 0) continue;
    if (host.size() > r.hostRoot.size() && host[r.hostRoot.size()] != '/') continue;
    std::string rest = host.substr(r.hostRoot.size());
    for (char& c : rest)
      if (c == '/') c = '\\';
    device = LowerAscii(r.device + rest);
    return true;
  }
  return false;
}

win::DWORD ImagePath(const std::vector<DeviceRoot>& roots, win::DWORD processId, std::string& path) {
  std::string link = "/proc/" + std::to_string(processId) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) {
    // Kernel threads have no image; a process that went away is "invalid parameter" on Windows.
    return errno == ENOENT ? win::ERROR_INVALID_PARAMETER : win::WinErrorFromErrno(errno);
  }
  std::string host(buf, static_cast<std::size_t>(n));
  // Paths of the machine have no short 8.3 components, so there is nothing to expand.
  if (!HostToDevicePath(roots, host, path)) return win::ERROR_FILE_NOT_FOUND;
  return win::ERROR_SUCCESS;
}

}  // namespace

win::DWORD GetProcessImagePath(win::DWORD processId, std::string& path) { return ImagePath(DeviceRoots(), processId, path); }

win::DWORD GetProcessList(ProcessList& list) {
  list.clear();
  DIR* dir = opendir("/proc");
  if (!dir) return win::WinErrorFromErrno(errno);
  auto roots = DeviceRoots();
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long id = std::strtoul(e->d_name, &end, 10);
    if (*end != 0 || id == 0 || id > 0xFFFFFFFFul) continue;
    ProcessEntry entry{static_cast<win::DWORD>(id), {}};
    if (ImagePath(roots, entry.processId, entry.imagePath) == win::ERROR_SUCCESS) list.push_back(std::move(entry));
  }
  closedir(dir);
  return win::ERROR_SUCCESS;
}

}  // namespace zvprogst
