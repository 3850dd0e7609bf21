#pragma once
// Test helpers: one side of a handshake over the machine's SSPI, and sealing helpers that lay
// out a message as its token followed by its data.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/sspi/Scram.h"
#include "Platform/sspi/Sspi.h"

namespace win::sspi::test {

class Peer {
 public:
  // A client with credentials, or (user empty) a server.
  Peer(std::string_view package, std::string_view user = {}, std::string_view password = {},
       std::string_view domain = {})
      : server_(user.empty()) {
    SEC_WINNT_AUTH_IDENTITY id{std::string(user), std::string(domain), std::string(password)};
    acquired = AcquireCredentialsHandle("", package, server_ ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr,
                                        server_ ? nullptr : &id, nullptr, nullptr, &cred, nullptr);
  }
  ~Peer() {
    if (started) DeleteSecurityContext(&ctx);
    FreeCredentialsHandle(&cred);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One step with the other side's token (none for a client's first); `out` gets the token to
  // send on.
  SECURITY_STATUS Step(std::span<const BYTE> in, std::vector<BYTE>* out) {
    out->assign(kMaxTokenBytes, 0);
    SecBuffer ob{static_cast<ULONG>(out->size()), SECBUFFER_TOKEN, out->data()};
    SecBufferDesc od{SECBUFFER_VERSION, 1, &ob};
    SecBuffer ib{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, const_cast<BYTE*>(in.data())};
    SecBufferDesc id{SECBUFFER_VERSION, 1, &ib};
    CtxtHandle next{};
    ULONG attributes = 0;
    SECURITY_STATUS st =
        server_ ? AcceptSecurityContext(&cred, started ? &ctx : nullptr, &id, ASC_REQ_CONFIDENTIALITY,
                                        SECURITY_NATIVE_DREP, &next, &od, &attributes, nullptr)
                : InitializeSecurityContext(&cred, started ? &ctx : nullptr, "",
                                            ISC_REQ_MUTUAL_AUTH | ISC_REQ_CONFIDENTIALITY, 0, SECURITY_NATIVE_DREP,
                                            started ? &id : nullptr, 0, &next, &od, &attributes, nullptr);
    bool const ok = st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED;
    if (!started && ok) {
      ctx = next;
      started = true;
    }
    out->resize(ok ? ob.cbBuffer : 0);
    return st;
  }

  CredHandle cred{};
  CtxtHandle ctx{};
  SECURITY_STATUS acquired = SEC_E_INTERNAL_ERROR;
  bool started = false;

 private:
  bool server_;
};

struct HandshakeResult {
  SECURITY_STATUS client = SEC_E_INTERNAL_ERROR;
  SECURITY_STATUS server = SEC_E_INTERNAL_ERROR;
};

// Carries tokens between the two until one side stops.
inline HandshakeResult Handshake(Peer& client, Peer& server) {
  HandshakeResult r;
  std::vector<BYTE> toServer, toClient;
  r.client = client.Step({}, &toServer);
  for (int round = 0; round < 4 && r.client == SEC_I_CONTINUE_NEEDED; ++round) {
    r.server = server.Step(toServer, &toClient);
    if (r.server != SEC_I_CONTINUE_NEEDED && r.server != SEC_E_OK) break;
    r.client = client.Step(toClient, &toServer);
    if (r.server == SEC_E_OK) break;
  }
  return r;
}

// A sealed message: its 24-byte token followed by the sealed data.
inline std::vector<BYTE> Seal(CtxtHandle& ctx, std::string_view text, SECURITY_STATUS* status = nullptr) {
  std::vector<BYTE> frame(kSealTokenBytes + text.size());
  std::copy(text.begin(), text.end(), frame.begin() + kSealTokenBytes);
  SecBuffer b[2] = {{static_cast<ULONG>(kSealTokenBytes), SECBUFFER_TOKEN, frame.data()},
                    {static_cast<ULONG>(text.size()), SECBUFFER_DATA, frame.data() + kSealTokenBytes}};
  SecBufferDesc d{SECBUFFER_VERSION, 2, b};
  SECURITY_STATUS st = EncryptMessage(&ctx, 0, &d, 0);
  if (status) *status = st;
  return frame;
}

// Opens a frame laid out as Seal makes it; the token part is what is left when the frame is
// shorter than a token.
inline SECURITY_STATUS Open(CtxtHandle& ctx, std::vector<BYTE>& frame, std::string* text = nullptr) {
  std::size_t const tokenBytes = std::min(frame.size(), kSealTokenBytes);
  SecBuffer b[2] = {{static_cast<ULONG>(tokenBytes), SECBUFFER_TOKEN, frame.data()},
                    {static_cast<ULONG>(frame.size() - tokenBytes), SECBUFFER_DATA, frame.data() + tokenBytes}};
  SecBufferDesc d{SECBUFFER_VERSION, 2, b};
  ULONG qop = 0;
  SECURITY_STATUS st = DecryptMessage(&ctx, &d, 0, &qop);
  if (st == SEC_E_OK && text) text->assign(frame.begin() + static_cast<long>(tokenBytes), frame.end());
  return st;
}

}  // namespace win::sspi::test
