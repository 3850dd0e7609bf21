// Shared logic: the machine's SSPI packages, their credential and context handles, the
// handshake steps of both sides and the sealing of messages.
#include "Platform/sspi/Sspi.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/core/Strings.h"
#include "Platform/security/Token.h"
#include "Platform/security/Verifiers.h"
#include "Platform/sspi/Scram.h"
#include "Platform/sspi/Verifiers.h"

namespace win {

using namespace sspi;

namespace {

constexpr ULONG kCapabilities = SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION |
                                SECPKG_FLAG_MULTI_REQUIRED | SECPKG_FLAG_IMPERSONATION |
                                SECPKG_FLAG_ACCEPT_WIN32_NAME | SECPKG_FLAG_NEGOTIABLE | SECPKG_FLAG_LOGON |
                                SECPKG_FLAG_MUTUAL_AUTH;
// Whatever a caller asks, a context of the machine's protocol authenticates both sides and
// protects every message against change, replay and reordering.
constexpr ULONG kContextAttributes = ISC_RET_MUTUAL_AUTH | ISC_RET_REPLAY_DETECT | ISC_RET_SEQUENCE_DETECT |
                                     ISC_RET_CONFIDENTIALITY | ISC_RET_CONNECTION | ISC_RET_INTEGRITY;
constexpr ULONG kAcceptAttributes = ASC_RET_MUTUAL_AUTH | ASC_RET_REPLAY_DETECT | ASC_RET_SEQUENCE_DETECT |
                                    ASC_RET_CONFIDENTIALITY | ASC_RET_CONNECTION | ASC_RET_INTEGRITY;
constexpr TimeStamp kNever = 0x7FFFFFFFFFFFFFFFLL;
constexpr std::uintptr_t kCredentialTag = 0x43524544;  // "CRED"
constexpr std::uintptr_t kContextTag = 0x43545854;     // "CTXT"

const SecPkgInfo& PackageInfo(bool negotiate) {
  static const SecPkgInfo ntlm{kCapabilities, 1, 10, 2888, "NTLM", "NTLM Security Package"};
  static const SecPkgInfo nego{kCapabilities, 1, 9, 12000, "Negotiate", "Microsoft Package Negotiator"};
  return negotiate ? nego : ntlm;
}

// The package a name stands for: true Negotiate, false NTLM, nothing when neither.
std::optional<bool> FindPackage(std::string_view name) {
  if (NamesEqual(name, "Negotiate")) return true;
  if (NamesEqual(name, "NTLM")) return false;
  return std::nullopt;
}

// A string whose characters are overwritten before its memory goes.
struct Secret {
  std::string text;
  ~Secret() { Wipe(); }
  void Wipe() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
  }
};

struct Credential {
  ULONG use = 0;
  bool negotiate = false;
  std::string user;    // as the client names itself: "DOMAIN\user" or "user"
  Secret password;
};

enum class Step { ClientSentFirst, ClientSentFinal, ServerSentFirst, Complete, Failed };

struct Context {
  std::mutex lock;
  bool server = false;
  bool negotiate = false;
  Step step = Step::Failed;
  ClientFirst c1;
  ServerFirst s1;
  // Client: the server signature it expects. Server: whether the account is real.
  Key32 expectedSignature{};
  bool knownAccount = false;
  AccountVerifier verifier;
  std::string domain, user;
  SessionKeys keys;
  ~Context() {
    OPENSSL_cleanse(expectedSignature.data(), expectedSignature.size());
    OPENSSL_cleanse(verifier.storedKey.data(), verifier.storedKey.size());
    OPENSSL_cleanse(verifier.serverKey.data(), verifier.serverKey.size());
  }
};

struct Handles {
  std::mutex lock;
  std::uintptr_t next = 1;
  std::map<std::uintptr_t, std::shared_ptr<Credential>> credentials;
  std::map<std::uintptr_t, std::shared_ptr<Context>> contexts;
  std::map<void*, std::function<void()>> buffers;  // FreeContextBuffer's releases
  std::shared_ptr<VerifierStore> store;
};

Handles& TheHandles() {
  static Handles h;
  return h;
}

// The object behind a handle of the given kind, or null.
template <typename T>
std::shared_ptr<T> FindHandle(const SecHandle* h, std::uintptr_t tag, std::map<std::uintptr_t, std::shared_ptr<T>> Handles::*table) {
  if (!h || h->dwUpper != tag) return nullptr;
  Handles& t = TheHandles();
  std::lock_guard guard(t.lock);
  auto it = (t.*table).find(h->dwLower);
  return it == (t.*table).end() ? nullptr : it->second;
}

std::shared_ptr<Credential> FindCredential(const CredHandle* h) {
  return FindHandle(h, kCredentialTag, &Handles::credentials);
}

std::shared_ptr<Context> FindContext(const CtxtHandle* h) { return FindHandle(h, kContextTag, &Handles::contexts); }

CtxtHandle AddContext(std::shared_ptr<Context> context) {
  Handles& t = TheHandles();
  std::lock_guard guard(t.lock);
  std::uintptr_t const id = t.next++;
  t.contexts[id] = std::move(context);
  return {id, kContextTag};
}

template <typename T>
T* KeepBuffer(std::unique_ptr<T[]> block) {
  T* raw = block.release();
  Handles& t = TheHandles();
  std::lock_guard guard(t.lock);
  t.buffers[raw] = [raw] { delete[] raw; };
  return raw;
}

SecBuffer* FindBuffer(SecBufferDesc* desc, ULONG type) {
  if (!desc || !desc->pBuffers) return nullptr;
  for (ULONG i = 0; i < desc->cBuffers; ++i)
    if ((desc->pBuffers[i].BufferType & 0x0FFFFFFF) == type) return &desc->pBuffers[i];
  return nullptr;
}

// The token the other side sent, or nothing when the description holds none or one longer
// than any token of the protocol.
std::optional<std::span<const BYTE>> InputToken(SecBufferDesc* input) {
  SecBuffer* b = FindBuffer(input, SECBUFFER_TOKEN);
  if (!b || !b->pvBuffer || b->cbBuffer == 0 || b->cbBuffer > kMaxTokenBytes) return std::nullopt;
  return std::span<const BYTE>(static_cast<const BYTE*>(b->pvBuffer), b->cbBuffer);
}

// Copies a token into the caller's output buffer; nothing is committed when it does not fit.
SECURITY_STATUS PutToken(SecBufferDesc* output, const std::vector<BYTE>& token) {
  SecBuffer* b = FindBuffer(output, SECBUFFER_TOKEN);
  if (!b || !b->pvBuffer) return SEC_E_INSUFFICIENT_MEMORY;
  if (b->cbBuffer < token.size()) return SEC_E_BUFFER_TOO_SMALL;
  std::copy(token.begin(), token.end(), static_cast<BYTE*>(b->pvBuffer));
  b->cbBuffer = static_cast<ULONG>(token.size());
  return SEC_E_OK;
}

void NoOutput(SecBufferDesc* output) {
  if (SecBuffer* b = FindBuffer(output, SECBUFFER_TOKEN)) b->cbBuffer = 0;
}

std::string NewNonce() {
  std::array<BYTE, kNonceBytes> raw{};
  if (!RandomBytes(raw)) return {};
  return Base64(raw);
}

void SplitUser(std::string_view name, std::string* domain, std::string* user) {
  auto slash = name.find('\\');
  if (slash == std::string_view::npos) {
    domain->clear();
    *user = name;
  } else {
    *domain = name.substr(0, slash);
    *user = name.substr(slash + 1);
  }
}

// A salt for an account that does not exist or may not log on, the same every time it is asked
// in this process, so the answer does not tell such an account from a real one.
std::vector<BYTE> FakeSalt(std::string_view name) {
  static const Key32 secret = [] {
    Key32 k{};
    RandomBytes(k);
    return k;
  }();
  Key32 h = Hmac(secret, UpcaseName(name));
  return {h.begin(), h.begin() + 16};
}

// --- Client steps ------------------------------------------------------------------------------

SECURITY_STATUS ClientFirstStep(const Credential& cred, CtxtHandle* newContext, SecBufferDesc* output) {
  auto ctx = std::make_shared<Context>();
  ctx->negotiate = cred.negotiate;
  ctx->c1.user = cred.user;
  ctx->c1.nonce = NewNonce();
  if (ctx->c1.nonce.empty()) return SEC_E_INTERNAL_ERROR;
  SECURITY_STATUS st = PutToken(output, Encode(ctx->c1));
  if (st != SEC_E_OK) return st;
  ctx->step = Step::ClientSentFirst;
  *newContext = AddContext(std::move(ctx));
  return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS ClientProofStep(Context& ctx, const Credential& cred, std::span<const BYTE> token,
                                SecBufferDesc* output) {
  ServerFirst s1;
  if (!Decode(token, &s1)) return SEC_E_INVALID_TOKEN;
  // The server's nonce must extend ours, and its work factor stay within what we accept.
  if (s1.nonce.size() <= ctx.c1.nonce.size() || s1.nonce.compare(0, ctx.c1.nonce.size(), ctx.c1.nonce) != 0)
    return SEC_E_INVALID_TOKEN;
  if (s1.iterations < kMinIterations || s1.iterations > kMaxIterations) return SEC_E_INVALID_TOKEN;
  PasswordKeys keys;
  if (!DerivePasswordKeys(cred.password.text, s1.salt, s1.iterations, &keys)) return SEC_E_INTERNAL_ERROR;
  ClientFinal c2;
  c2.nonce = s1.nonce;
  std::string const auth = AuthMessage(ctx.c1, s1, c2);
  Key32 const signature = Hmac(keys.storedKey, auth);
  for (std::size_t i = 0; i < c2.proof.size(); ++i) c2.proof[i] = keys.clientKey[i] ^ signature[i];
  SessionKeys session;
  bool const derived = DeriveSessionKeys(keys.clientKey, auth, &session);
  Key32 const expected = Hmac(keys.serverKey, auth);
  OPENSSL_cleanse(&keys, sizeof keys);
  if (!derived) return SEC_E_INTERNAL_ERROR;
  SECURITY_STATUS st = PutToken(output, Encode(c2));
  if (st != SEC_E_OK) return st;
  ctx.s1 = std::move(s1);
  ctx.expectedSignature = expected;
  ctx.keys = std::move(session);
  ctx.step = Step::ClientSentFinal;
  return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS ClientVerifyStep(Context& ctx, std::span<const BYTE> token, SecBufferDesc* output) {
  ServerFinal s2;
  if (!Decode(token, &s2)) return SEC_E_INVALID_TOKEN;
  // A server that cannot show it knows the account's verifier is not the machine's.
  if (!SameBytes(s2.signature, ctx.expectedSignature)) return SEC_E_MUTUAL_AUTH_FAILED;
  NoOutput(output);
  ctx.step = Step::Complete;
  return SEC_E_OK;
}

// --- Server steps ------------------------------------------------------------------------------

SECURITY_STATUS ServerFirstStep(bool negotiate, std::span<const BYTE> token, CtxtHandle* newContext,
                                SecBufferDesc* output) {
  auto ctx = std::make_shared<Context>();
  ctx->server = true;
  ctx->negotiate = negotiate;
  if (!Decode(token, &ctx->c1)) return SEC_E_INVALID_TOKEN;
  SplitUser(ctx->c1.user, &ctx->domain, &ctx->user);
  if (ctx->user.empty()) return SEC_E_INVALID_TOKEN;
  auto store = CurrentVerifierStore();
  switch (store->Lookup(ctx->domain, ctx->user, &ctx->verifier)) {
    case VerifierLookup::Found: ctx->knownAccount = true; break;
    case VerifierLookup::NoSuchUser:
    case VerifierLookup::LockedOut: ctx->knownAccount = false; break;
    case VerifierLookup::Unavailable: return SEC_E_NO_AUTHENTICATING_AUTHORITY;
  }
  std::string const serverNonce = NewNonce();
  if (serverNonce.empty()) return SEC_E_INTERNAL_ERROR;
  ctx->s1.nonce = ctx->c1.nonce + serverNonce;
  if (ctx->knownAccount) {
    ctx->s1.salt = ctx->verifier.salt;
    ctx->s1.iterations = ctx->verifier.iterations;
  } else {
    ctx->s1.salt = FakeSalt(ctx->c1.user);
    ctx->s1.iterations = kUnknownAccountIterations;
  }
  SECURITY_STATUS st = PutToken(output, Encode(ctx->s1));
  if (st != SEC_E_OK) return st;
  ctx->step = Step::ServerSentFirst;
  *newContext = AddContext(std::move(ctx));
  return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS ServerVerifyStep(Context& ctx, std::span<const BYTE> token, SecBufferDesc* output) {
  ClientFinal c2;
  if (!Decode(token, &c2) || c2.nonce != ctx.s1.nonce) return SEC_E_INVALID_TOKEN;
  auto store = CurrentVerifierStore();
  if (!ctx.knownAccount) return SEC_E_LOGON_DENIED;
  std::string const auth = AuthMessage(ctx.c1, ctx.s1, c2);
  Key32 const signature = Hmac(ctx.verifier.storedKey, auth);
  Key32 clientKey{};
  for (std::size_t i = 0; i < clientKey.size(); ++i) clientKey[i] = c2.proof[i] ^ signature[i];
  if (!SameBytes(Sha256(clientKey), ctx.verifier.storedKey)) {
    OPENSSL_cleanse(clientKey.data(), clientKey.size());
    store->RecordLogon(ctx.domain, ctx.user, false);
    return SEC_E_LOGON_DENIED;
  }
  SessionKeys session;
  bool const derived = DeriveSessionKeys(clientKey, auth, &session);
  OPENSSL_cleanse(clientKey.data(), clientKey.size());
  if (!derived) return SEC_E_INTERNAL_ERROR;
  ServerFinal s2;
  s2.signature = Hmac(ctx.verifier.serverKey, auth);
  SECURITY_STATUS st = PutToken(output, Encode(s2));
  if (st != SEC_E_OK) return st;
  store->RecordLogon(ctx.domain, ctx.user, true);
  ctx.keys = std::move(session);
  ctx.step = Step::Complete;
  return SEC_E_OK;
}

// The complete context behind a handle, or the status to refuse with.
SECURITY_STATUS CompleteContext(CtxtHandle* h, std::shared_ptr<Context>* out) {
  *out = FindContext(h);
  if (!*out) return SEC_E_INVALID_HANDLE;
  return (*out)->step == Step::Complete ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

// Seals or opens a message: one data buffer, one token buffer.
SECURITY_STATUS ProtectMessage(CtxtHandle* h, ULONG qop, SecBufferDesc* message, bool seal, bool encrypt,
                               ULONG* qopOut) {
  std::shared_ptr<Context> ctx;
  if (SECURITY_STATUS st = CompleteContext(h, &ctx); st != SEC_E_OK) return st;
  if (seal && qop != 0) return SEC_E_QOP_NOT_SUPPORTED;
  SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
  SecBuffer* token = FindBuffer(message, SECBUFFER_TOKEN);
  if (!data || !token || (!data->pvBuffer && data->cbBuffer != 0)) return SEC_E_INVALID_TOKEN;
  std::span<BYTE> bytes(static_cast<BYTE*>(data->pvBuffer), data->cbBuffer);
  std::lock_guard guard(ctx->lock);
  bool const clientSends = !ctx->server;
  if (seal) {
    if (!token->pvBuffer || token->cbBuffer < kSealTokenBytes) return SEC_E_BUFFER_TOO_SMALL;
    SealDirection& out = clientSends ? ctx->keys.clientToServer : ctx->keys.serverToClient;
    std::span<BYTE, kSealTokenBytes> t(static_cast<BYTE*>(token->pvBuffer), kSealTokenBytes);
    if (!out.Seal(bytes, t, encrypt)) return SEC_E_INTERNAL_ERROR;
    token->cbBuffer = kSealTokenBytes;
    return SEC_E_OK;
  }
  // A token too short to hold the sequence number and the tag cannot be the sender's.
  if (!token->pvBuffer || token->cbBuffer < kSealTokenBytes) return SEC_E_MESSAGE_ALTERED;
  SealDirection& in = clientSends ? ctx->keys.serverToClient : ctx->keys.clientToServer;
  std::span<const BYTE, kSealTokenBytes> t(static_cast<const BYTE*>(token->pvBuffer), kSealTokenBytes);
  switch (in.Open(bytes, t, encrypt)) {
    case SealDirection::OpenResult::Ok:
      if (qopOut) *qopOut = 0;
      return SEC_E_OK;
    case SealDirection::OpenResult::Altered: return SEC_E_MESSAGE_ALTERED;
    case SealDirection::OpenResult::OutOfSequence: return SEC_E_OUT_OF_SEQUENCE;
    case SealDirection::OpenResult::Failed: break;
  }
  return SEC_E_INTERNAL_ERROR;
}

}  // namespace

// --- Verifier store ------------------------------------------------------------------------------

void sspi::SetVerifierStore(std::shared_ptr<VerifierStore> store) {
  Handles& t = TheHandles();
  std::lock_guard guard(t.lock);
  t.store = std::move(store);
}

std::shared_ptr<VerifierStore> sspi::CurrentVerifierStore() {
  Handles& t = TheHandles();
  std::lock_guard guard(t.lock);
  return t.store ? t.store : MachineVerifiers();
}

// --- Entry points ------------------------------------------------------------------------------

SecurityFunctionTable* InitSecurityInterface() {
  static SecurityFunctionTable table = [] {
    SecurityFunctionTable t;
    t.EnumerateSecurityPackages = &EnumerateSecurityPackages;
    t.AcquireCredentialsHandle = &AcquireCredentialsHandle;
    t.FreeCredentialsHandle = &FreeCredentialsHandle;
    t.InitializeSecurityContext = &InitializeSecurityContext;
    t.AcceptSecurityContext = &AcceptSecurityContext;
    t.CompleteAuthToken = &CompleteAuthToken;
    t.DeleteSecurityContext = &DeleteSecurityContext;
    t.QueryContextAttributes = &QueryContextAttributes;
    t.ImpersonateSecurityContext = &ImpersonateSecurityContext;
    t.RevertSecurityContext = &RevertSecurityContext;
    t.MakeSignature = &MakeSignature;
    t.VerifySignature = &VerifySignature;
    t.FreeContextBuffer = &FreeContextBuffer;
    t.QuerySecurityPackageInfo = &QuerySecurityPackageInfo;
    t.EncryptMessage = &EncryptMessage;
    t.DecryptMessage = &DecryptMessage;
    return t;
  }();
  return &table;
}

SECURITY_STATUS EnumerateSecurityPackages(ULONG* count, SecPkgInfo** packages) {
  if (!count || !packages) return SEC_E_INTERNAL_ERROR;
  auto block = std::make_unique<SecPkgInfo[]>(2);
  block[0] = PackageInfo(true);
  block[1] = PackageInfo(false);
  *packages = KeepBuffer(std::move(block));
  *count = 2;
  return SEC_E_OK;
}

SECURITY_STATUS QuerySecurityPackageInfo(std::string_view package, SecPkgInfo** info) {
  if (!info) return SEC_E_INTERNAL_ERROR;
  auto which = FindPackage(package);
  if (!which) return SEC_E_SECPKG_NOT_FOUND;
  auto block = std::make_unique<SecPkgInfo[]>(1);
  block[0] = PackageInfo(*which);
  *info = KeepBuffer(std::move(block));
  return SEC_E_OK;
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
  if (!buffer) return SEC_E_OK;
  std::function<void()> release;
  {
    Handles& t = TheHandles();
    std::lock_guard guard(t.lock);
    auto it = t.buffers.find(buffer);
    if (it == t.buffers.end()) return SEC_E_INVALID_HANDLE;
    release = std::move(it->second);
    t.buffers.erase(it);
  }
  release();
  return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandle(std::string_view, std::string_view package, ULONG credentialUse, void*,
                                         const SEC_WINNT_AUTH_IDENTITY* authData, void*, void*,
                                         CredHandle* credential, TimeStamp* expiry) {
  if (!credential) return SEC_E_INTERNAL_ERROR;
  auto which = FindPackage(package);
  if (!which) return SEC_E_SECPKG_NOT_FOUND;
  if (credentialUse < SECPKG_CRED_INBOUND || credentialUse > SECPKG_CRED_BOTH) return SEC_E_UNKNOWN_CREDENTIALS;
  auto cred = std::make_shared<Credential>();
  cred->use = credentialUse;
  cred->negotiate = *which;
  if (credentialUse & SECPKG_CRED_OUTBOUND) {
    // The protocol proves knowledge of a password; there is no logon session to borrow one from.
    if (!authData || authData->User.empty() || authData->Password.empty()) return SEC_E_NO_CREDENTIALS;
    if (authData->User.size() + authData->Domain.size() >= kMaxNameBytes) return SEC_E_UNKNOWN_CREDENTIALS;
    cred->user = authData->Domain.empty() ? authData->User : authData->Domain + "\\" + authData->User;
    cred->password.text = authData->Password;
  }
  Handles& t = TheHandles();
  std::lock_guard guard(t.lock);
  std::uintptr_t const id = t.next++;
  t.credentials[id] = std::move(cred);
  *credential = {id, kCredentialTag};
  if (expiry) *expiry = kNever;
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential) {
  if (!credential || credential->dwUpper != kCredentialTag) return SEC_E_INVALID_HANDLE;
  Handles& t = TheHandles();
  std::lock_guard guard(t.lock);
  // The password's copy is wiped when the last user of the credentials lets go of it.
  return t.credentials.erase(credential->dwLower) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS InitializeSecurityContext(CredHandle* credential, CtxtHandle* context, std::string_view, ULONG,
                                          ULONG, ULONG, SecBufferDesc* input, ULONG, CtxtHandle* newContext,
                                          SecBufferDesc* output, ULONG* contextAttr, TimeStamp* expiry) {
  auto cred = FindCredential(credential);
  if (!cred || !(cred->use & SECPKG_CRED_OUTBOUND)) return SEC_E_INVALID_HANDLE;
  if (expiry) *expiry = kNever;
  if (contextAttr) *contextAttr = kContextAttributes;
  if (!context) {
    if (!newContext) return SEC_E_INTERNAL_ERROR;
    return ClientFirstStep(*cred, newContext, output);
  }
  auto ctx = FindContext(context);
  if (!ctx || ctx->server) return SEC_E_INVALID_HANDLE;
  std::lock_guard guard(ctx->lock);
  auto token = InputToken(input);
  SECURITY_STATUS st = SEC_E_INVALID_TOKEN;
  switch (ctx->step) {
    case Step::ClientSentFirst: st = token ? ClientProofStep(*ctx, *cred, *token, output) : SEC_E_INVALID_TOKEN; break;
    case Step::ClientSentFinal: st = token ? ClientVerifyStep(*ctx, *token, output) : SEC_E_INVALID_TOKEN; break;
    default: return SEC_E_INVALID_HANDLE;
  }
  // A step that failed for anything but the caller's buffer ends the handshake.
  if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED && st != SEC_E_BUFFER_TOO_SMALL) ctx->step = Step::Failed;
  if (newContext) *newContext = *context;
  return st;
}

SECURITY_STATUS AcceptSecurityContext(CredHandle* credential, CtxtHandle* context, SecBufferDesc* input, ULONG,
                                      ULONG, CtxtHandle* newContext, SecBufferDesc* output, ULONG* contextAttr,
                                      TimeStamp* expiry) {
  auto cred = FindCredential(credential);
  if (!cred || !(cred->use & SECPKG_CRED_INBOUND)) return SEC_E_INVALID_HANDLE;
  if (expiry) *expiry = kNever;
  if (contextAttr) *contextAttr = kAcceptAttributes;
  auto token = InputToken(input);
  if (!context) {
    if (!newContext) return SEC_E_INTERNAL_ERROR;
    return token ? ServerFirstStep(cred->negotiate, *token, newContext, output) : SEC_E_INVALID_TOKEN;
  }
  auto ctx = FindContext(context);
  if (!ctx || !ctx->server) return SEC_E_INVALID_HANDLE;
  std::lock_guard guard(ctx->lock);
  if (ctx->step != Step::ServerSentFirst) return SEC_E_INVALID_HANDLE;
  SECURITY_STATUS st = token ? ServerVerifyStep(*ctx, *token, output) : SEC_E_INVALID_TOKEN;
  if (st != SEC_E_OK && st != SEC_E_BUFFER_TOO_SMALL) ctx->step = Step::Failed;
  if (newContext) *newContext = *context;
  return st;
}

SECURITY_STATUS CompleteAuthToken(CtxtHandle* context, SecBufferDesc*) {
  // Every token of the protocol is complete when it is made.
  return FindContext(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
  if (!context || context->dwUpper != kContextTag) return SEC_E_INVALID_HANDLE;
  Handles& t = TheHandles();
  std::lock_guard guard(t.lock);
  return t.contexts.erase(context->dwLower) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS QueryContextAttributes(CtxtHandle* context, ULONG attribute, void* buffer) {
  std::shared_ptr<Context> ctx;
  if (SECURITY_STATUS st = CompleteContext(context, &ctx); st != SEC_E_OK) return st;
  if (!buffer) return SEC_E_INTERNAL_ERROR;
  switch (attribute) {
    case SECPKG_ATTR_SIZES: {
      auto* sizes = static_cast<SecPkgContext_Sizes*>(buffer);
      sizes->cbMaxToken = PackageInfo(ctx->negotiate).cbMaxToken;
      sizes->cbMaxSignature = kSealTokenBytes;
      sizes->cbBlockSize = 1;
      sizes->cbSecurityTrailer = kSealTokenBytes;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_NAMES:
      static_cast<SecPkgContext_Names*>(buffer)->sUserName =
          ctx->server && !ctx->verifier.accountName.empty() ? ctx->verifier.accountName : ctx->c1.user;
      return SEC_E_OK;
    case SECPKG_ATTR_PACKAGE_INFO: {
      // Negotiate settles on the one protocol the machine has, which it reports as NTLM.
      auto block = std::make_unique<SecPkgInfo[]>(1);
      block[0] = PackageInfo(false);
      static_cast<SecPkgContext_PackageInfo*>(buffer)->PackageInfo = KeepBuffer(std::move(block));
      return SEC_E_OK;
    }
    default: return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

SECURITY_STATUS ImpersonateSecurityContext(CtxtHandle* context) {
  std::shared_ptr<Context> ctx;
  if (SECURITY_STATUS st = CompleteContext(context, &ctx); st != SEC_E_OK) return st;
  if (!ctx->server) return SEC_E_NO_IMPERSONATION;
  if (ctx->verifier.hostUid)
    return ImpersonateHostUser(*ctx->verifier.hostUid, SecurityImpersonation) ? SEC_E_OK : SEC_E_NO_IMPERSONATION;
  // An account with no host user behind it acts with a token of its own, whose host identity
  // is nobody's.
  if (ctx->verifier.keptAccount)
    return ImpersonateKeptAccount(*ctx->verifier.keptAccount, SecurityImpersonation) ? SEC_E_OK
                                                                                     : SEC_E_NO_IMPERSONATION;
  return SEC_E_NO_IMPERSONATION;
}

SECURITY_STATUS RevertSecurityContext(CtxtHandle* context) {
  std::shared_ptr<Context> ctx;
  if (SECURITY_STATUS st = CompleteContext(context, &ctx); st != SEC_E_OK) return st;
  return RevertToSelf() ? SEC_E_OK : SEC_E_INTERNAL_ERROR;
}

SECURITY_STATUS MakeSignature(CtxtHandle* context, ULONG qop, SecBufferDesc* message, ULONG) {
  return ProtectMessage(context, qop, message, true, false, nullptr);
}

SECURITY_STATUS VerifySignature(CtxtHandle* context, SecBufferDesc* message, ULONG, ULONG* qop) {
  return ProtectMessage(context, 0, message, false, false, qop);
}

SECURITY_STATUS EncryptMessage(CtxtHandle* context, ULONG qop, SecBufferDesc* message, ULONG) {
  return ProtectMessage(context, qop, message, true, true, nullptr);
}

SECURITY_STATUS DecryptMessage(CtxtHandle* context, SecBufferDesc* message, ULONG, ULONG* qop) {
  return ProtectMessage(context, 0, message, false, true, qop);
}

}  // namespace win
