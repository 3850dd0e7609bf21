#pragma once
// Path helpers of the service (trailing backslashes, long-path prefix, NT form, the path hash
// that keys file records, the split of a path into volume and volume-relative part) and the
// crash filter that writes a dump beside the program.
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/core/Time.h"

namespace zvdefrag {

std::string RemoveTrailingBackslash(std::string_view path);
std::string AddTrailingBackslash(std::string_view path);
std::string AddLongPathPrefix(std::string_view path);
// "C:\x" -> "\??\C:\x", "\\?\Volume{..}" -> "\??\Volume{..}", "\\srv\s" -> "\??\UNC\srv\s";
// a path without a root has no NT form and comes back unchanged.
std::string ToNtPath(std::string_view path);
// CRC-32 of the lower-cased path's UTF-16LE bytes.
std::uint32_t PathHash(std::string_view path);
// "C:\Mount\Disk\dir\f.txt" -> the volume mounted on C:\Mount\Disk\ and "dir\f.txt".
bool SplitVolumePath(std::string_view path, std::string& volumeName, std::string& relativePath);

// What the crash filter knows of the failure (the host's signal stands in for the exception record).
struct CrashInfo {
  int signal = 0;
  const void* address = nullptr;
};

// Writes a dump for the failing thread beside the program and returns 0, so the process then
// ends as it would have. The dump is readable by its owner only and never replaces another dump.
long CrashDumpFilter(const CrashInfo* info);

// The file the filter writes for a program path at a UTC time ("svc.exe" ->
// "svc_20261214-091500.dmp"); an existing dump of the same second gets "_2", "_3", ...
// Returns the path written, or empty when nothing could be written.
std::string WriteCrashDump(const std::string& modulePath, const CrashInfo& info, const win::SYSTEMTIME& utc);

// Installs the filter for the fatal signals (the service entry does this first).
void InstallCrashDumpFilter();

}  // namespace zvdefrag
