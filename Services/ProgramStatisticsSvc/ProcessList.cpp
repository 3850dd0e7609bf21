// The process snapshot through the machine's process API.
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/process/Process.h"
#include "Services/ProgramStatisticsSvc/ProcessSnapshot.h"

namespace zvprogst {

std::optional<std::string> QueryMachineDosDevice(std::string_view drive) {
  if (drive.size() != 2 || drive[1] != ':') return std::nullopt;
  std::string device = win::VolumeDeviceNameForDrive(drive[0]);
  if (device.empty()) return std::nullopt;
  return device;
}

win::DWORD GetProcessImagePath(win::DWORD processId, std::string& path) {
  win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, false, processId);
  if (!process) return win::GetLastError();
  win::DWORD result = win::ERROR_SUCCESS;
  if (win::GetProcessImageFileName(process, path) == 0) {
    result = win::GetLastError();
  } else {
    // The machine has no short 8.3 names, so a "~" never needs expanding here.
    path = LowerAscii(path);
  }
  win::CloseHandle(process);
  return result;
}

win::DWORD GetProcessList(ProcessList& list) {
  list.clear();
  // The whole list, however long: a fixed array of 1024 ids would leave processes out.
  std::vector<win::DWORD> ids;
  if (!win::EnumProcesses(ids)) return win::GetLastError();
  list.reserve(ids.size());
  for (win::DWORD id : ids) {
    if (id == 0) continue;
    ProcessEntry entry{id, {}};
    if (GetProcessImagePath(id, entry.imagePath) == win::ERROR_SUCCESS) list.push_back(std::move(entry));
  }
  return win::ERROR_SUCCESS;
}

}  // namespace zvprogst
