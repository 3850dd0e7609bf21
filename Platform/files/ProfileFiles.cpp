// Private-profile (ini) files: host code reading and replacing the files the drive table names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/files/ProfileText.h"

namespace fs = std::filesystem;

namespace win {

namespace {

// Larger files are not initialisation files; they are refused unread.
constexpr off_t kMaxProfileSize = 16 << 20;


// A bare file name lives in the Windows folder, as Windows looks for it there.
std::optional<fs::path> ProfileHostPath(std::string_view fileName) {
  std::string name(fileName);
  if (name.find_first_of("\\/:") == std::string::npos) name = files::WindowsDirectory() + "\\" + name;
  std::string full;
  if (!GetFullPathName(name, full)) return std::nullopt;
  if (GetPathKind(full) != PathKind::DriveAbsolute) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  return HostPathFromWinPath(full);
}

// The whole file; an empty text and `missing` when there is none. A FIFO or device planted
// under the name is refused without waiting on it.
std::optional<std::string> ReadProfile(const fs::path& file, bool& missing) {
  missing = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    missing = errno == ENOENT;
    if (missing) return std::string();
    SetLastError(WinErrorFromErrno(errno));
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else if (st.st_size > kMaxProfileSize) {
    SetLastError(ERROR_INVALID_DATA);
  } else {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // Bounded by the size fstat gave: a file growing meanwhile is read as it was.
    while (done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    text = std::move(data);
  }
  ::close(fd);
  return text;
}

// The first `chars` UTF-16 characters of a text; a cut through a surrogate pair drops the pair,
// since half of one has no UTF-8 form.
std::u16string Utf16ToFit(std::string_view text, std::size_t chars) {
  std::u16string wide = Utf8ToUtf16(text);
  if (wide.size() > chars) {
    wide.resize(chars);
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  }
  return wide;
}

// A list as Windows fills a buffer of `size` UTF-16 characters: every entry with its zero and one
// more zero closing the list; when it does not fit, the last entry that fits is cut and two zeros
// follow it. Returns the characters copied without the closing zero.
DWORD FillList(const std::vector<std::string>& entries, std::string& returned, DWORD size) {
  std::u16string buffer;
  for (const std::string& entry : entries) buffer.append(Utf8ToUtf16(entry)).push_back(u'\0');
  buffer.push_back(u'\0');
  DWORD copied = static_cast<DWORD>(buffer.size() - 1);
  if (buffer.size() > size) {
    buffer.resize(size);
    copied = size >= 2 ? size - 2 : 0;
    if (size >= 2) {
      buffer[size - 2] = buffer[size - 1] = u'\0';
      // Half a surrogate pair has no UTF-8 form; the cut takes the whole character.
      if (size >= 3 && buffer[size - 3] >= 0xD800 && buffer[size - 3] <= 0xDBFF) buffer[size - 3] = u'\0';
    }
  }
  returned = Utf16ToUtf8(buffer);
  return copied;
}

// A name or value that would change the file's structure is refused rather than written.
bool Breaks(std::string_view s, std::string_view extra) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find_first_of(extra) != std::string_view::npos;
}

}  // namespace

DWORD GetPrivateProfileString(std::optional<std::string_view> appName, std::optional<std::string_view> keyName,
                              std::optional<std::string_view> defaultValue, std::string& returnedString, DWORD size,
                              std::string_view fileName) {
  returnedString.clear();
  auto host = ProfileHostPath(fileName);
  bool missing = false;
  auto text = host ? ReadProfile(*host, missing) : std::nullopt;
  if (!appName || !keyName) {
    std::vector<std::string> names;
    if (text && !missing) names = !appName ? ProfileSectionNames(*text) : ProfileKeyNames(*text, *appName);
    if (text && names.empty()) SetLastError(ERROR_FILE_NOT_FOUND);
    return FillList(names, returnedString, size);
  }
  std::optional<std::string> value;
  if (text && !missing) value = ProfileValue(*text, *appName, *keyName);
  // A file that could not be read keeps the error that says why; a missing file or key is
  // ERROR_FILE_NOT_FOUND, as Windows gives it.
  if (!value && text) SetLastError(ERROR_FILE_NOT_FOUND);
  // Windows drops a default's trailing blanks by writing its zero over them.
  if (!value) {
    std::string_view d = defaultValue.value_or(std::string_view());
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    value = std::string(d);
  }
  std::u16string buffer = Utf16ToFit(*value, size == 0 ? 0 : size - 1);
  const bool cut = buffer.size() < Utf8ToUtf16(*value).size();
  returnedString = Utf16ToUtf8(buffer);
  if (size == 0) return 0;
  return cut ? size - 1 : static_cast<DWORD>(buffer.size());
}

bool WritePrivateProfileString(std::string_view appName, const std::string* keyName, const std::string* string,
                               std::string_view fileName) {
  // Only a write can break the file: a delete of a name no line can carry finds nothing.
  if (keyName && string &&
      (appName.empty() || Breaks(appName, "]") || keyName->empty() || Breaks(*keyName, "=[") ||
       Trim(*keyName, kBlanks) != *keyName || Breaks(*string, "")))
    return FailWith(ERROR_INVALID_PARAMETER);
  auto host = ProfileHostPath(fileName);
  if (!host) return false;
  bool missing = false;
  auto text = ReadProfile(*host, missing);
  if (!text) return false;
  std::string changed = !keyName ? ProfileWithoutSection(*text, appName)
                                 : ProfileWithValue(*text, appName, *keyName,
                                                    string ? std::optional<std::string>(*string) : std::nullopt);
  // Deleting what is not there changes nothing and makes no file.
  if (changed == *text && (missing || !string)) return true;
  if (DWORD rc = ReplaceFileAtomically(*host, changed)) return FailWith(rc);
  return true;
}

DWORD GetPrivateProfileSectionNames(std::string& returnBuffer, DWORD size, std::string_view fileName) {
  returnBuffer.clear();
  auto host = ProfileHostPath(fileName);
  bool missing = false;
  auto text = host ? ReadProfile(*host, missing) : std::nullopt;
  return FillList(text ? ProfileSectionNames(*text) : std::vector<std::string>(), returnBuffer, size);
}

DWORD GetPrivateProfileSection(std::string_view appName, std::string& returnedString, DWORD size,
                               std::string_view fileName) {
  returnedString.clear();
  auto host = ProfileHostPath(fileName);
  bool missing = false;
  auto text = host ? ReadProfile(*host, missing) : std::nullopt;
  std::vector<std::string> lines;
  if (text && !missing) lines = ProfileSectionLines(*text, appName);
  if (text && lines.empty()) SetLastError(ERROR_FILE_NOT_FOUND);
  return FillList(lines, returnedString, size);
}

}  // namespace win
