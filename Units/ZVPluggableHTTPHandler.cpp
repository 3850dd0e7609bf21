#include "Units/ZVPluggableHTTPHandler.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/core/AtomicFile.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/process/Process.h"
#include "Platform/wininet/WinInet.h"

namespace Units {

namespace fs = std::filesystem;
using win::FILETIME;

namespace {

constexpr DWORD kUrlPartSize = 1024;
constexpr DWORD kUrlFromPathSize = 2056;
constexpr DWORD kCacheEntryBufferSize = 1024;
constexpr std::size_t kMimeProbeSize = 1024;

std::mutex g_registrarMutex;
TNamespaceRegistrar& Registrar() {
  static TNamespaceRegistrar registrar;
  return registrar;
}

std::string FolderOf(const std::string& file) {
  auto slash = file.find_last_of('\\');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string Backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string ExtensionOf(const std::string& path) {
  auto dot = path.find_last_of('.');
  auto sep = path.find_last_of("\\/");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  return path.substr(dot);
}

std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

}  // namespace

// ---- Memory stream ----------------------------------------------------------------------------

void TMemoryStream::SetSize(std::size_t size) {
  data_.resize(size);
  if (position_ > size) position_ = size;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return 0;
  if (position_ + count > data_.size()) data_.resize(position_ + count);
  std::memcpy(data_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  std::size_t n = std::min(count, data_.size() - position_);
  if (n) std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return n;
}

// ---- Settings object --------------------------------------------------------------------------

TZVPluggableHTTPHandler& TZVPluggableHTTPHandler::GetInstance() {
  static TZVPluggableHTTPHandler instance;
  return instance;
}

TZVPluggableHTTPHandler::TZVPluggableHTTPHandler() {
  std::string program;
  if (win::GetModuleFileName(nullptr, program) > 0) baseDir_ = FolderOf(program);
}

TZVPluggableHTTPHandler::~TZVPluggableHTTPHandler() {
  // The registrar may already be gone at exit; a disabled scheme needs nothing.
  enabled_ = false;
}

void TZVPluggableHTTPHandler::SetNamespaceRegistrar(TNamespaceRegistrar registrar) {
  std::lock_guard lock(g_registrarMutex);
  Registrar() = std::move(registrar);
}

void TZVPluggableHTTPHandler::SetEnabled(bool v) {
  if (v == enabled_) return;
  TNamespaceRegistrar registrar;
  {
    std::lock_guard lock(g_registrarMutex);
    registrar = Registrar();
  }
  if (registrar) registrar(scheme_, v);
  enabled_ = v;
}

FILETIME TZVPluggableHTTPHandler::ExecutableTime() {
  if (!haveExecutableTime_) {
    std::string program;
    if (win::GetModuleFileName(nullptr, program) > 0) {
      win::HANDLE h = win::CreateFile(program, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                      win::OPEN_EXISTING, 0);
      if (h != win::INVALID_HANDLE_VALUE) {
        win::GetFileTime(h, nullptr, nullptr, &executableTime_);
        win::CloseHandle(h);
      }
    }
    haveExecutableTime_ = true;
  }
  return executableTime_;
}

bool TZVPluggableHTTPHandler::ReadFileToString(const std::string& FileName, std::string& Text) {
  Text.clear();
  win::HANDLE h = win::CreateFile(FileName, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                  win::OPEN_EXISTING, 0);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  win::LONGLONG size = 0;
  bool ok = win::GetFileSizeEx(h, &size) && size >= 0 && size < 0x7FFFFFFF;
  if (ok) {
    std::string buffer(static_cast<std::size_t>(size), '\0');
    DWORD read = 0;
    ok = size == 0 || (win::ReadFile(h, buffer.data(), static_cast<DWORD>(size), &read) && read == size);
    if (ok) Text = std::move(buffer);
  }
  win::CloseHandle(h);
  return ok;
}

bool TZVPluggableHTTPHandler::StringToStream(const std::string& Text, TMemoryStream* Stream) {
  if (Stream == nullptr) return false;
  try {
    Stream->SetSize(Text.size());
    if (Stream->Size() > 0) {
      Stream->SetPosition(0);
      Stream->Write(Text.data(), Text.size());
      Stream->SetPosition(0);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool TZVPluggableHTTPHandler::LoadFileToStream(const std::string& FileName, TMemoryStream* Stream) {
  if (Stream == nullptr) return false;
  std::string text;
  return ReadFileToString(FileName, text) && StringToStream(text, Stream);
}

// ---- URL helpers ------------------------------------------------------------------------------

bool SplitUrl(const std::string& URL, std::string& Scheme, std::string& Host, std::string& UserName,
              std::string& Password, std::string& UrlPath, std::string& ExtraInfo) {
  win::URL_COMPONENTSA c;
  for (auto* b : {&c.Scheme, &c.HostName, &c.UserName, &c.Password, &c.UrlPath, &c.ExtraInfo}) b->Length = kUrlPartSize;
  if (!win::InternetCrackUrlA(URL, static_cast<DWORD>(URL.size() + 1), win::ICU_DECODE | win::ICU_ESCAPE, c))
    return false;
  Scheme = c.Scheme.Text;
  Host = c.HostName.Text;
  UserName = c.UserName.Text;
  Password = c.Password.Text;
  UrlPath = c.UrlPath.Text;
  ExtraInfo = c.ExtraInfo.Text;
  return true;
}

bool UrlFromPath(const std::string& Path, std::string& URL) {
  DWORD length = kUrlFromPathSize - 1;
  std::string made;
  HRESULT hr = win::UrlCreateFromPathA(Path, made, &length, 0);
  if (hr != win::S_OK && hr != win::S_FALSE) return false;
  URL = made;
  return true;
}

FILETIME IncFileTime(const FILETIME& Time, int Days, int Hours, int Minutes, int Seconds) {
  win::SYSTEMTIME st;
  if (!win::FileTimeToSystemTime(Time, st)) return Time;
  // Through the calendar, as a date-time: whole 100-ns steps of the sum.
  double days = Days + Hours / 24.0 + Minutes / 1440.0 + Seconds / 86400.0;
  std::int64_t ticks = static_cast<std::int64_t>(days * 864000000000.0 + (days < 0 ? -0.5 : 0.5));
  std::uint64_t base = win::FileTimeToUInt64(Time);
  if (ticks < 0 && static_cast<std::uint64_t>(-ticks) > base) return Time;
  return win::UInt64ToFileTime(base + static_cast<std::uint64_t>(ticks));
}

bool IsPlainFolderName(const std::string& Host) {
  // Windows drops trailing dots, so "data..." would be another name of "data".
  if (Host.empty() || Host.back() == '.' || Host.size() > 255) return false;
  return std::all_of(Host.begin(), Host.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '-' || c == '.';
  });
}

bool KeepInsideRoot(const std::string& Root, const std::string& Relative, std::string& FileName) {
  if (Root.empty() || Relative.find('\0') != std::string::npos) return false;
  std::string rel = Backslashed(Relative);
  // Nothing in the relative part may name a drive, a stream, a share or the root itself.
  if (rel.find(':') != std::string::npos || rel.substr(0, 2) == "\\\\") return false;
  std::string root = win::NormalizeWinPath(WithoutTrailingSeparator(Root));
  if (root.empty()) return false;
  std::string joined = win::NormalizeWinPath(root + "\\" + rel);
  std::string prefix = root.back() == '\\' ? root : root + "\\";
  if (joined.size() <= prefix.size() || !win::NamesEqual(std::string_view(joined).substr(0, prefix.size()), prefix))
    return false;
  // A link inside the root must not lead out of it. The files area reports a link but not where
  // it leads, so the host's resolution of the paths decides.
  auto hostRoot = win::HostPathFromWinPath(root);
  auto hostFile = win::HostPathFromWinPath(joined);
  if (!hostRoot) return false;
  std::error_code ec;
  if (hostFile && fs::exists(fs::symlink_status(*hostFile, ec))) {
    fs::path realRoot = fs::weakly_canonical(*hostRoot, ec);
    fs::path realFile = fs::weakly_canonical(*hostFile, ec);
    if (ec) return false;
    auto [r, f] = std::mismatch(realRoot.begin(), realRoot.end(), realFile.begin(), realFile.end());
    if (r != realRoot.end() || f == realFile.end()) return false;
  }
  FileName = joined;
  return true;
}

// ---- One request ------------------------------------------------------------------------------

bool TInternalProtocolHandler::GetContent() {
  auto& handler = TZVPluggableHTTPHandler::GetInstance();
  if (!handler.OnGetContent) return true;
  try {
    win::MainThreadDispatcher::Synchronize([&] { handler.OnGetContent(&handler, url_, found_, stream_); });
    return true;
  } catch (const std::exception& e) {
    Corekit::Log("zelvo protocol: the content of " + url_ + " failed: " + e.what());
  } catch (...) {
    Corekit::Log("zelvo protocol: the content of " + url_ + " failed");
  }
  found_ = false;
  return false;
}

HRESULT TInternalProtocolHandler::Start(const std::string& URL, IInternetProtocolSink* Sink,
                                        IInternetBindInfo* BindInfo, DWORD, DWORD) {
  auto& handler = TZVPluggableHTTPHandler::GetInstance();
  if (handler.OnCheckURL) {
    bool allowed = false;
    try {
      win::MainThreadDispatcher::Synchronize([&] { handler.OnCheckURL(&handler, URL, allowed); });
    } catch (const std::exception& e) {
      Corekit::Log("zelvo protocol: the check of " + URL + " failed: " + e.what());
      allowed = false;
    }
    if (!allowed) return INET_E_DEFAULT_ACTION;
  }
  sink_ = Sink;
  bindInfo_ = BindInfo;
  bytesRead_ = 0;
  size_ = 0;
  haveData_ = false;
  url_ = URL;
  stream_ = TMemoryStream();
  found_ = false;

  DWORD bindFlags = 0;
  BINDINFO info;
  info.cbSize = 84;
  info.grfBindInfoF = 0x10081;
  info.dwCodePage = 65001;
  if (bindInfo_ && win::SUCCEEDED(bindInfo_->GetBindInfo(bindFlags, info)) &&
      (bindFlags & BINDF_ASYNCHRONOUS) == 0 && (bindFlags & BINDF_NEEDFILE) != 0)
    return AnswerWithCacheFile();

  if (!GetContent()) {
    // A provider that raised fails the request: nothing half made reaches the browser.
    if (sink_) sink_->ReportResult(INET_E_DOWNLOAD_FAILURE, 500, "");
    return INET_E_DOWNLOAD_FAILURE;
  }
  return AnswerFromMemory();
}

HRESULT TInternalProtocolHandler::AnswerFromMemory() {
  if (found_) {
    size_ = stream_.Size();
    haveData_ = size_ > 0;
    stream_.SetPosition(0);
    if (sink_) {
      sink_->ReportData(BSCF_FIRSTDATANOTIFICATION, 0, static_cast<ULONG>(size_));
      sink_->ReportData(BSCF_LASTDATANOTIFICATION, static_cast<ULONG>(size_), static_cast<ULONG>(size_));
      sink_->ReportData(BSCF_DATAFULLYAVAILABLE, static_cast<ULONG>(size_), static_cast<ULONG>(size_));
      sink_->ReportResult(win::S_OK, 200, "");
    }
    return win::S_OK;
  }
  if (sink_) sink_->ReportResult(INET_E_RESOURCE_NOT_FOUND, 404, "");
  return INET_E_RESOURCE_NOT_FOUND;
}

HRESULT TInternalProtocolHandler::Terminate(DWORD) {
  stream_ = TMemoryStream();
  haveData_ = false;
  sink_ = nullptr;
  bindInfo_ = nullptr;
  return win::S_OK;
}

HRESULT TInternalProtocolHandler::Read(void* Buffer, ULONG Count, ULONG& ReadCount) {
  ReadCount = 0;
  if (!haveData_) return win::S_FALSE;
  if (Buffer == nullptr && Count > 0) return win::E_POINTER;
  ReadCount = static_cast<ULONG>(stream_.Read(Buffer, Count));
  bytesRead_ += ReadCount;
  // The call that delivers the last bytes says S_OK; the next one, with nothing, S_FALSE.
  if (ReadCount == 0 || bytesRead_ > size_) return win::S_FALSE;
  return win::S_OK;
}

HRESULT TInternalProtocolHandler::ParseUrl(const std::string& URL, PARSEACTION ParseAction, DWORD,
                                           std::string& Result, DWORD ResultSize, DWORD& ResultLength, DWORD) {
  auto& handler = TZVPluggableHTTPHandler::GetInstance();
  if (ParseAction == PARSE_CANONICALIZE) {
    std::string scheme, host, user, password, path, extra, file, url;
    if (!handler.Extensions().empty() && SplitUrl(URL, scheme, host, user, password, path, extra) &&
        IsPlainFolderName(host) && KeepInsideRoot(handler.BaseDir(), host + Backslashed(path), file)) {
      std::string ext = ExtensionOf(file);
      bool listed = std::any_of(handler.Extensions().begin(), handler.Extensions().end(),
                                [&](const std::string& e) { return !ext.empty() && win::NamesEqual(e, ext); });
      if (listed && UrlFromPath(file, url) && url.size() + 1 <= ResultSize) {
        Result = url;
        ResultLength = static_cast<DWORD>(url.size());
        return win::S_OK;
      }
    }
  } else if (ParseAction == PARSE_SECURITY_URL) {
    static const std::string kSecurityUrl = "file:///zelvo";
    if (kSecurityUrl.size() < ResultSize) {
      Result = kSecurityUrl;
      ResultLength = static_cast<DWORD>(kSecurityUrl.size());
      return win::S_OK;
    }
  }
  return INET_E_DEFAULT_ACTION;
}

// ---- Answers through the URL cache ------------------------------------------------------------

bool TInternalProtocolHandler::UsableCacheEntry(std::string& FileName, std::string& MimeType) {
  win::INTERNET_CACHE_ENTRY_INFOA entry;
  DWORD size = kCacheEntryBufferSize;
  if (!win::RetrieveUrlCacheEntryFileA(url_, entry, &size, 0)) return false;
  FILETIME exe = TZVPluggableHTTPHandler::GetInstance().ExecutableTime();
  if (size <= kCacheEntryBufferSize && win::FileTimeToUInt64(entry.LastModifiedTime) == win::FileTimeToUInt64(exe)) {
    FileName = entry.LocalFileName;
    std::size_t bytes = entry.HeaderInfo.size() & ~std::size_t(1);
    auto text = win::Utf16LEBytesToUtf8(entry.HeaderInfo.data(), bytes);
    MimeType = text ? std::string(text->c_str()) : std::string();  // up to its terminator
    return true;
  }
  // An entry of another build of the program is stale.
  win::UnlockUrlCacheEntryFile(url_, 0);
  win::DeleteUrlCacheEntry(url_);
  return false;
}

bool TInternalProtocolHandler::NewCacheEntry(std::string& FileName, std::string& MimeType, bool& InMemory) {
  std::string scheme, host, user, password, path, extra;
  SplitUrl(url_, scheme, host, user, password, path, extra);
  std::string ext = ExtensionOf(Backslashed(path));
  std::string extNoDot = ext.empty() ? ext : ext.substr(1);
  FILETIME exe = TZVPluggableHTTPHandler::GetInstance().ExecutableTime();
  FILETIME expire = IncFileTime(exe, 1, 0, 0, 0);
  std::string file;
  if (!win::CreateUrlCacheEntryA(url_, 0, extNoDot, file, 0)) return false;
  if (!GetContent() || !found_ || !stream_.Cacheable()) {
    // Nothing to keep: the new entry's empty file goes again.
    win::DeleteFile(file);
    InMemory = found_ && !stream_.Cacheable();
    return false;
  }
  // The entry's content is replaced whole or not at all, so a reader of the cache never sees a
  // torn page: the machine's atomic replace on the host file, which the files area's
  // CreateFile/WriteFile (written in place) do not promise.
  auto host_path = win::HostPathFromWinPath(file);
  if (!host_path || win::ReplaceFileAtomically(*host_path, stream_.Data(), 0600) != win::ERROR_SUCCESS) return false;
  // The MIME type from the first bytes, "text/xml" when nothing better is found.
  std::string probe(kMimeProbeSize, '\0');
  stream_.SetPosition(0);
  stream_.Read(probe.data(), kMimeProbeSize);
  std::string mime;
  if (win::FAILED(win::FindMimeFromData(nullptr, nullptr, probe.data(), kMimeProbeSize, "text/xml", 0, mime, 0)))
    mime = "text/xml";
  auto header = win::Utf8ToUtf16LEBytes(mime, true);
  if (!win::CommitUrlCacheEntryA(url_, file, expire, exe, win::NORMAL_CACHE_ENTRY, header.data(),
                                 static_cast<DWORD>(header.size()), extNoDot, nullptr))
    return false;
  FileName = file;
  MimeType = mime;
  return true;
}

HRESULT TInternalProtocolHandler::AnswerWithCacheFile() {
  std::string file, mime;
  bool inMemory = false;
  bool have = TZVPluggableHTTPHandler::GetInstance().UseCache() && UsableCacheEntry(file, mime);
  if (!have) have = NewCacheEntry(file, mime, inMemory);
  if (inMemory) return AnswerFromMemory();
  if (!have) return win::E_FAIL;
  if (sink_) {
    sink_->ReportProgress(BINDSTATUS_CACHEFILENAMEAVAILABLE, file);
    sink_->ReportProgress(BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE, mime);
    sink_->ReportData(BSCF_FIRSTDATANOTIFICATION | BSCF_LASTDATANOTIFICATION, 100, 100);
    sink_->ReportResult(win::S_OK, 200, "");
  }
  win::UnlockUrlCacheEntryFile(url_, 0);
  return win::S_OK;
}

}  // namespace Units
