#pragma once
// TNTVerifyLogon: whether a user name, password and domain are valid credentials, checked by a
// whole SSPI handshake in the process between a private client and a private server. After a
// good check the caller can impersonate the verified user through the server's context.
//
// The password has no stored form: one set while the component is read from a form is dropped.
// IsLogonValid runs a handshake each time it is read at run time and is never stored either:
// while the component is designed or loaded it reads False without asking anyone.
#include <functional>
#include <memory>
#include <string>

#include "Components/winlayer/NTSSPIBase.h"
#include "Components/winlayer/NTSSPIClient.h"
#include "Components/winlayer/NTSSPIServer.h"

namespace winlayer {

class TNTVerifyLogon : public TNTSSPIBase {
 public:
  explicit TNTVerifyLogon(TComponent* owner = nullptr);
  ~TNTVerifyLogon() override;

  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& value) { userName_ = value; }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string_view value);

  // Raises for every SSPI failure of either side and for a handshake that does not finish.
  bool ValidateLogon(const std::string& domain, const std::string& userName, const std::string& password);
  bool IsLogonValid();
  void SetIsLogonValid(bool) {}

  void ImpersonateUser();
  void RevertToSelf();

  std::function<void(TNTVerifyLogon& sender)> OnSuccess;

 private:
  std::string userName_;
  std::string password_;
  std::unique_ptr<TNTSSPIClient> client_;
  std::unique_ptr<TNTSSPIServer> server_;
};

}  // namespace winlayer
