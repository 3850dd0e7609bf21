// Shared logic and host code: system metrics from the machine's settings, the tablet default
// from udev's device records.
#include "Platform/ui/SystemMetrics.h"

#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/MachineInfo.h"

namespace win {

namespace {

constexpr const char* kTabletValue = "TabletPC";

std::mutex g_metricsLock;
std::optional<std::filesystem::path> g_udevFolder;

// A device record of udev holds one property a line, "E:NAME=value"; a tablet or a pen
// digitiser carries ID_INPUT_TABLET=1.
bool UdevKnowsATablet() {
  std::filesystem::path folder;
  {
    std::lock_guard guard(g_metricsLock);
    folder = g_udevFolder.value_or("/run/udev/data");
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (int count = 0; !ec && it != end && count < 100000; it.increment(ec), ++count) {
    // Input devices are character devices of major 13: their records are named "c13:<minor>".
    if (it->path().filename().string().rfind("c13:", 0) != 0) continue;
    std::ifstream in(it->path());
    std::string line;
    for (int lines = 0; lines < 4096 && std::getline(in, line); ++lines)
      if (line == "E:ID_INPUT_TABLET=1") return true;
  }
  return false;
}

}  // namespace

int GetSystemMetrics(int index) {
  if (index != SM_TABLETPC) return 0;
  if (auto value = RegGetDword(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kTabletValue, KEY_WOW64_64KEY))
    return *value != 0 ? 1 : 0;
  return UdevKnowsATablet() ? 1 : 0;
}

DWORD SetTabletPCSetting(bool tablet) {
  return static_cast<DWORD>(
      RegSetDword(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kTabletValue, tablet ? 1 : 0, KEY_WOW64_64KEY));
}

void SetUdevDataFolderForTest(std::optional<std::filesystem::path> folder) {
  std::lock_guard guard(g_metricsLock);
  g_udevFolder = std::move(folder);
}

}  // namespace win
