#pragma once
// The Security Support Provider Interface: the table InitSecurityInterface returns, and the
// two packages of the machine, "Negotiate" and "NTLM". Both speak one protocol of the machine's
// own: a salted challenge-response (SCRAM-SHA-256) against the account's verifier, in which the
// server proves it knows the verifier too, followed by per-direction session keys that seal
// messages with AES-256-GCM and a sequence number each way.
//
// Handshake: InitializeSecurityContext and AcceptSecurityContext answer SEC_I_CONTINUE_NEEDED
// while a token must travel to the other side, SEC_E_OK when the context is complete. Every
// token a side receives is checked whole before anything is taken from it; a malformed one
// gives SEC_E_INVALID_TOKEN and ends the context. A wrong password gives SEC_E_LOGON_DENIED on
// the server and counts as a failed logon of the account.
//
// Sealed messages carry, in their token buffer, the sender's sequence number and the
// authentication tag. DecryptMessage refuses a changed or short message (SEC_E_MESSAGE_ALTERED,
// SEC_E_INCOMPLETE_MESSAGE) and one that is replayed or out of order (SEC_E_OUT_OF_SEQUENCE),
// and leaves the caller's buffers and the context's sequence as they were.
//
// Buffers the provider allocates (package information) are released with FreeContextBuffer.
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win {

using SECURITY_STATUS = DWORD;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = 0x80090300;
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = 0x80090301;
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = 0x80090302;
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = 0x80090304;
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = 0x80090305;
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = 0x80090308;
constexpr SECURITY_STATUS SEC_E_QOP_NOT_SUPPORTED = 0x8009030A;
constexpr SECURITY_STATUS SEC_E_NO_IMPERSONATION = 0x8009030B;
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = 0x8009030C;
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = 0x8009030D;
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = 0x8009030E;
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = 0x8009030F;
constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = 0x80090310;
constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = 0x80090311;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = 0x80090317;
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = 0x80090318;
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = 0x80090321;
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = 0x80090322;
constexpr SECURITY_STATUS SEC_E_MUTUAL_AUTH_FAILED = 0x80090363;

struct SecHandle {
  std::uintptr_t dwLower = 0;
  std::uintptr_t dwUpper = 0;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using TimeStamp = LONGLONG;

// Buffer types.
constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_EMPTY = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECBUFFER_PADDING = 9;
constexpr ULONG SECBUFFER_STREAM = 10;

struct SecBuffer {
  ULONG cbBuffer = 0;
  ULONG BufferType = SECBUFFER_EMPTY;
  void* pvBuffer = nullptr;
};
struct SecBufferDesc {
  ULONG ulVersion = SECBUFFER_VERSION;
  ULONG cBuffers = 0;
  SecBuffer* pBuffers = nullptr;
};

// Credential use.
constexpr ULONG SECPKG_CRED_INBOUND = 1;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECPKG_CRED_BOTH = 3;

constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG SECURITY_NETWORK_DREP = 0x00;

// Context requirements (ISC_REQ_) and what the context gives (ISC_RET_); the acceptor's
// ASC_ flags share these values for the bits the machine reads.
constexpr ULONG ISC_REQ_DELEGATE = 0x1;
constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x2;
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr ULONG ISC_REQ_CONNECTION = 0x800;
constexpr ULONG ISC_REQ_INTEGRITY = 0x10000;
constexpr ULONG ISC_RET_MUTUAL_AUTH = 0x2;
constexpr ULONG ISC_RET_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_RET_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_RET_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_RET_CONNECTION = 0x800;
constexpr ULONG ISC_RET_INTEGRITY = 0x10000;
constexpr ULONG ASC_REQ_CONFIDENTIALITY = 0x10;
constexpr ULONG ASC_RET_MUTUAL_AUTH = 0x2;
constexpr ULONG ASC_RET_REPLAY_DETECT = 0x4;
constexpr ULONG ASC_RET_SEQUENCE_DETECT = 0x8;
constexpr ULONG ASC_RET_CONFIDENTIALITY = 0x10;
constexpr ULONG ASC_RET_CONNECTION = 0x800;
constexpr ULONG ASC_RET_INTEGRITY = 0x20000;

// Package capabilities.
constexpr ULONG SECPKG_FLAG_INTEGRITY = 0x1;
constexpr ULONG SECPKG_FLAG_PRIVACY = 0x2;
constexpr ULONG SECPKG_FLAG_CONNECTION = 0x10;
constexpr ULONG SECPKG_FLAG_MULTI_REQUIRED = 0x20;
constexpr ULONG SECPKG_FLAG_IMPERSONATION = 0x100;
constexpr ULONG SECPKG_FLAG_ACCEPT_WIN32_NAME = 0x200;
constexpr ULONG SECPKG_FLAG_NEGOTIABLE = 0x800;
constexpr ULONG SECPKG_FLAG_LOGON = 0x2000;
constexpr ULONG SECPKG_FLAG_MUTUAL_AUTH = 0x10000;

struct SecPkgInfo {
  ULONG fCapabilities = 0;
  WORD wVersion = 0;
  WORD wRPCID = 0;
  ULONG cbMaxToken = 0;
  std::string Name;
  std::string Comment;
};

// The identity a client authenticates with. The machine takes copies and wipes them when the
// credentials are freed; it never logs or keeps the password anywhere else.
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
struct SEC_WINNT_AUTH_IDENTITY {
  std::string User;
  std::string Domain;
  std::string Password;
  ULONG Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
};

// QueryContextAttributes classes.
constexpr ULONG SECPKG_ATTR_SIZES = 0;
constexpr ULONG SECPKG_ATTR_NAMES = 1;
constexpr ULONG SECPKG_ATTR_PACKAGE_INFO = 10;
struct SecPkgContext_Sizes {
  ULONG cbMaxToken = 0;
  ULONG cbMaxSignature = 0;
  ULONG cbBlockSize = 0;
  ULONG cbSecurityTrailer = 0;
};
struct SecPkgContext_Names {
  std::string sUserName;  // "DOMAIN\user" of the authenticated client
};
struct SecPkgContext_PackageInfo {
  SecPkgInfo* PackageInfo = nullptr;  // released with FreeContextBuffer
};

constexpr ULONG SECQOP_WRAP_NO_ENCRYPT = 0x80000001;

using ENUMERATE_SECURITY_PACKAGES_FN = SECURITY_STATUS (*)(ULONG* count, SecPkgInfo** packages);
using QUERY_CREDENTIALS_ATTRIBUTES_FN = SECURITY_STATUS (*)(CredHandle*, ULONG, void*);
using ACQUIRE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(std::string_view principal, std::string_view package,
                                                          ULONG credentialUse, void* logonId,
                                                          const SEC_WINNT_AUTH_IDENTITY* authData, void* getKeyFn,
                                                          void* getKeyArgument, CredHandle* credential,
                                                          TimeStamp* expiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(CredHandle*);
using INITIALIZE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CredHandle* credential, CtxtHandle* context,
                                                           std::string_view targetName, ULONG contextReq,
                                                           ULONG reserved1, ULONG targetDataRep, SecBufferDesc* input,
                                                           ULONG reserved2, CtxtHandle* newContext,
                                                           SecBufferDesc* output, ULONG* contextAttr,
                                                           TimeStamp* expiry);
using ACCEPT_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CredHandle* credential, CtxtHandle* context,
                                                       SecBufferDesc* input, ULONG contextReq, ULONG targetDataRep,
                                                       CtxtHandle* newContext, SecBufferDesc* output,
                                                       ULONG* contextAttr, TimeStamp* expiry);
using COMPLETE_AUTH_TOKEN_FN = SECURITY_STATUS (*)(CtxtHandle*, SecBufferDesc*);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle*);
using APPLY_CONTROL_TOKEN_FN = SECURITY_STATUS (*)(CtxtHandle*, SecBufferDesc*);
// `buffer` points at the structure of the class (SecPkgContext_Sizes, ..._Names, ..._PackageInfo).
using QUERY_CONTEXT_ATTRIBUTES_FN = SECURITY_STATUS (*)(CtxtHandle*, ULONG attribute, void* buffer);
using IMPERSONATE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle*);
using REVERT_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle*);
using MAKE_SIGNATURE_FN = SECURITY_STATUS (*)(CtxtHandle*, ULONG qop, SecBufferDesc* message, ULONG messageSeqNo);
using VERIFY_SIGNATURE_FN = SECURITY_STATUS (*)(CtxtHandle*, SecBufferDesc* message, ULONG messageSeqNo, ULONG* qop);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void*);
using QUERY_SECURITY_PACKAGE_INFO_FN = SECURITY_STATUS (*)(std::string_view package, SecPkgInfo** info);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(CtxtHandle*, ULONG qop, SecBufferDesc* message, ULONG messageSeqNo);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(CtxtHandle*, SecBufferDesc* message, ULONG messageSeqNo, ULONG* qop);

