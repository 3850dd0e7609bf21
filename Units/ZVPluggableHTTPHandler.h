#pragma once
// The zelvo:// protocol: the embedded browsers load pages, style sheets, scripts and images from
// URLs "zelvo://<host>/<path>" whose content the program makes in memory.
//
// This is the platform-free core. TZVPluggableHTTPHandler is the process-wide settings object
// (scheme, content and permission events, URL cache use); TInternalProtocolHandler answers one
// request, through a protocol sink, either from memory or through a file in the account's URL
// cache (when the caller needs a file). Both events run on the main thread through the machine's
// synchronous hand-over (at once when the caller is the main thread), so a provider may use the
// user interface. The Qt browser's side (the scheme registration and the scheme handler) is in
// ZVPluggableHTTPHandlerQt.h.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/com/Com.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"

namespace Units {

using win::DWORD;
using win::HRESULT;
using win::ULONG;

constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x800C0005);
constexpr HRESULT INET_E_DOWNLOAD_FAILURE = static_cast<HRESULT>(0x800C0008);
constexpr HRESULT INET_E_DEFAULT_ACTION = static_cast<HRESULT>(0x800C0011);
constexpr HRESULT INET_E_QUERYOPTION_UNKNOWN = static_cast<HRESULT>(0x800C0013);

constexpr DWORD BSCF_FIRSTDATANOTIFICATION = 0x1;
constexpr DWORD BSCF_INTERMEDIATEDATANOTIFICATION = 0x2;
constexpr DWORD BSCF_LASTDATANOTIFICATION = 0x4;
constexpr DWORD BSCF_DATAFULLYAVAILABLE = 0x8;

constexpr ULONG BINDSTATUS_CACHEFILENAMEAVAILABLE = 14;
constexpr ULONG BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE = 22;

constexpr DWORD BINDF_ASYNCHRONOUS = 0x1;
constexpr DWORD BINDF_NEEDFILE = 0x40;

enum PARSEACTION : DWORD { PARSE_CANONICALIZE = 1, PARSE_FRIENDLY = 2, PARSE_SECURITY_URL = 3 };

// {883DE993-9481-41E2-9B5C-9BDF74AB3472}
inline constexpr win::CLSID CLSID_ZVPluggableHTTPHandler = {
    0x883DE993, 0x9481, 0x41E2, {0x9B, 0x5C, 0x9B, 0xDF, 0x74, 0xAB, 0x34, 0x72}};

// The part of a bind-info record the handler asks for.
struct BINDINFO {
  ULONG cbSize = 0;
  DWORD grfBindInfoF = 0;
  DWORD dwBindVerb = 0;
  DWORD dwOptions = 0;
  DWORD dwOptionsFlags = 0;
  DWORD dwCodePage = 0;
};

// The browser's side of one request.
class IInternetProtocolSink {
 public:
  virtual ~IInternetProtocolSink() = default;
  virtual HRESULT ReportProgress(ULONG statusCode, const std::string& statusText) = 0;
  virtual HRESULT ReportData(DWORD bscf, ULONG progress, ULONG progressMax) = 0;
  virtual HRESULT ReportResult(HRESULT result, DWORD error, const std::string& resultText) = 0;
};

class IInternetBindInfo {
 public:
  virtual ~IInternetBindInfo() = default;
  virtual HRESULT GetBindInfo(DWORD& bindFlags, BINDINFO& bindInfo) = 0;
};

// A growable memory stream with a position, as the content provider fills it.
class TMemoryStream {
 public:
  std::size_t Size() const { return data_.size(); }
  void SetSize(std::size_t size);
  std::size_t Position() const { return position_; }
  void SetPosition(std::size_t position) { position_ = position < data_.size() ? position : data_.size(); }
  // Writes at the position, growing the stream; returns the count written.
  std::size_t Write(const void* buffer, std::size_t count);
  // Reads from the position; returns the count read.
  std::size_t Read(void* buffer, std::size_t count);
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  std::size_t position_ = 0;
};

class TZVPluggableHTTPHandler;
using TCheckURLEvent = std::function<void(TZVPluggableHTTPHandler* Sender, const std::string& URL, bool& Allowed)>;
using TGetContentEvent =
    std::function<void(TZVPluggableHTTPHandler* Sender, const std::string& URL, bool& Found, TMemoryStream& Stream)>;
// Registers (true) or unregisters (false) a scheme with the browser; the Qt side installs one.
using TNamespaceRegistrar = std::function<void(const std::string& Scheme, bool Register)>;

class TZVPluggableHTTPHandler {
 public:
  // The process-wide object, made on first use.
  static TZVPluggableHTTPHandler& GetInstance();

  TCheckURLEvent OnCheckURL;
  TGetContentEvent OnGetContent;

