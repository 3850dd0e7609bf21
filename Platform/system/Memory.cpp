// Host code: the memory figures are the host's own (sysinfo), unless the machine's settings give
// the physical total (HKLM\SOFTWARE\Zelvo\Machine "TotalPhysicalMemory").
#include <sys/sysinfo.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/system/System.h"
#include "Platform/registry/MachineInfo.h"

namespace win {

namespace {

constexpr const char* kTotalMemoryValue = "TotalPhysicalMemory";

// What the kernel counts as available to new work (MemAvailable), else the free memory.
std::uint64_t HostAvailable(const struct sysinfo& info) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  for (int lines = 0; lines < 256 && in >> key >> kb; ++lines) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return std::uint64_t{info.freeram} * info.mem_unit;
}

std::optional<std::uint64_t> TotalFromSettings() {
  if (auto q = RegGetQword(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kTotalMemoryValue, KEY_WOW64_64KEY)) return *q;
  if (auto d = RegGetDword(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kTotalMemoryValue, KEY_WOW64_64KEY)) return *d;
  return std::nullopt;
}

}  // namespace

bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (!status || status->dwLength != MEMORYSTATUSEX_SIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  const std::uint64_t hostTotal = std::uint64_t{info.totalram} * unit;
  const std::uint64_t total = TotalFromSettings().value_or(hostTotal);
  const std::uint64_t avail = std::min(HostAvailable(info), total);
  status->ullTotalPhys = total;
  status->ullAvailPhys = avail;
  status->dwMemoryLoad = total ? static_cast<DWORD>((total - avail) * 100 / total) : 0;
  status->ullTotalPageFile = total + std::uint64_t{info.totalswap} * unit;
  status->ullAvailPageFile = avail + std::uint64_t{info.freeswap} * unit;
  // The address space of a 32-bit program that is large-address aware on a 64-bit Windows.
  status->ullTotalVirtual = 0xFFFE0000ull;
  status->ullAvailVirtual = 0xF0000000ull;
  status->ullAvailExtendedVirtual = 0;
  return true;
}

void GlobalMemoryStatus(MEMORYSTATUS* status) {
  if (!status) return;
  MEMORYSTATUSEX ex;
  if (!GlobalMemoryStatusEx(&ex)) return;
  // A 32-bit count: above 4 GB the call reports all bits set, as Windows does.
  auto clamp = [](std::uint64_t v) { return static_cast<DWORD>(std::min<std::uint64_t>(v, 0xFFFFFFFFull)); };
  status->dwLength = MEMORYSTATUS_SIZE;
  status->dwMemoryLoad = ex.dwMemoryLoad;
  status->dwTotalPhys = clamp(ex.ullTotalPhys);
  status->dwAvailPhys = clamp(ex.ullAvailPhys);
  status->dwTotalPageFile = clamp(ex.ullTotalPageFile);
  status->dwAvailPageFile = clamp(ex.ullAvailPageFile);
  status->dwTotalVirtual = clamp(ex.ullTotalVirtual);
  status->dwAvailVirtual = clamp(ex.ullAvailVirtual);
}

DWORD SetTotalPhysicalMemorySetting(std::optional<std::uint64_t> bytes) {
  if (!bytes) {
    RegKey key;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, machine::kMachineSettings, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    rc = RegDeleteValue(key.get(), kTotalMemoryValue);
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(rc);
  }
  return static_cast<DWORD>(RegSetQword(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kTotalMemoryValue, *bytes, KEY_WOW64_64KEY));
}

}  // namespace win
