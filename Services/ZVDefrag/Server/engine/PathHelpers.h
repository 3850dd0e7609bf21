#pragma once
// Path helpers of the service (trailing backslashes, long-path prefix, NT form, the path hash
// that keys file records, the split of a path into volume and volume-relative part).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zvdefrag {

// The longest path the system takes (with the long-path prefix), in characters.
inline constexpr std::size_t kMaxPathChars = 32767;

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

}  // namespace zvdefrag