// Windows' slot order; the slots the machine does not offer are empty.
struct SecurityFunctionTable {
  ULONG dwVersion = 1;
  ENUMERATE_SECURITY_PACKAGES_FN EnumerateSecurityPackages = nullptr;
  QUERY_CREDENTIALS_ATTRIBUTES_FN QueryCredentialsAttributes = nullptr;
  ACQUIRE_CREDENTIALS_HANDLE_FN AcquireCredentialsHandle = nullptr;
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle = nullptr;
  void* Reserved2 = nullptr;
  INITIALIZE_SECURITY_CONTEXT_FN InitializeSecurityContext = nullptr;
  ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext = nullptr;
  COMPLETE_AUTH_TOKEN_FN CompleteAuthToken = nullptr;
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext = nullptr;
  APPLY_CONTROL_TOKEN_FN ApplyControlToken = nullptr;
  QUERY_CONTEXT_ATTRIBUTES_FN QueryContextAttributes = nullptr;
  IMPERSONATE_SECURITY_CONTEXT_FN ImpersonateSecurityContext = nullptr;
  REVERT_SECURITY_CONTEXT_FN RevertSecurityContext = nullptr;
  MAKE_SIGNATURE_FN MakeSignature = nullptr;
  VERIFY_SIGNATURE_FN VerifySignature = nullptr;
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer = nullptr;
  QUERY_SECURITY_PACKAGE_INFO_FN QuerySecurityPackageInfo = nullptr;
  void* Reserved3 = nullptr;
  void* Reserved4 = nullptr;
  void* ExportSecurityContext = nullptr;
  void* ImportSecurityContext = nullptr;
  void* AddCredentials = nullptr;
  void* Reserved8 = nullptr;
  void* QuerySecurityContextToken = nullptr;
  ENCRYPT_MESSAGE_FN EncryptMessage = nullptr;
  DECRYPT_MESSAGE_FN DecryptMessage = nullptr;
};

