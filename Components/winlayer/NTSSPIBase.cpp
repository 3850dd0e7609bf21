#include "Components/winlayer/NTSSPIBase.h"

#include <cstring>

#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NtSSPI.h"
#include "Components/winlayer/NtSSPIEr.h"
#include "Platform/core/LittleEndian.h"

namespace winlayer {

namespace {

constexpr const char* kNoContext = "Secure context does not exist.";
constexpr const char* kTooBig = "Data buffer is too big.";
constexpr std::size_t kHeader = 8;

std::string FlagName(win::DWORD flag, std::initializer_list<std::pair<win::DWORD, const char*>> names) {
  for (auto const& [value, name] : names)
    if (value == flag) return name;
  return std::to_string(flag);
}

}  // namespace

std::string SecurityRequiredToString(win::DWORD flag) {
  return FlagName(flag, {{0x1, "ISC_REQ_DELEGATE"},          {0x2, "ISC_REQ_MUTUAL_AUTH"},
                         {0x4, "ISC_REQ_REPLAY_DETECT"},     {0x8, "ISC_REQ_SEQUENCE_DETECT"},
                         {0x10, "ISC_REQ_CONFIDENTIALITY"},  {0x20, "ISC_REQ_USE_SESSION_KEY"},
                         {0x40, "ISC_REQ_PROMPT_FOR_CREDS"}, {0x80, "ISC_REQ_USE_SUPPLIED_CREDS"},
                         {0x100, "ISC_REQ_ALLOCATE_MEMORY"}, {0x200, "ISC_REQ_USE_DCE_STYLE"},
                         {0x400, "ISC_REQ_DATAGRAM"},        {0x800, "ISC_REQ_CONNECTION"},
                         {0x1000, "ISC_REQ_CALL_LEVEL"},     {0x4000, "ISC_REQ_EXTENDED_ERROR"},
                         {0x8000, "ISC_REQ_STREAM"},         {0x10000, "ISC_REQ_INTEGRITY"},
                         {0x20000, "ISC_REQ_IDENTIFY"}});
}

std::string SecuriltyPkgCapabilitiesToString(win::DWORD flag) {
  return FlagName(flag, {{0x1, "SECPKG_FLAG_INTEGRITY"},
                         {0x2, "SECPKG_FLAG_PRIVACY"},
                         {0x4, "SECPKG_FLAG_TOKEN_ONLY"},
                         {0x8, "SECPKG_FLAG_DATAGRAM"},
                         {0x10, "SECPKG_FLAG_CONNECTION"},
                         {0x20, "SECPKG_FLAG_MULTI_REQUIRED"},
                         {0x40, "SECPKG_FLAG_CLIENT_ONLY"},
                         {0x80, "SECPKG_FLAG_EXTENDED_ERROR"},
                         {0x100, "SECPKG_FLAG_IMPERSONATION"},
                         {0x200, "SECPKG_FLAG_ACCEPT_WIN32_NAME"},
                         {0x400, "SECPKG_FLAG_STREAM"},
                         {0x800, "SECPKG_FLAG_NEGOTIABLE"},
                         {0x1000, "SECPKG_FLAG_GSS_COMPATIBLE"},
                         {0x2000, "SECPKG_FLAG_LOGON"},
                         {0x4000, "SECPKG_FLAG_ASCII_BUFFERS"},
                         {0x8000, "SECPKG_FLAG_FRAGMENT"},
                         {0x10000, "SECPKG_FLAG_MUTUAL_AUTH"},
                         {0x20000, "SECPKG_FLAG_DELEGATION"},
                         {0x40000, "SECPKG_FLAG_READONLY_WITH_CHECKSUM"}});
}

bool TTokenBuffer::CopyOut(win::DWORD status, win::BYTE* buffer, win::DWORD& size) const {
  if (status != 0 || bytes_.empty()) return false;
  if (size < length) {
    size = length;
    return false;
  }
  size = length;
  if (length) std::memcpy(buffer, bytes_.data(), length);
  return true;
}

// --- Package information --------------------------------------------------------------------

std::int32_t TNTSecurityPackageInfo::MaxToken() const {
  return static_cast<std::int32_t>(owner_->GetSecurityPackageInfo().cbMaxToken);
}
win::DWORD TNTSecurityPackageInfo::Capabilities() const { return owner_->GetSecurityPackageInfo().fCapabilities; }
win::WORD TNTSecurityPackageInfo::Version() const { return owner_->GetSecurityPackageInfo().wVersion; }
win::WORD TNTSecurityPackageInfo::RpcId() const { return owner_->GetSecurityPackageInfo().wRPCID; }
std::string TNTSecurityPackageInfo::Comment() const { return owner_->GetSecurityPackageInfo().Comment; }

// --- Base -------------------------------------------------------------------------------------

TNTSSPIBase::TNTSSPIBase(TComponent* owner) : TNTPersistent(owner) {
  if (PInitSecurityInterface init = InitSecurityInterface()) table_ = init();
}

TNTSSPIBase::~TNTSSPIBase() { ReleasePackageInfo(); }

void TNTSSPIBase::ReleasePackageInfo() {
  if (packageInfo_ && table_ && table_->FreeContextBuffer) table_->FreeContextBuffer(packageInfo_);
  packageInfo_ = nullptr;
}

bool TNTSSPIBase::CheckTablePointer() const {
  if (table_) return true;
  if (IsRunTime()) RaiseException("Cannot initialize security provider. " + DllName() + " not found?", kRefusalCode);
  return false;
}

void TNTSSPIBase::GetPackages(std::vector<std::string>& strings) {
  if (!table_) return;
  strings.clear();
  win::ULONG count = 0;
  win::SecPkgInfo* packages = nullptr;
  win::SECURITY_STATUS st = table_->EnumerateSecurityPackages(&count, &packages);
  if (!SEC_SUCCESS(st)) CreateSSPIApiException(st);
  for (win::ULONG i = 0; i < count; ++i) strings.push_back(packages[i].Name);
  table_->FreeContextBuffer(packages);
}

void TNTSSPIBase::SetSecurityPackage(const std::string& name) {
  if (name == securityPackage_) return;
  ReleasePackageInfo();
  securityPackage_ = name;
}

win::SecPkgInfo TNTSSPIBase::GetSecurityPackageInfo() {
  if (!packageInfo_ && table_) {
    win::SecPkgInfo* info = nullptr;
    win::SECURITY_STATUS st = table_->QuerySecurityPackageInfo(securityPackage_, &info);
    if (SEC_SUCCESS(st)) packageInfo_ = info;
    else if (IsRunTime()) CreateSSPIApiException(st);
  }
  return packageInfo_ ? *packageInfo_ : win::SecPkgInfo{};
}

void TNTSSPIBase::TerminateSession(TSessionState& state) {
  if (!state.HasContext || !table_) return;
  table_->DeleteSecurityContext(&state.Context);
  if (state.HasCredentials) table_->FreeCredentialsHandle(&state.Credentials);
}

void TNTSSPIBase::ReleaseSession() {
  if (table_) {
    if (session_.HasCredentials) table_->FreeCredentialsHandle(&session_.Credentials);
    if (session_.HasContext) table_->DeleteSecurityContext(&session_.Context);
  }
  session_ = TSessionState{};
}

void TNTSSPIBase::RequireContext() const {
  if (!session_.HasContext || !table_) RaiseException(kNoContext, kRefusalCode);
}

std::string TNTSSPIBase::GetNegotiatedSecurityPackage() {
  RequireContext();
  win::SecPkgContext_PackageInfo info;
  win::SECURITY_STATUS st = table_->QueryContextAttributes(&session_.Context, win::SECPKG_ATTR_PACKAGE_INFO, &info);
  if (!SEC_SUCCESS(st)) CreateSSPIApiException(st);
  std::string name = info.PackageInfo ? info.PackageInfo->Name : std::string();
  table_->FreeContextBuffer(info.PackageInfo);
  return name;
}

void TNTSSPIBase::ImpersonateSecurityContext() {
  RequireContext();
  win::SECURITY_STATUS st = table_->ImpersonateSecurityContext(&session_.Context);
  if (!SEC_SUCCESS(st)) CreateSSPIApiException(st);
}

void TNTSSPIBase::RevertSecurityContext() {
  RequireContext();
  win::SECURITY_STATUS st = table_->RevertSecurityContext(&session_.Context);
  if (!SEC_SUCCESS(st)) CreateSSPIApiException(st);
}

win::SecPkgContext_Sizes TNTSSPIBase::Sizes() {
  win::SecPkgContext_Sizes sizes;
  win::SECURITY_STATUS st = table_->QueryContextAttributes(&session_.Context, win::SECPKG_ATTR_SIZES, &sizes);
  if (!SEC_SUCCESS(st)) CreateSSPIApiException(st);
  return sizes;
}

std::vector<win::BYTE> TNTSSPIBase::EncryptMessage(std::span<const win::BYTE> data) {
  RequireContext();
  win::SecPkgContext_Sizes const sizes = Sizes();
  if (data.size() > sizes.cbMaxToken) RaiseException(kTooBig, kRefusalCode);
  std::size_t const total = kHeader + sizes.cbMaxSignature + data.size();
  std::vector<win::BYTE> out(total, 0);
  win::WriteLe32(out, 0, static_cast<win::DWORD>(total));
  if (!data.empty()) std::memcpy(out.data() + kHeader + sizes.cbMaxSignature, data.data(), data.size());
  win::SecBuffer buffers[2] = {
      {sizes.cbMaxSignature, win::SECBUFFER_TOKEN, out.data() + kHeader},
      {static_cast<win::ULONG>(data.size()), win::SECBUFFER_DATA, out.data() + kHeader + sizes.cbMaxSignature}};
  win::SecBufferDesc desc{win::SECBUFFER_VERSION, 2, buffers};
  win::SECURITY_STATUS st = table_->EncryptMessage(&session_.Context, 0, &desc, 0);
  if (!SEC_SUCCESS(st)) CreateSSPIApiException(st);
  return out;
}

std::vector<win::BYTE> TNTSSPIBase::DecryptMessage(std::span<const win::BYTE> data) {
  RequireContext();
  win::SecPkgContext_Sizes const sizes = Sizes();
  // The header and the whole token must be there, and the message must be as long as it says.
  if (data.size() < kHeader + sizes.cbMaxSignature) CreateSSPIApiException(SEC_E_INCOMPLETE_MESSAGE);
  if (win::ReadLe32(data.data()) != data.size()) CreateSSPIApiException(SEC_E_MESSAGE_ALTERED);
  std::size_t const payload = data.size() - kHeader - sizes.cbMaxSignature;
  if (payload > sizes.cbMaxToken) RaiseException(kTooBig, kRefusalCode);
  std::vector<win::BYTE> token(data.begin() + kHeader, data.begin() + static_cast<long>(kHeader + sizes.cbMaxSignature));
  std::vector<win::BYTE> out(data.end() - static_cast<long>(payload), data.end());
  win::SecBuffer buffers[2] = {{sizes.cbMaxSignature, win::SECBUFFER_TOKEN, token.data()},
                               {static_cast<win::ULONG>(payload), win::SECBUFFER_DATA, out.data()}};
  win::SecBufferDesc desc{win::SECBUFFER_VERSION, 2, buffers};
  win::ULONG qop = 0;
  win::SECURITY_STATUS st = table_->DecryptMessage(&session_.Context, &desc, 0, &qop);
  if (!SEC_SUCCESS(st)) CreateSSPIApiException(st);
  return out;
}

}  // namespace winlayer
