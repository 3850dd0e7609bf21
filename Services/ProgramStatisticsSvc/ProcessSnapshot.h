#pragma once
// Process snapshots and the canonical form of executable paths: the lower-cased NT device path
// ("\device\harddiskvolume1\program files\tool\tool.exe"), so one executable always gives one text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace zvprogst {

struct ProcessEntry {
  win::DWORD processId = 0;
  std::string imagePath;  // lower-cased device path, or the pseudo-process name
  bool operator==(const ProcessEntry&) const = default;
};
using ProcessList = std::vector<ProcessEntry>;

// The pseudo-process that stands for the service's own up-time.
inline constexpr const char* kSystemPseudoPath = "**system**";

// QueryDosDevice for a drive name ("c:"): the device the drive stands for.
using DosDeviceQuery = std::function<std::optional<std::string>(std::string_view drive)>;
// The machine's drives: C: is \Device\HarddiskVolume1, D: 2, ... (the machine's volume names).
std::optional<std::string> QueryMachineDosDevice(std::string_view drive);

bool DevicePathToDosPath(std::string_view devicePath, std::string& dosPath,
                         const DosDeviceQuery& query = QueryMachineDosDevice);
bool DosPathToDevicePath(std::string_view dosPath, std::string& devicePath,
                         const DosDeviceQuery& query = QueryMachineDosDevice);

// Lower-cases A to Z only, as the stored paths are.
std::string LowerAscii(std::string_view text);

// Every process of the machine with a readable image path (no limit on their number); the
// list is replaced. Returns 0 or the Win32 error of the enumeration.
win::DWORD GetProcessList(ProcessList& list);
win::DWORD GetProcessImagePath(win::DWORD processId, std::string& path);

void DiffProcessLists(const ProcessList& oldList, const ProcessList& newList, ProcessList& started, ProcessList& ended);
bool ContainsProcess(const ProcessList& list, win::DWORD processId, std::string_view path);

}  // namespace zvprogst
