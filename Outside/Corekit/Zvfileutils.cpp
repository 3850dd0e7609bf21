#include "Outside/Corekit/Zvfileutils.h"

#include <ctime>

#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"

namespace Zvfileutils {

namespace {

std::string WithoutTrailingDelimiters(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Folders nest no deeper than this in a walk; a deeper tree is cut off rather than recursed into.
constexpr int kMaxDepth = 64;

void Walk(const std::string& folder, const std::string& mask, std::vector<std::string>& list, bool recursive,
          std::size_t limit, int depth) {
  if (list.size() >= limit) return;
  win::WIN32_FIND_DATA found;
  win::HANDLE find = win::FindFirstFile(folder + "\\" + mask, &found);
  if (find != win::INVALID_HANDLE_VALUE) {
    do {
      if (found.dwFileAttributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      list.push_back(folder + "\\" + found.cFileName);
    } while (list.size() < limit && win::FindNextFile(find, &found));
    win::FindClose(find);
  }
  if (!recursive || depth >= kMaxDepth) return;
  find = win::FindFirstFile(folder + "\\*", &found);
  if (find == win::INVALID_HANDLE_VALUE) return;
  std::vector<std::string> subfolders;
  do {
    if (!(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (found.cFileName == "." || found.cFileName == "..") continue;
    subfolders.push_back(folder + "\\" + found.cFileName);
  } while (win::FindNextFile(find, &found));
  win::FindClose(find);
  for (const auto& sub : subfolders) Walk(sub, mask, list, recursive, limit, depth + 1);
}

}  // namespace

Corekit::TDateTime FileTimeToDateTime(const win::FILETIME& fileTime) {
  if (win::FileTimeToUInt64(fileTime) == 0) return 0.0;
  win::SYSTEMTIME utc, local;
  if (!win::FileTimeToSystemTime(fileTime, utc) || !win::SystemTimeToTzSpecificLocalTime(utc, local)) return 0.0;
  // The local fields read as UTC give the local seconds since 1970, day 25569 of the date-time.
  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  const double seconds = static_cast<double>(timegm(&tm)) + local.wMilliseconds / 1000.0;
  return seconds / 86400.0 + 25569.0;
}

bool IsSubDir(const std::string& folder, const std::string& path) {
  const std::string f = WithoutTrailingDelimiters(folder);
  const std::string p = WithoutTrailingDelimiters(path);
  if (f.empty() || p.size() < f.size()) return false;
  if (!win::NamesEqual(std::string_view(p).substr(0, f.size()), f)) return false;
  return p.size() == f.size() || p[f.size()] == '\\' || f.back() == '\\';
}

void AddFilesToList(const std::string& folder, const std::string& mask, std::vector<std::string>& list,
                    bool recursive, std::size_t limit) {
  const std::string root = WithoutTrailingDelimiters(folder);
  if (root.empty()) return;
  Walk(root, mask, list, recursive, limit, 0);
}

}  // namespace Zvfileutils
