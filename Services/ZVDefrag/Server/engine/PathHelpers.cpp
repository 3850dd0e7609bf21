// Path helpers (shared logic). Crash dumps are the process area's (Platform/process/CrashDump.h).
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"

#include <array>
#include <mutex>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/storage/Storage.h"

namespace zvdefrag {

std::string RemoveTrailingBackslash(std::string_view path) {
  std::string s(path);
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string s(path);
  if (s.empty() || s.back() != '\\') s += '\\';
  return s;
}

std::string AddLongPathPrefix(std::string_view path) {
  if (path.empty()) return "\\\\?\\";
  // Any one of these marks a path that already has a device or UNC form.
  if (path[0] == '\\' || (path.size() > 1 && path[1] == '\\') || (path.size() > 2 && path[2] == '?') ||
      (path.size() > 3 && path[3] == '\\'))
    return std::string(path);
  return "\\\\?\\" + std::string(path);
}

std::string ToNtPath(std::string_view path) {
  using win::PathKind;
  switch (win::GetPathKind(path)) {
    case PathKind::RootLocalDevice:
    case PathKind::LocalDevice:
      return "\\??\\" + std::string(path.substr(4));
    case PathKind::DriveAbsolute:
      return "\\??\\" + win::NormalizeWinPath(path);
    case PathKind::Unc:
      return "\\??\\UNC\\" + win::NormalizeWinPath(path).substr(2);
    default:
      return std::string(path);
  }
}

namespace {

char16_t LowerChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    bool oddLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddLower ? (c % 2 == 1) : (c % 2 == 0)) return static_cast<char16_t>(c + 1);
  }
  return c;
}

const std::array<std::uint32_t, 256>& CrcTable() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::uint32_t PathHash(std::string_view path) {
  std::u16string w = win::Utf8ToUtf16(path);
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto& t = CrcTable();
  for (char16_t ch : w) {
    char16_t c = LowerChar(ch);
    crc = t[(crc ^ (c & 0xFF)) & 0xFF] ^ (crc >> 8);
    crc = t[(crc ^ (c >> 8)) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

bool SplitVolumePath(std::string_view path, std::string& volumeName, std::string& relativePath) {
  static std::mutex cacheMutex;
  static std::string cachedDir, cachedVolume, cachedRelative;
  volumeName.clear();
  relativePath.clear();
  bool guidPath = path.substr(0, std::min<std::size_t>(path.size(), 11)) == "\\\\?\\Volume{";
  std::string full = guidPath ? std::string(path) : win::NormalizeWinPath(win::StripLongPathPrefix(path));
  auto cut = full.rfind('\\');
  if (full.empty() || cut == std::string::npos || (win::GetPathKind(full) != win::PathKind::DriveAbsolute &&
                                                   win::GetPathKind(full) != win::PathKind::RootLocalDevice))
    return false;
  std::string dir = full.substr(0, cut), file = full.substr(cut + 1);
  {
    std::lock_guard lock(cacheMutex);
    if (!cachedDir.empty() && win::NamesEqual(dir, cachedDir)) {
      volumeName = cachedVolume;
      relativePath = cachedRelative + file;
      return true;
    }
  }
  std::string mountPoint, guid;
  std::string dirSlash = AddTrailingBackslash(dir);
  if (!win::GetVolumePathName(dirSlash, mountPoint) || !win::GetVolumeNameForVolumeMountPoint(mountPoint, guid)) return false;
  if (dirSlash.size() < mountPoint.size() || !win::NamesEqual(dirSlash.substr(0, mountPoint.size()), mountPoint)) return false;
  std::string relDir = dirSlash.substr(mountPoint.size());
  volumeName = AddTrailingBackslash(guid);
  relativePath = relDir + file;
  std::lock_guard lock(cacheMutex);
  cachedDir = dir;
  cachedVolume = volumeName;
  cachedRelative = relDir;
  return true;
}

}  // namespace zvdefrag
