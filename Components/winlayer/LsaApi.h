#pragma once
// The late-bound LSA account-rights entry points and LookupPrivilegeDisplayNameW, in the
// machine's shapes (unit NTSecurity). Each raises ENTException (code 0) when its entry point
// was not found.
#include <string>
#include <string_view>
#include <vector>

#include "Components/winlayer/NTSecurity.h"
#include "Platform/security/Lsa.h"

namespace winlayer::lsaapi {

using PLsaOpenPolicy = NTSTATUS (*)(std::string_view, win::ACCESS_MASK, win::LSA_HANDLE*);
using PLsaClose = NTSTATUS (*)(win::LSA_HANDLE);
using PLsaEnumerateAccountRights = NTSTATUS (*)(win::LSA_HANDLE, const win::Sid&, std::vector<std::string>*);
using PLsaEnumerateAccountsWithUserRight = NTSTATUS (*)(win::LSA_HANDLE, std::string_view, std::vector<win::Sid>*);
using PLsaAddAccountRights = NTSTATUS (*)(win::LSA_HANDLE, const win::Sid&, const std::vector<std::string>&);
using PLsaRemoveAccountRights = NTSTATUS (*)(win::LSA_HANDLE, const win::Sid&, bool, const std::vector<std::string>&);
using PLookupPrivilegeDisplayName = bool (*)(std::string_view, std::string_view, std::string*, win::DWORD*);
using PLsaQueryInformationPolicy = NTSTATUS (*)(win::LSA_HANDLE, win::POLICY_INFORMATION_CLASS, void**);
using PLsaFreeMemory = NTSTATUS (*)(void*);

inline NTSTATUS LsaOpenPolicy(std::string_view system, win::ACCESS_MASK access, win::LSA_HANDLE* policy) {
  return NTSecurityUnit().Entry<PLsaOpenPolicy>("LsaOpenPolicy")(system, access, policy);
}
inline NTSTATUS LsaClose(win::LSA_HANDLE policy) { return NTSecurityUnit().Entry<PLsaClose>("LsaClose")(policy); }
inline NTSTATUS LsaEnumerateAccountRights(win::LSA_HANDLE policy, const win::Sid& sid, std::vector<std::string>* out) {
  return NTSecurityUnit().Entry<PLsaEnumerateAccountRights>("LsaEnumerateAccountRights")(policy, sid, out);
}
inline NTSTATUS LsaEnumerateAccountsWithUserRight(win::LSA_HANDLE policy, std::string_view right,
                                                  std::vector<win::Sid>* out) {
  return NTSecurityUnit().Entry<PLsaEnumerateAccountsWithUserRight>("LsaEnumerateAccountsWithUserRight")(policy,
                                                                                                      right, out);
}
inline NTSTATUS LsaAddAccountRights(win::LSA_HANDLE policy, const win::Sid& sid, const std::vector<std::string>& r) {
  return NTSecurityUnit().Entry<PLsaAddAccountRights>("LsaAddAccountRights")(policy, sid, r);
}
inline NTSTATUS LsaRemoveAccountRights(win::LSA_HANDLE policy, const win::Sid& sid, bool all,
                                       const std::vector<std::string>& r) {
  return NTSecurityUnit().Entry<PLsaRemoveAccountRights>("LsaRemoveAccountRights")(policy, sid, all, r);
}
inline bool LookupPrivilegeDisplayName(std::string_view system, std::string_view name, std::string* display,
                                       win::DWORD* language) {
  return NTSecurityUnit().Entry<PLookupPrivilegeDisplayName>("LookupPrivilegeDisplayName")(system, name, display,
                                                                                          language);
}

inline NTSTATUS LsaQueryInformationPolicy(win::LSA_HANDLE policy, win::POLICY_INFORMATION_CLASS informationClass,
                                          void** buffer) {
  return NTSecurityUnit().Entry<PLsaQueryInformationPolicy>("LsaQueryInformationPolicy")(policy, informationClass,
                                                                                        buffer);
}
inline NTSTATUS LsaFreeMemory(void* buffer) { return NTSecurityUnit().Entry<PLsaFreeMemory>("LsaFreeMemory")(buffer); }

// Closes a policy handle when the scope ends, on every path.
class TLsaPolicy {
 public:
  TLsaPolicy() = default;
  ~TLsaPolicy() {
    if (handle_) lsaapi::LsaClose(handle_);
  }
  TLsaPolicy(const TLsaPolicy&) = delete;
  TLsaPolicy& operator=(const TLsaPolicy&) = delete;
  win::LSA_HANDLE* Out() { return &handle_; }
  win::LSA_HANDLE Get() const { return handle_; }

 private:
  win::LSA_HANDLE handle_ = nullptr;
};

// Gives a buffer LSA handed out back with LsaFreeMemory when the scope ends, on every path.
class TLsaBuffer {
 public:
  TLsaBuffer() = default;
  ~TLsaBuffer() {
    if (buffer_) lsaapi::LsaFreeMemory(buffer_);
  }
  TLsaBuffer(const TLsaBuffer&) = delete;
  TLsaBuffer& operator=(const TLsaBuffer&) = delete;
  void** Out() { return &buffer_; }
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(buffer_);
  }

 private:
  void* buffer_ = nullptr;
};

}  // namespace winlayer::lsaapi
