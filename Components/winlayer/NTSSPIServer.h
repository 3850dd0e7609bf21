#pragma once
// TNTSSPIServer: the accepting side of an SSPI handshake. AcceptClientRequest takes each client
// token, GetServerResponse gives the answer; AuthenticationState tells the outcome. Failures are
// recorded (LastStatus, astFailure), not raised.
#include <string>

#include "Components/winlayer/NTSSPIBase.h"

namespace winlayer {

class TNTSSPIServer : public TNTSSPIBase {
 public:
  explicit TNTSSPIServer(TComponent* owner = nullptr);
  ~TNTSSPIServer() override;

  void Reset();
  void AcceptClientRequest(const win::BYTE* data, win::DWORD size);
  bool GetServerResponse(win::BYTE* buffer, win::DWORD& size);
  void ProcessError(win::DWORD status);
  std::string GetLastErrorDescription() const;

  TNTAuthenticationState AuthenticationState = astPending;
  win::DWORD LastStatus = 0;

 private:
  TTokenBuffer output_;
};

}  // namespace winlayer
