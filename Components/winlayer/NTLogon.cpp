#include "Components/winlayer/NTLogon.h"

#include <vector>

#include "Components/winlayer/NTException.h"

namespace winlayer {

namespace {

constexpr win::DWORD kExchangeBuffer = 65536;
constexpr int kMaxExchanges = 10;

// The client's copy of the password is wiped when the check ends, however it ends.
struct PasswordScope {
  TNTSSPIClient& client;
  ~PasswordScope() { client.SetPassword(""); }
};

}  // namespace

TNTVerifyLogon::TNTVerifyLogon(TComponent* owner)
    : TNTSSPIBase(owner), client_(std::make_unique<TNTSSPIClient>()), server_(std::make_unique<TNTSSPIServer>()) {}

TNTVerifyLogon::~TNTVerifyLogon() { WipeText(password_); }

void TNTVerifyLogon::SetPassword(std::string_view value) {
  WipeText(password_);
  // A password never comes from a stored form.
  if (ComponentState() & csReading) return;
  password_.assign(value);
}

bool TNTVerifyLogon::ValidateLogon(const std::string& domain, const std::string& userName,
                                   const std::string& password) {
  client_->Reset();
  server_->Reset();
  client_->SetSecurityPackage(SecurityPackage());
  server_->SetSecurityPackage(SecurityPackage());
  client_->UserName = userName;
  client_->Domain = domain;
  client_->SetPassword(password);
  PasswordScope wipe{*client_};

  std::vector<win::BYTE> buffer(kExchangeBuffer);
  int exchanges = 0;
  while (server_->AuthenticationState == astPending) {
    win::DWORD size = kExchangeBuffer;
    if (!client_->GetClientRequest(buffer.data(), size)) break;
    if (client_->LastStatus != 0) CreateSSPIApiException(client_->LastStatus);
    server_->AcceptClientRequest(buffer.data(), size);
    if (server_->AuthenticationState != astPending) break;
    size = kExchangeBuffer;
    if (!server_->GetServerResponse(buffer.data(), size)) break;
    client_->AcceptServerResponse(buffer.data(), size);
    if (client_->LastStatus != 0) CreateSSPIApiException(client_->LastStatus);
    if (++exchanges > kMaxExchanges) RaiseException("Cannot complete authentication", kRefusalCode);
  }
  if (server_->AuthenticationState == astSuccess) {
    if (OnSuccess) OnSuccess(*this);
    return true;
  }
  if (server_->LastStatus != 0) CreateSSPIApiException(server_->LastStatus);
  if (client_->LastStatus != 0) CreateSSPIApiException(client_->LastStatus);
  return false;
}

bool TNTVerifyLogon::IsLogonValid() {
  if (!IsRunTime()) return false;
  try {
    return ValidateLogon(GetDomainName(), userName_, password_);
  } catch (...) {
    return false;
  }
}

void TNTVerifyLogon::ImpersonateUser() { server_->ImpersonateSecurityContext(); }

void TNTVerifyLogon::RevertToSelf() { server_->RevertSecurityContext(); }

}  // namespace winlayer
