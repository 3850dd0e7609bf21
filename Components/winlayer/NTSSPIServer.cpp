#include "Components/winlayer/NTSSPIServer.h"

#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NtSSPIEr.h"

namespace winlayer {

TNTSSPIServer::TNTSSPIServer(TComponent* owner) : TNTSSPIBase(owner) { Reset(); }

TNTSSPIServer::~TNTSSPIServer() { Reset(); }

void TNTSSPIServer::Reset() {
  output_.Free();
  LastStatus = 0;
  ReleaseSession();
  AuthenticationState = astPending;
}

void TNTSSPIServer::ProcessError(win::DWORD status) {
  LastStatus = status;
  AuthenticationState = astFailure;
  output_.Free();
}

std::string TNTSSPIServer::GetLastErrorDescription() const {
  return LastStatus == 0 ? std::string() : GetSSPIErrorString(LastStatus);
}

bool TNTSSPIServer::GetServerResponse(win::BYTE* buffer, win::DWORD& size) {
  return output_.CopyOut(LastStatus, buffer, size);
}

void TNTSSPIServer::AcceptClientRequest(const win::BYTE* data, win::DWORD size) {
  if (AuthenticationState != astPending) return;
  if (!CheckTablePointer()) return;
  output_.length = 0;
  output_.Allocate(static_cast<std::size_t>(std::max<std::int32_t>(SecurityPackageInfo().MaxToken(), 1)));
  if (!session_.HasCredentials) {
    win::SECURITY_STATUS st = table_->AcquireCredentialsHandle("", securityPackage_, win::SECPKG_CRED_INBOUND, nullptr,
                                                               nullptr, nullptr, nullptr, &session_.Credentials, nullptr);
    if (!SEC_SUCCESS(st)) {
      ProcessError(st);
      return;
    }
    session_.HasCredentials = true;
  }
  win::SecBuffer in{size, win::SECBUFFER_TOKEN, const_cast<win::BYTE*>(data)};
  win::SecBufferDesc inDesc{win::SECBUFFER_VERSION, 1, &in};
  win::SecBuffer out{static_cast<win::ULONG>(output_.Capacity()), win::SECBUFFER_TOKEN, output_.Data()};
  win::SecBufferDesc outDesc{win::SECBUFFER_VERSION, 1, &out};
  win::ULONG attributes = 0;
  win::TimeStamp expiry = 0;
  win::SECURITY_STATUS st = table_->AcceptSecurityContext(
      &session_.Credentials, session_.HasContext ? &session_.Context : nullptr, &inDesc, win::ASC_REQ_CONFIDENTIALITY,
      win::SECURITY_NATIVE_DREP, &session_.Context, &outDesc, &attributes, &expiry);
  if (!SEC_SUCCESS(st)) {
    ProcessError(st);
    return;
  }
  session_.HasContext = true;
  if (st == SEC_I_COMPLETE_NEEDED || st == SEC_I_COMPLETE_AND_CONTINUE) {
    win::SECURITY_STATUS done = table_->CompleteAuthToken(&session_.Context, &outDesc);
    if (!SEC_SUCCESS(done)) {
      ProcessError(done);
      return;
    }
  }
  output_.length = out.cbBuffer;
  bool const more = st == SEC_I_CONTINUE_NEEDED || st == SEC_I_COMPLETE_AND_CONTINUE;
  AuthenticationState = more ? astPending : astSuccess;
  session_.HandshakeInProgress = more;
  LastStatus = 0;
}

}  // namespace winlayer
