#pragma once
// TNTSSPIClient: the client side of an SSPI handshake. The caller carries the tokens: the first
// GetClientRequest gives the first token, each server answer goes to AcceptServerResponse and
// the next GetClientRequest gives what to send back. Failures are not raised: they stay in
// LastStatus, and later steps do nothing until Reset.
#include <string>

#include "Components/winlayer/NTSSPIBase.h"

namespace winlayer {

// What a client asks of a context unless told otherwise: the server proves itself, and every
// message is protected against change, replay and reordering.
constexpr win::DWORD kDefaultContextRequirements = win::ISC_REQ_MUTUAL_AUTH | win::ISC_REQ_REPLAY_DETECT |
                                                   win::ISC_REQ_SEQUENCE_DETECT | win::ISC_REQ_INTEGRITY;

class TNTSSPIClient : public TNTSSPIBase {
 public:
  explicit TNTSSPIClient(TComponent* owner = nullptr);
  ~TNTSSPIClient() override;

  void Reset();
  bool GetClientRequest(win::BYTE* buffer, win::DWORD& size);
  void AcceptServerResponse(const win::BYTE* data, win::DWORD size);
  void ProcessError(win::DWORD status);
  std::string GetLastErrorDescription() const;

  std::string UserName;
  std::string Domain;
  const std::string& Password() const { return password_; }
  // The former password's characters are overwritten.
  void SetPassword(std::string_view password);
  win::DWORD ContextRequirements = kDefaultContextRequirements;
  win::DWORD ContextAttributes = 0;
  win::DWORD LastStatus = 0;

  // The identity record: copies of the three texts (wide on the NT platform), wiped again by
  // ClearAuthorityIdentity.
  static void FillAuthorityIdentity(win::SEC_WINNT_AUTH_IDENTITY& identity, const std::string& domain,
                                    const std::string& user, const std::string& password);
  static void ClearAuthorityIdentity(win::SEC_WINNT_AUTH_IDENTITY& identity);

 private:
  bool firstRequest_ = true;
  TTokenBuffer output_;
  std::string password_;
};

}  // namespace winlayer
