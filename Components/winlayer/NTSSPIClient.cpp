#include "Components/winlayer/NTSSPIClient.h"

#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NtSSPIEr.h"
#include "Platform/core/Strings.h"

namespace winlayer {

namespace {

constexpr win::ULONG kNoExpiry = 0;

}  // namespace

TNTSSPIClient::TNTSSPIClient(TComponent* owner) : TNTSSPIBase(owner) { Reset(); }

TNTSSPIClient::~TNTSSPIClient() {
  Reset();
  WipeText(password_);
}

void TNTSSPIClient::SetPassword(std::string_view password) {
  WipeText(password_);
  password_.assign(password);
}

void TNTSSPIClient::Reset() {
  output_.Free();
  LastStatus = 0;
  ReleaseSession();
  firstRequest_ = true;
  ContextAttributes = 0;
}

void TNTSSPIClient::ProcessError(win::DWORD status) {
  LastStatus = status;
  output_.Free();
}

std::string TNTSSPIClient::GetLastErrorDescription() const {
  return LastStatus == 0 ? std::string() : GetSSPIErrorString(LastStatus);
}

void TNTSSPIClient::FillAuthorityIdentity(win::SEC_WINNT_AUTH_IDENTITY& identity, const std::string& domain,
                                          const std::string& user, const std::string& password) {
  ClearAuthorityIdentity(identity);
  identity.Domain = domain;
  identity.User = user;
  identity.Password = password;
  identity.Flags = IsWindowsNt() ? win::SEC_WINNT_AUTH_IDENTITY_UNICODE : win::SEC_WINNT_AUTH_IDENTITY_ANSI;
}

void TNTSSPIClient::ClearAuthorityIdentity(win::SEC_WINNT_AUTH_IDENTITY& identity) {
  WipeText(identity.Domain);
  WipeText(identity.User);
  WipeText(identity.Password);
}

bool TNTSSPIClient::GetClientRequest(win::BYTE* buffer, win::DWORD& size) {
  if (firstRequest_) {
    firstRequest_ = false;
    AcceptServerResponse(nullptr, 0);
  }
  return output_.CopyOut(LastStatus, buffer, size);
}

void TNTSSPIClient::AcceptServerResponse(const win::BYTE* data, win::DWORD size) {
  if (LastStatus != 0) return;
  if (!CheckTablePointer()) return;
  output_.length = 0;
  output_.Allocate(static_cast<std::size_t>(std::max<std::int32_t>(SecurityPackageInfo().MaxToken(), 1)));
  if (!session_.HandshakeInProgress) {
    if (win::Trim(UserName).empty() || win::Trim(password_).empty()) {
      ProcessError(SEC_E_NO_CREDENTIALS);
      return;
    }
    win::SEC_WINNT_AUTH_IDENTITY identity;
    FillAuthorityIdentity(identity, Domain, UserName, password_);
    win::SECURITY_STATUS st = table_->AcquireCredentialsHandle("", securityPackage_, win::SECPKG_CRED_OUTBOUND, nullptr,
                                                               &identity, nullptr, nullptr, &session_.Credentials,
                                                               nullptr);
    ClearAuthorityIdentity(identity);
    if (!SEC_SUCCESS(st)) {
      ProcessError(st);
      return;
    }
    session_.HasCredentials = true;
  }
  win::SecBuffer out{static_cast<win::ULONG>(output_.Capacity()), win::SECBUFFER_TOKEN, output_.Data()};
  win::SecBufferDesc outDesc{win::SECBUFFER_VERSION, 1, &out};
  win::SecBuffer in{size, win::SECBUFFER_TOKEN, const_cast<win::BYTE*>(data)};
  win::SecBufferDesc inDesc{win::SECBUFFER_VERSION, 1, &in};
  bool const later = session_.HandshakeInProgress;
  win::TimeStamp expiry = kNoExpiry;
  win::SECURITY_STATUS st = table_->InitializeSecurityContext(
      &session_.Credentials, later ? &session_.Context : nullptr, "", ContextRequirements, 0,
      win::SECURITY_NATIVE_DREP, later ? &inDesc : nullptr, 0, &session_.Context, &outDesc, &ContextAttributes, &expiry);
  if (!SEC_SUCCESS(st)) {
    ProcessError(st);
    return;
  }
  session_.HasContext = true;
  if (st == SEC_I_COMPLETE_NEEDED || st == SEC_I_COMPLETE_AND_CONTINUE) {
    if (!table_->CompleteAuthToken) RaiseException("Complete not supported", kRefusalCode);
    win::SECURITY_STATUS done = table_->CompleteAuthToken(&session_.Context, &outDesc);
    if (!SEC_SUCCESS(done)) {
      ProcessError(done);
      return;
    }
  }
  output_.length = out.cbBuffer;
  session_.HandshakeInProgress = true;
  LastStatus = 0;
}

}  // namespace winlayer
