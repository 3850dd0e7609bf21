#pragma once
// WinInet's URL cache and URL cracking, with the two URL helpers of urlmon and shlwapi that go
// with them (FindMimeFromData, UrlCreateFromPathA).
//
// The URL cache is the calling account's own: its entries and files live in
// <machine>/wininet/<uid>/, a folder only that account can open (0700, checked by owner on every
// use). Another account can neither read a user's cached pages, plant a link among its files,
// nor rewrite an entry. Entries survive the process (an index file replaced atomically under a
// lock of the account's own); entry locks (RetrieveUrlCacheEntryFileA / UnlockUrlCacheEntryFile)
// belong to the process that took them. Failures set win::GetLastError.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/com/Com.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"

namespace win {

// ---- Errors ---------------------------------------------------------------------------------
constexpr DWORD ERROR_NOT_LOCKED = 158;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;

// ---- URL cracking ---------------------------------------------------------------------------
constexpr DWORD ICU_ESCAPE = 0x80000000;
constexpr DWORD ICU_DECODE = 0x10000000;

using INTERNET_PORT = WORD;
enum INTERNET_SCHEME : int {
  INTERNET_SCHEME_UNKNOWN = -1,
  INTERNET_SCHEME_DEFAULT = 0,
  INTERNET_SCHEME_FTP = 1,
  INTERNET_SCHEME_HTTP = 3,
  INTERNET_SCHEME_HTTPS = 4,
  INTERNET_SCHEME_FILE = 5,
};

// One component's buffer: `Length` is what the caller's buffer holds, terminator included, and
// 0 when the caller does not want the component. A component that does not fit fails the call
// with ERROR_INSUFFICIENT_BUFFER.
struct URL_COMPONENT_BUFFER {
  std::string Text;
  DWORD Length = 0;
};

struct URL_COMPONENTSA {
  URL_COMPONENT_BUFFER Scheme;
  INTERNET_SCHEME nScheme = INTERNET_SCHEME_DEFAULT;
  URL_COMPONENT_BUFFER HostName;
  INTERNET_PORT nPort = 0;
  URL_COMPONENT_BUFFER UserName;
  URL_COMPONENT_BUFFER Password;
  URL_COMPONENT_BUFFER UrlPath;
  URL_COMPONENT_BUFFER ExtraInfo;  // from the first '?' or '#' on
};

// Splits "scheme://user:password@host:port/path?extra" (`urlLength` characters are read, up
// to a NUL; 0 reads the whole text). Each wanted component's Length becomes its own length. With ICU_DECODE (or ICU_ESCAPE) the
// path and extra information are %-decoded. A URL with no "scheme:" fails with
// ERROR_INTERNET_UNRECOGNIZED_SCHEME; a bad %-sequence, or one that decodes to a NUL, with
// ERROR_INTERNET_INVALID_URL.
bool InternetCrackUrlA(std::string_view url, DWORD urlLength, DWORD flags, URL_COMPONENTSA& components);

// "C:\a b\x.htm" -> "file:///C:/a%20b/x.htm" (a UNC path gives "file://server/share/..."). `url`
// gets the URL when it and its terminator fit in `*urlLength` characters; `*urlLength` is set
// to the URL's length. S_OK, S_FALSE when `path` already was a file URL (copied as it is),
// E_POINTER when it does not fit, E_INVALIDARG for an empty path.
HRESULT UrlCreateFromPathA(std::string_view path, std::string& url, DWORD* urlLength, DWORD reserved);

// The MIME type of the first `size` bytes of `buffer` (a page, a style sheet, an image): HTML,
// XML, the image types Windows names ("image/x-png", "image/gif", "image/pjpeg", "image/bmp",
// "image/x-icon"), else `proposed` when given, else "text/plain" for text and
// "application/octet-stream" for other bytes. E_INVALIDARG without a buffer.
HRESULT FindMimeFromData(void* bindContext, const char* url, const void* buffer, DWORD size,
                         const char* proposed, DWORD mimeFlags, std::string& mime, DWORD reserved);

// ---- The URL cache --------------------------------------------------------------------------
constexpr DWORD NORMAL_CACHE_ENTRY = 0x00000001;
constexpr DWORD STICKY_CACHE_ENTRY = 0x00000004;

// What RetrieveUrlCacheEntryFileA reports of an entry. Its size in a caller's buffer is the
// record (80 bytes) and its texts (URL, file name and extension with terminators, and the header).
struct INTERNET_CACHE_ENTRY_INFOA {
  std::string SourceUrlName;
  std::string LocalFileName;  // a Windows path
  DWORD CacheEntryType = 0;
  DWORD UseCount = 0;
  DWORD HitRate = 0;
  DWORD SizeLow = 0;
  DWORD SizeHigh = 0;
  FILETIME LastModifiedTime{};
  FILETIME ExpireTime{};
  FILETIME LastAccessTime{};
  FILETIME LastSyncTime{};
  std::vector<BYTE> HeaderInfo;
  std::string FileExtension;
};

// Makes a new, empty file in the account's cache for `url` and gives its Windows path in
// `fileName` (at most MAX_PATH characters). `extension` (without the dot) is kept when it is a
// plain name of at most 8 letters and digits, dropped otherwise.
bool CreateUrlCacheEntryA(std::string_view url, DWORD expectedFileSize, std::string_view extension,
                          std::string& fileName, DWORD reserved);

// Records `localFileName` (a file CreateUrlCacheEntryA made, now filled) as the entry of `url`,
// replacing and removing any older entry of the URL. A file that is not one of the cache's own
// fails with ERROR_FILE_NOT_FOUND.
bool CommitUrlCacheEntryA(std::string_view url, std::string_view localFileName, FILETIME expireTime,
                          FILETIME lastModifiedTime, DWORD cacheEntryType, const BYTE* headerInfo,
                          DWORD headerSize, std::string_view fileExtension, const char* originalUrl);

// Locks the entry of `url` for this process and reports it. `*entrySize` is the caller's buffer
// in bytes; an entry that needs more fails with ERROR_INSUFFICIENT_BUFFER and sets `*entrySize`
// to what it needs (the entry stays unlocked). No entry: ERROR_FILE_NOT_FOUND.
bool RetrieveUrlCacheEntryFileA(std::string_view url, INTERNET_CACHE_ENTRY_INFOA& entry, DWORD* entrySize,
                                DWORD reserved);

// Drops one of this process's locks on the entry of `url`. Not locked: ERROR_NOT_LOCKED.
bool UnlockUrlCacheEntryFile(std::string_view url, DWORD reserved);

// Removes the entry of `url` and its file. No entry: ERROR_FILE_NOT_FOUND; locked by this
// process: ERROR_SHARING_VIOLATION (the entry stays).
bool DeleteUrlCacheEntry(std::string_view url);

}  // namespace win
