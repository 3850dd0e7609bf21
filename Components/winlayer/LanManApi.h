#pragma once
// The late-bound LAN Manager entry points in the machine's shapes (unit NetApi32). Each
// raises ENTException (code 0) when its entry point was not found. On the 9x platform the
// bound name carries the letter A (all but NetApiBufferFree).
#include <string>
#include <string_view>

#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/NetApi32.h"
#include "Platform/netapi/NetApi.h"

namespace winlayer {
namespace lmapi {

using win::DWORD;
using win::LPBYTE;
using win::NET_API_STATUS;

using PNetApiBufferFree = NET_API_STATUS (*)(void*);
// servername, level, bufptr, prefmaxlen, entriesread, totalentries, resume handle
using PNetEnum = NET_API_STATUS (*)(std::string_view, DWORD, LPBYTE*, DWORD, DWORD*, DWORD*, DWORD*);
using PNetUserEnum = NET_API_STATUS (*)(std::string_view, DWORD, DWORD, LPBYTE*, DWORD, DWORD*, DWORD*, DWORD*);
// servername, group, level, bufptr, prefmaxlen, entriesread, totalentries, resume handle
using PNetGroupMembers = NET_API_STATUS (*)(std::string_view, std::string_view, DWORD, LPBYTE*, DWORD, DWORD*,
                                            DWORD*, DWORD*);
using PNetUserGroups = NET_API_STATUS (*)(std::string_view, std::string_view, DWORD, LPBYTE*, DWORD, DWORD*, DWORD*);
using PNetUserGetLocalGroups = NET_API_STATUS (*)(std::string_view, std::string_view, DWORD, DWORD, LPBYTE*, DWORD,
                                                  DWORD*, DWORD*);
// servername, name, level, bufptr
using PNetGetInfo = NET_API_STATUS (*)(std::string_view, std::string_view, DWORD, LPBYTE*);
using PNetQueryDisplayInformation = NET_API_STATUS (*)(std::string_view, DWORD, DWORD, DWORD, DWORD, DWORD*, void**);
using PNetServerEnum = NET_API_STATUS (*)(std::string_view, DWORD, LPBYTE*, DWORD, DWORD*, DWORD*, DWORD,
                                          std::string_view, DWORD*);
using PNetGetDCName = NET_API_STATUS (*)(std::string_view, std::string_view, LPBYTE*);
using PNetWkstaGetInfo = NET_API_STATUS (*)(std::string_view, DWORD, LPBYTE*);
using PNetWkstaUserGetInfo = NET_API_STATUS (*)(std::string_view, DWORD, LPBYTE*);
// servername, client, user, level, bufptr, prefmaxlen, entriesread, totalentries, resume handle
using PNetSessionEnum = NET_API_STATUS (*)(std::string_view, std::string_view, std::string_view, DWORD, LPBYTE*,
                                           DWORD, DWORD*, DWORD*, DWORD*);
using PNetSessionDel = NET_API_STATUS (*)(std::string_view, std::string_view, std::string_view);
// servername, base path, user, level, bufptr, prefmaxlen, entriesread, totalentries, resume handle
using PNetFileEnum = PNetSessionEnum;
using PNetFileClose = NET_API_STATUS (*)(std::string_view, DWORD);
using PNetShareAdd = NET_API_STATUS (*)(std::string_view, DWORD, const win::BYTE*, DWORD*);
using PNetShareSetInfo = NET_API_STATUS (*)(std::string_view, std::string_view, DWORD, const win::BYTE*, DWORD*);
using PNetShareDel = NET_API_STATUS (*)(std::string_view, std::string_view, DWORD);
using PNetShareCheck = NET_API_STATUS (*)(std::string_view, std::string_view, DWORD*);

// The export a wrapper binds on this platform.
inline std::string BoundName(const char* name) {
  std::string n(name);
  return IsWindowsNt() || n == "NetApiBufferFree" ? n : n + "A";
}

template <typename F, typename... A>
NET_API_STATUS Call(const char* name, A&&... args) {
  return NetApi32Unit().Entry<F>(BoundName(name))(std::forward<A>(args)...);
}

// A buffer a NetAPI call handed out, released through NetApiBufferFree on every path.
class TNetBuffer {
 public:
  TNetBuffer() = default;
  ~TNetBuffer() { Release(); }
  TNetBuffer(const TNetBuffer&) = delete;
  TNetBuffer& operator=(const TNetBuffer&) = delete;
  // The out argument of a call; a buffer held from an earlier call is released first.
  LPBYTE* Out() {
    Release();
    return &p_;
  }
  void** OutVoid() {
    Release();
    return reinterpret_cast<void**>(&p_);
  }
  template <typename T>
  const T* As() const {
    return reinterpret_cast<const T*>(p_);
  }
  void Release() {
    if (!p_) return;
    try {
      Call<PNetApiBufferFree>("NetApiBufferFree", static_cast<void*>(p_));
    } catch (...) {
    }
    p_ = nullptr;
  }

 private:
  LPBYTE p_ = nullptr;
};

}  // namespace lmapi
}  // namespace winlayer