  const std::string& Scheme() const { return scheme_; }
  void SetScheme(const std::string& v) { scheme_ = v; }
  // The host the owner expects ("local" by default); kept for the owner, unused here.
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& v) { host_ = v; }
  bool Enabled() const { return enabled_; }
  // Registers or unregisters the scheme through the registrar; the current value does nothing.
  void SetEnabled(bool v);
  // Base of file URLs made by canonicalisation: the program's folder, with a back slash.
  const std::string& BaseDir() const { return baseDir_; }
  void SetBaseDir(const std::string& v) { baseDir_ = v; }
  // Extensions (with the dot) for which canonicalisation answers with a file URL.
  std::vector<std::string>& Extensions() { return extensions_; }
  // Reuse cache files whose last-modified time is the program file's last-write time.
  bool UseCache() const { return useCache_; }
  void SetUseCache(bool v) { useCache_ = v; }
  // The program file's last-write time, read once.
  win::FILETIME ExecutableTime();

  static void SetNamespaceRegistrar(TNamespaceRegistrar registrar);

  // Reads a whole file (a Windows path, read and write sharing); false and an empty text when
  // it cannot be read whole.
  static bool ReadFileToString(const std::string& FileName, std::string& Text);
  // Puts `Text` into the stream from position 0 and rewinds; false without a stream.
  static bool StringToStream(const std::string& Text, TMemoryStream* Stream);
  static bool LoadFileToStream(const std::string& FileName, TMemoryStream* Stream);

  ~TZVPluggableHTTPHandler();

 private:
  TZVPluggableHTTPHandler();
  std::string scheme_ = "zelvo";
  std::string host_ = "local";
  bool enabled_ = false;
  std::string baseDir_;
  std::vector<std::string> extensions_;
  bool useCache_ = false;
  bool haveExecutableTime_ = false;
  win::FILETIME executableTime_{};
};

// Splits a URL (decoded); false when it cannot be split.
bool SplitUrl(const std::string& URL, std::string& Scheme, std::string& Host, std::string& UserName,
              std::string& Password, std::string& UrlPath, std::string& ExtraInfo);
// A file URL of a path; false when none can be made.
bool UrlFromPath(const std::string& Path, std::string& URL);
// `Time` plus days, hours, minutes and seconds; `Time` itself when it cannot be converted.
win::FILETIME IncFileTime(const win::FILETIME& Time, int Days, int Hours, int Minutes, int Seconds);

// `Root` (a Windows folder ending in a back slash) joined with `Relative` (slashes or back
// slashes, already decoded), canonicalised; false when the result is not strictly inside
// `Root`: ".." climbing out, an absolute or drive path, a stream name (':'), a NUL. When the
// file exists, its real location (links resolved) must be inside the root's real location too.
bool KeepInsideRoot(const std::string& Root, const std::string& Relative, std::string& FileName);
// A host that names a plain folder: letters, digits, '_', '-', '.' and no "." or "..".
bool IsPlainFolderName(const std::string& Host);

// One request. Not thread-safe: the browser calls one object from one thread at a time.
class TInternalProtocolHandler {
 public:
  HRESULT Start(const std::string& URL, IInternetProtocolSink* Sink, IInternetBindInfo* BindInfo, DWORD grfPI,
                DWORD dwReserved);
  HRESULT Continue() { return win::S_OK; }
  HRESULT Abort(HRESULT, DWORD) { return win::E_NOTIMPL; }
  HRESULT Terminate(DWORD);
  HRESULT Suspend() { return win::E_NOTIMPL; }
  HRESULT Resume() { return win::E_NOTIMPL; }
  // Copies up to `Count` bytes; S_OK while data came, S_FALSE once nothing is left.
  HRESULT Read(void* Buffer, ULONG Count, ULONG& ReadCount);
  HRESULT Seek(std::int64_t, DWORD, std::uint64_t*) { return win::E_NOTIMPL; }
  HRESULT LockRequest(DWORD) { return win::S_OK; }
  HRESULT UnlockRequest() { return win::S_OK; }

  HRESULT ParseUrl(const std::string& URL, PARSEACTION ParseAction, DWORD Flags, std::string& Result,
                   DWORD ResultSize, DWORD& ResultLength, DWORD Reserved);
  HRESULT CombineUrl(const std::string&, const std::string&, DWORD, std::string&, DWORD, DWORD&, DWORD) {
    return INET_E_DEFAULT_ACTION;
  }
  HRESULT CompareUrl(const std::string&, const std::string&, DWORD) { return INET_E_DEFAULT_ACTION; }
  HRESULT QueryInfo(const std::string&, DWORD, DWORD, void*, DWORD, DWORD&, DWORD) {
    return INET_E_QUERYOPTION_UNKNOWN;
  }

 private:
  // Calls OnGetContent on the main thread; false (logged) when it raised.
  bool GetContent();
  HRESULT AnswerWithCacheFile();
  bool UsableCacheEntry(std::string& FileName, std::string& MimeType);
  bool NewCacheEntry(std::string& FileName, std::string& MimeType);

  IInternetProtocolSink* sink_ = nullptr;
  IInternetBindInfo* bindInfo_ = nullptr;
  std::string url_;
  bool found_ = false;
  TMemoryStream stream_;
  std::size_t size_ = 0;
  std::size_t bytesRead_ = 0;
  bool haveData_ = false;
};

}  // namespace Units
