// Archive listings of the installed-applications package, read through libarchive from files
// opened with the machine's file calls.
#include <archive.h>
#include <locale.h>
#include <archive_entry.h>

#include "Components/ZVApps/ZVInstallerTools.h"
#include "Platform/core/Strings.h"
#include "Platform/kernel/Handles.h"

namespace zvapps {

namespace {

// An archive lists at most this many entries; a longer listing is cut off there.
constexpr std::size_t kMaxEntries = 100000;

struct Source {
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  char buffer[64 * 1024];
};

la_ssize_t Read(struct archive* a, void* data, const void** out) {
  auto* source = static_cast<Source*>(data);
  win::DWORD got = 0;
  if (!win::ReadFile(source->file, source->buffer, sizeof source->buffer, &got)) {
    archive_set_error(a, EIO, "read failed (%u)", static_cast<unsigned>(win::GetLastError()));
    return -1;
  }
  *out = source->buffer;
  return static_cast<la_ssize_t>(got);
}

la_int64_t Seek(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* source = static_cast<Source*>(data);
  const win::DWORD method = whence == SEEK_SET ? win::FILE_BEGIN : whence == SEEK_CUR ? win::FILE_CURRENT : win::FILE_END;
  win::LONGLONG position = 0;
  if (!win::SetFilePointerEx(source->file, offset, &position, method)) return ARCHIVE_FATAL;
  return position;
}

la_int64_t Skip(struct archive* a, void* data, la_int64_t request) {
  win::LONGLONG before = 0;
  auto* source = static_cast<Source*>(data);
  if (!win::SetFilePointerEx(source->file, 0, &before, win::FILE_CURRENT)) return 0;
  return Seek(a, data, request, SEEK_CUR) < 0 ? 0 : request;
}

enum class Format { Rar, Zip };

class ThreadUtf8Locale {
 public:
  ThreadUtf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_) previous_ = ::uselocale(locale_);
  }
  ~ThreadUtf8Locale() {
    if (!locale_) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
  ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// The entry names of an archive, or false when it cannot be opened as that format. `seekable`
// lets the reader use the ZIP central directory; without it the local headers are read in order,
// which also lists an archive whose directory at the end is damaged.
bool ListArchive(const std::string& fileName, Format format, bool seekable,
                 const std::function<void(const std::string& name, bool isFolder)>& add) {
  // libarchive hands out names in the thread's locale and drops any it cannot convert; names
  // here are UTF-8 text, so the reading thread uses a UTF-8 locale for the listing.
  ThreadUtf8Locale utf8;
  Source source;
  source.file = win::CreateFile(fileName, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                                win::FILE_ATTRIBUTE_NORMAL);
  if (source.file == win::INVALID_HANDLE_VALUE) return false;
  struct archive* a = archive_read_new();
  if (format == Format::Rar) {
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
  } else if (seekable) {
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_format_zip_streamable(a);
  }
  archive_read_set_callback_data(a, &source);
  archive_read_set_read_callback(a, &Read);
  archive_read_set_skip_callback(a, &Skip);
  if (seekable) archive_read_set_seek_callback(a, &Seek);
  bool opened = archive_read_open1(a) == ARCHIVE_OK;
  if (opened) {
    struct archive_entry* entry = nullptr;
    for (std::size_t n = 0; n < kMaxEntries; ++n) {
      const int rc = archive_read_next_header(a, &entry);
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) break;
      const char* utf8 = archive_entry_pathname_utf8(entry);
      const char* raw = utf8 ? utf8 : archive_entry_pathname(entry);
      if (!raw || !win::IsValidUtf8(raw)) continue;
      add(raw, archive_entry_filetype(entry) == AE_IFDIR);
    }
  }
  archive_read_free(a);
  win::CloseHandle(source.file);
  return opened;
}

std::string NamePart(std::string name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  const auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool GetContentOfRarFile(const std::string& fileName, std::vector<std::string>& list) {
  ListArchive(fileName, Format::Rar, true, [&](const std::string& name, bool) { list.push_back(NamePart(name)); });
  return !list.empty();
}

bool GetContentOfZipFile(const std::string& fileName, std::vector<std::string>& list, const std::string& mask,
                         const std::string& exclusionMask) {
  auto add = [&](const std::string& name, bool isFolder) {
    if (isFolder) return;
    const std::string part = NamePart(name);
    if (!MatchesMask(mask.empty() ? "*" : mask, part)) return;
    if (!exclusionMask.empty() && MatchesMask(exclusionMask, part)) return;
    list.push_back(name);
  };
  std::vector<std::string> before = list;
  if (!ListArchive(fileName, Format::Zip, true, add)) {
    list = std::move(before);
    ListArchive(fileName, Format::Zip, false, add);
  }
  return !list.empty();
}

bool GetContentOfCompressedFile(const std::string& fileName, std::vector<std::string>& list, const std::string& mask,
                                const std::string& exclusionMask) {
  std::string ext;
  const auto dot = fileName.find_last_of('.');
  if (dot != std::string::npos) ext = win::UpcaseName(fileName.substr(dot));
  if (ext == ".RAR" && GetContentOfRarFile(fileName, list)) return true;
  return GetContentOfZipFile(fileName, list, mask, exclusionMask);
}

}  // namespace zvapps
