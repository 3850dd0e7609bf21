#pragma once
// The common base of the SSPI client, server and logon check: the provider's function table,
// the security package and its information, the established context, impersonation and the
// library's encrypted message format:
//
//   offset 0: total length 8 + S + N (4 bytes, little-endian)   offset 4: 0 (4 bytes)
//   offset 8: the security token (S = the context's cbMaxSignature)   offset 8 + S: the N sealed bytes
//
// DecryptMessage takes such a message only whole: one shorter than its header and token, or whose
// stated length is not its size, is refused before the provider sees it.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Components/winlayer/NTCommon.h"
#include "Platform/sspi/Sspi.h"

namespace winlayer {

enum TNTAuthenticationState { astPending, astSuccess, astFailure };

struct TSessionState {
  bool HandshakeInProgress = false;
  win::CredHandle Credentials{};
  bool HasCredentials = false;
  bool HasContext = false;
  win::CtxtHandle Context{};
};

// The name of one ISC_REQ_ flag, or its decimal digits.
std::string SecurityRequiredToString(win::DWORD flag);
// The name of one SECPKG_FLAG_ capability, or its decimal digits.
std::string SecuriltyPkgCapabilitiesToString(win::DWORD flag);

class TNTSSPIBase;

// The package information of its owner; read-only.
class TNTSecurityPackageInfo {
 public:
  explicit TNTSecurityPackageInfo(TNTSSPIBase* owner) : owner_(owner) {}
  std::int32_t MaxToken() const;
  win::DWORD Capabilities() const;
  win::WORD Version() const;
  win::WORD RpcId() const;
  std::string Comment() const;

 private:
  TNTSSPIBase* owner_;
};

class TNTSSPIBase : public TNTPersistent {
 public:
  explicit TNTSSPIBase(TComponent* owner = nullptr);
  ~TNTSSPIBase() override;

  // True when the provider's table is there; without it raises at run time and answers False
  // at design time.
  bool CheckTablePointer() const;
  void GetPackages(std::vector<std::string>& strings);

  const std::string& SecurityPackage() const { return securityPackage_; }
  void SetSecurityPackage(const std::string& name);
  // A copy of the package's information, all zero when there is none.
  win::SecPkgInfo GetSecurityPackageInfo();
  TNTSecurityPackageInfo& SecurityPackageInfo() { return packageInfoView_; }

  void TerminateSession(TSessionState& state);
  std::string GetNegotiatedSecurityPackage();
  void ImpersonateSecurityContext();
  void RevertSecurityContext();
  // The message format above; the output belongs to the caller.
  std::vector<win::BYTE> EncryptMessage(std::span<const win::BYTE> data);
  std::vector<win::BYTE> DecryptMessage(std::span<const win::BYTE> data);

  const TSessionState& Session() const { return session_; }

 protected:
  void RequireContext() const;
  win::SecPkgContext_Sizes Sizes();
  void ReleasePackageInfo();
  // Frees the credentials and deletes the context a side holds, and forgets both.
  void ReleaseSession();

  win::SecurityFunctionTable* table_ = nullptr;
  std::string securityPackage_ = "Negotiate";
  win::SecPkgInfo* packageInfo_ = nullptr;
  TNTSecurityPackageInfo packageInfoView_{this};
  TSessionState session_;
};

// The token buffer both sides share: one block of the package's MaxToken bytes and the length
// of the token in it.
class TTokenBuffer {
 public:
  bool Exists() const { return !bytes_.empty(); }
  void Allocate(std::size_t size) {
    if (bytes_.empty()) bytes_.assign(size, 0);
  }
  void Free() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    length = 0;
  }
  win::BYTE* Data() { return bytes_.data(); }
  std::size_t Capacity() const { return bytes_.size(); }
  // The token exchange of both sides: false when `status` is not 0, when there is no buffer, or
  // when Size is too small (Size then tells what is needed).
  bool CopyOut(win::DWORD status, win::BYTE* buffer, win::DWORD& size) const;

  win::DWORD length = 0;

 private:
  std::vector<win::BYTE> bytes_;
};

}  // namespace winlayer