// The one table of the process.
SecurityFunctionTable* InitSecurityInterface();

// The entry points, as the table holds them.
SECURITY_STATUS EnumerateSecurityPackages(ULONG* count, SecPkgInfo** packages);
SECURITY_STATUS QuerySecurityPackageInfo(std::string_view package, SecPkgInfo** info);
SECURITY_STATUS AcquireCredentialsHandle(std::string_view principal, std::string_view package, ULONG credentialUse,
                                         void* logonId, const SEC_WINNT_AUTH_IDENTITY* authData, void* getKeyFn,
                                         void* getKeyArgument, CredHandle* credential, TimeStamp* expiry);
SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential);
SECURITY_STATUS InitializeSecurityContext(CredHandle* credential, CtxtHandle* context, std::string_view targetName,
                                          ULONG contextReq, ULONG reserved1, ULONG targetDataRep,
                                          SecBufferDesc* input, ULONG reserved2, CtxtHandle* newContext,
                                          SecBufferDesc* output, ULONG* contextAttr, TimeStamp* expiry);
SECURITY_STATUS AcceptSecurityContext(CredHandle* credential, CtxtHandle* context, SecBufferDesc* input,
                                      ULONG contextReq, ULONG targetDataRep, CtxtHandle* newContext,
                                      SecBufferDesc* output, ULONG* contextAttr, TimeStamp* expiry);
SECURITY_STATUS CompleteAuthToken(CtxtHandle* context, SecBufferDesc* token);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context);
SECURITY_STATUS QueryContextAttributes(CtxtHandle* context, ULONG attribute, void* buffer);
// Makes the calling thread impersonate the authenticated client (server side only).
SECURITY_STATUS ImpersonateSecurityContext(CtxtHandle* context);
SECURITY_STATUS RevertSecurityContext(CtxtHandle* context);
SECURITY_STATUS MakeSignature(CtxtHandle* context, ULONG qop, SecBufferDesc* message, ULONG messageSeqNo);
SECURITY_STATUS VerifySignature(CtxtHandle* context, SecBufferDesc* message, ULONG messageSeqNo, ULONG* qop);
// Seals the SECBUFFER_DATA buffer in place and writes the SECBUFFER_TOKEN buffer
// (cbSecurityTrailer bytes at least).
SECURITY_STATUS EncryptMessage(CtxtHandle* context, ULONG qop, SecBufferDesc* message, ULONG messageSeqNo);
SECURITY_STATUS DecryptMessage(CtxtHandle* context, SecBufferDesc* message, ULONG messageSeqNo, ULONG* qop);
SECURITY_STATUS FreeContextBuffer(void* buffer);

}  // namespace win
