// Emulated store: the server's shares, kept where Windows keeps them (LanmanServer\Shares in the
// SYSTEM hive of the computer asked), with the NetShare calls over them.
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/FileTypes.h"
#include "Platform/core/Registration.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"
#include "Platform/netapi/NetApiInternal.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/ObjectSecurity.h"
#include "Platform/security/bytes/DescriptorBytes.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Token.h"

namespace win {

using namespace netapi_detail;

namespace {

constexpr char kShares[] = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
constexpr char kSecurity[] = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares\\Security";
constexpr std::size_t kMaxRemark = 256;  // MAXCOMMENTSZ
// What Windows XP and Vista give a share added without a descriptor: Everyone may read.
constexpr char kEveryoneRead[] = "O:BAG:SYD:(A;;0x1200a9;;;WD)";

struct Share {
  std::string name;
  DWORD type = STYPE_DISKTREE;
  std::string remark;
  DWORD permissions = 0;
  DWORD maxUses = SHI_USES_UNLIMITED;
  DWORD cscFlags = 0;
  std::string path;
  std::vector<BYTE> descriptor;  // empty: none
};

// A number of a share's line; anything that is not a whole 32-bit number reads as `fallback`.
DWORD Number(std::string_view text, DWORD fallback) {
  if (text.empty() || text.size() > 10) return fallback;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 0xFFFFFFFFu ? fallback : static_cast<DWORD>(v);
}

// A share's value: lines "Name=value"; unknown lines are kept out, malformed numbers take the
// default, so a value edited by hand never makes the server fail.
Share Parse(const std::string& name, const std::vector<std::string>& lines) {
  Share s;
  s.name = name;
  for (const std::string& line : lines) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(line.data(), eq);
    std::string_view value(line.data() + eq + 1, line.size() - eq - 1);
    if (NamesEqual(key, "Type")) s.type = Number(value, s.type);
    else if (NamesEqual(key, "Remark")) s.remark = value;
    else if (NamesEqual(key, "Permissions")) s.permissions = Number(value, s.permissions);
    else if (NamesEqual(key, "MaxUses")) s.maxUses = Number(value, s.maxUses);
    else if (NamesEqual(key, "CSCFlags")) s.cscFlags = Number(value, s.cscFlags);
    else if (NamesEqual(key, "Path")) s.path = value;
  }
  return s;
}

std::vector<std::string> Lines(const Share& s) {
  return {"CSCFlags=" + std::to_string(s.cscFlags), "MaxUses=" + std::to_string(s.maxUses),
          "Path=" + s.path,                          "Permissions=" + std::to_string(s.permissions),
          "Remark=" + s.remark,                      "Type=" + std::to_string(s.type)};
}

std::optional<std::vector<BYTE>> ValidDescriptor(std::span<const BYTE> bytes) {
  SecurityDescriptor sd;
  if (secbytes::ReadSelfRelative(bytes, &sd) != secbytes::Fault::None) return std::nullopt;
  return std::vector<BYTE>(bytes.begin(), bytes.end());
}

std::vector<Share> ReadShares(HKEY hklm) {
  std::vector<Share> out;
  HKEY key = nullptr;
  if (RegOpenKeyEx(hklm, kShares, 0, KEY_READ, &key) != 0) return out;
  RegKey hold(key);
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  for (DWORD i = 0; RegEnumValue(key, i, &name, &type, &data) == 0; ++i) {
    if (type != REG_MULTI_SZ) continue;
    auto lines = RegDataToMultiString(data);
    if (!lines) continue;
    Share s = Parse(name, *lines);
    if (auto sd = RegGetBinary(hklm, kSecurity, name))
      if (auto valid = ValidDescriptor(*sd)) s.descriptor = std::move(*valid);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Share> FindShare(HKEY hklm, std::string_view name) {
  for (Share& s : ReadShares(hklm))
    if (NamesEqual(s.name, name)) return std::move(s);
  return std::nullopt;
}

NET_API_STATUS WriteShare(HKEY hklm, const Share& s) {
  if (LONG status = RegSetMultiString(hklm, kShares, s.name, Lines(s))) return static_cast<DWORD>(status);
  if (s.descriptor.empty()) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(hklm, kSecurity, 0, KEY_SET_VALUE, &key) == 0) {
      RegDeleteValue(key, s.name);
      RegCloseKey(key);
    }
    return NERR_Success;
  }
  return static_cast<DWORD>(RegSetBinary(hklm, kSecurity, s.name, s.descriptor));
}

// --- Records and their sizes -----------------------------------------------------------------

SHARE_INFO_0 Info0(const Share& s) { return {s.name}; }
SHARE_INFO_1 Info1(const Share& s) { return {s.name, s.type, s.remark}; }
SHARE_INFO_2 Info2(const Share& s) { return {s.name, s.type, s.remark, s.permissions, s.maxUses, 0, s.path, {}}; }
SHARE_INFO_502 Info502(const Share& s) {
  return {s.name, s.type, s.remark, s.permissions, s.maxUses, 0, s.path, {}, 0, s.descriptor};
}

std::uint64_t Wire(const SHARE_INFO_0& r) { return kField + WireText(r.shi0_netname); }
std::uint64_t Wire(const SHARE_INFO_1& r) { return 3 * kField + WireText(r.shi1_netname) + WireText(r.shi1_remark); }
std::uint64_t Wire(const SHARE_INFO_2& r) {
  return 8 * kField + WireText(r.shi2_netname) + WireText(r.shi2_remark) + WireText(r.shi2_path) +
         WireText(r.shi2_passwd);
}
std::uint64_t Wire(const SHARE_INFO_502& r) {
  return 10 * kField + WireText(r.shi502_netname) + WireText(r.shi502_remark) + WireText(r.shi502_path) +
         WireText(r.shi502_passwd) + r.shi502_security_descriptor.size();
}

template <typename T, typename Make>
NET_API_STATUS PageShares(const std::vector<Share>& shares, Make make, LPBYTE* bufptr, DWORD prefmaxlen,
                          DWORD* entriesread, DWORD* totalentries, DWORD* resume) {
  std::vector<T> all;
  for (const Share& s : shares) all.push_back(make(s));
  return PageBy(std::move(all), [](const T& r) { return Wire(r); }, bufptr, prefmaxlen, entriesread, totalentries,
                resume);
}

// --- Checks ----------------------------------------------------------------------------------

// Levels that show paths and descriptors, and every change, are an administrator's.
bool AdminLevel(DWORD level) { return level == 2 || level == 502; }

bool ValidShareName(std::string_view name) {
  if (name.empty() || Utf8ToUtf16(name).size() > NNLEN) return false;
  for (unsigned char c : name)
    if (c < 0x20 || std::string_view("\"/\\[]:|<>+=;,?*").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

NET_API_STATUS Refused(DWORD parm, DWORD* parm_err, NET_API_STATUS status) {
  if (parm_err) *parm_err = parm;
  return status;
}

// The fields a change may carry, checked before anything is written.
NET_API_STATUS CheckRemark(const std::string& remark, DWORD* parm_err) {
  return Utf8ToUtf16(remark).size() > kMaxRemark ? Refused(SHARE_REMARK_PARMNUM, parm_err, ERROR_INVALID_PARAMETER)
                                                 : NERR_Success;
}
NET_API_STATUS CheckMaxUses(DWORD maxUses, DWORD* parm_err) {
  return maxUses == 0 ? Refused(SHARE_MAX_USES_PARMNUM, parm_err, ERROR_INVALID_PARAMETER) : NERR_Success;
}

// Whether a disk share's path is a folder of the computer. This computer's drives are looked at;
// another computer's drives are its own, which this one does not walk, so a full drive path is
// taken on trust there.
bool IsFolderOf(std::string_view server, const std::string& path) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  if (!machine::IsThisComputer(server)) return true;
  DWORD attributes = GetFileAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The machine keys of the computer `server` names: this one's, or a computer of the network's own.
NET_API_STATUS ConnectServer(std::string_view server, RegKey* hklm) {
  return static_cast<NET_API_STATUS>(RegConnectRegistry(server, HKEY_LOCAL_MACHINE, hklm->put()));
}

NET_API_STATUS ChangeAllowed(std::string_view server, RegKey* hklm) {
  if (NET_API_STATUS status = ConnectServer(server, hklm)) return status;
  return IsUserAnAdmin() ? NERR_Success : ERROR_ACCESS_DENIED;
}

}  // namespace

NET_API_STATUS NetShareEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                            DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
  RegKey hklm;
  if (NET_API_STATUS status = ConnectServer(servername, &hklm)) return status;
  if (!bufptr || !entriesread) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = 0;
  if (level != 0 && level != 1 && !AdminLevel(level)) return ERROR_INVALID_LEVEL;
  if (AdminLevel(level) && !IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  std::vector<Share> shares = ReadShares(hklm.get());
  switch (level) {
    case 0: return PageShares<SHARE_INFO_0>(shares, Info0, bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
    case 1: return PageShares<SHARE_INFO_1>(shares, Info1, bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
    case 2: return PageShares<SHARE_INFO_2>(shares, Info2, bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
    default:
      return PageShares<SHARE_INFO_502>(shares, Info502, bufptr, prefmaxlen, entriesread, totalentries,
                                        resume_handle);
  }
}

NET_API_STATUS NetShareGetInfo(std::string_view servername, std::string_view netname, DWORD level, LPBYTE* bufptr) {
  RegKey hklm;
  if (NET_API_STATUS status = ConnectServer(servername, &hklm)) return status;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 0 && level != 1 && level != 1005 && !AdminLevel(level)) return ERROR_INVALID_LEVEL;
  if (AdminLevel(level) && !IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  auto share = FindShare(hklm.get(), netname);
  if (!share) return NERR_NetNameNotFound;
  switch (level) {
    case 0: *bufptr = Hand(std::vector<SHARE_INFO_0>{Info0(*share)}); break;
    case 1: *bufptr = Hand(std::vector<SHARE_INFO_1>{Info1(*share)}); break;
    case 2: *bufptr = Hand(std::vector<SHARE_INFO_2>{Info2(*share)}); break;
    case 502: *bufptr = Hand(std::vector<SHARE_INFO_502>{Info502(*share)}); break;
    default: *bufptr = Hand(std::vector<SHARE_INFO_1005>{{share->cscFlags}}); break;
  }
  return NERR_Success;
}

NET_API_STATUS NetShareAdd(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err) {
  RegKey hklm;
  if (NET_API_STATUS refused = ChangeAllowed(servername, &hklm)) return refused;
  if (level != 2 && level != 502) return ERROR_INVALID_LEVEL;
  if (!buf) return ERROR_INVALID_PARAMETER;
  Share s;
  std::span<const BYTE> descriptor;
  if (level == 2) {
    const auto& in = *reinterpret_cast<const SHARE_INFO_2*>(buf);
    s = {in.shi2_netname, in.shi2_type, in.shi2_remark, in.shi2_permissions, in.shi2_max_uses, 0, in.shi2_path, {}};
  } else {
    const auto& in = *reinterpret_cast<const SHARE_INFO_502*>(buf);
    s = {in.shi502_netname, in.shi502_type, in.shi502_remark, in.shi502_permissions, in.shi502_max_uses, 0,
         in.shi502_path, {}};
    descriptor = in.shi502_security_descriptor;
  }
  if (!ValidShareName(s.name)) return Refused(SHARE_NETNAME_PARMNUM, parm_err, ERROR_INVALID_NAME);
  if ((s.type & ~(STYPE_SPECIAL | STYPE_TEMPORARY)) > STYPE_IPC)
    return Refused(SHARE_TYPE_PARMNUM, parm_err, ERROR_INVALID_PARAMETER);
  if (NET_API_STATUS bad = CheckRemark(s.remark, parm_err)) return bad;
  if (NET_API_STATUS bad = CheckMaxUses(s.maxUses, parm_err)) return bad;
  if ((s.type & 0xFF) == STYPE_DISKTREE && !IsFolderOf(servername, s.path))
    return Refused(SHARE_PATH_PARMNUM, parm_err, NERR_UnknownDevDir);
  if (!descriptor.empty()) {
    auto valid = ValidDescriptor(descriptor);
    if (!valid) return Refused(SHARE_FILE_SD_PARMNUM, parm_err, ERROR_INVALID_PARAMETER);
    s.descriptor = std::move(*valid);
  } else if (!ConvertStringSecurityDescriptorToSecurityDescriptor(kEveryoneRead, SDDL_REVISION_1, &s.descriptor)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (FindShare(hklm.get(), s.name)) return NERR_DuplicateShare;
  return WriteShare(hklm.get(), s);
}

NET_API_STATUS NetShareSetInfo(std::string_view servername, std::string_view netname, DWORD level, const BYTE* buf,
                               DWORD* parm_err) {
  RegKey hklm;
  if (NET_API_STATUS refused = ChangeAllowed(servername, &hklm)) return refused;
  if (!buf) return ERROR_INVALID_PARAMETER;
  auto found = FindShare(hklm.get(), netname);
  if (!found) return NERR_NetNameNotFound;
  Share s = *found;
  std::span<const BYTE> descriptor;
  switch (level) {
    case 1: s.remark = reinterpret_cast<const SHARE_INFO_1*>(buf)->shi1_remark; break;
    case 2: {
      const auto& in = *reinterpret_cast<const SHARE_INFO_2*>(buf);
      s.remark = in.shi2_remark;
      s.maxUses = in.shi2_max_uses;
      break;
    }
    case 502: {
      const auto& in = *reinterpret_cast<const SHARE_INFO_502*>(buf);
      s.remark = in.shi502_remark;
      s.maxUses = in.shi502_max_uses;
      descriptor = in.shi502_security_descriptor;
      break;
    }
    case 1004: s.remark = reinterpret_cast<const SHARE_INFO_1004*>(buf)->shi1004_remark; break;
    case 1006: s.maxUses = reinterpret_cast<const SHARE_INFO_1006*>(buf)->shi1006_max_uses; break;
    case 1501:
      descriptor = reinterpret_cast<const SHARE_INFO_1501*>(buf)->shi1501_security_descriptor;
      if (descriptor.empty()) return Refused(SHARE_FILE_SD_PARMNUM, parm_err, ERROR_INVALID_PARAMETER);
      break;
    default: return ERROR_INVALID_LEVEL;
  }
  if (NET_API_STATUS bad = CheckRemark(s.remark, parm_err)) return bad;
  if (NET_API_STATUS bad = CheckMaxUses(s.maxUses, parm_err)) return bad;
  if (!descriptor.empty()) {
    auto valid = ValidDescriptor(descriptor);
    if (!valid) return Refused(SHARE_FILE_SD_PARMNUM, parm_err, ERROR_INVALID_PARAMETER);
    s.descriptor = std::move(*valid);
  }
  return WriteShare(hklm.get(), s);
}

NET_API_STATUS NetShareDel(std::string_view servername, std::string_view netname, DWORD reserved) {
  RegKey hklm;
  if (NET_API_STATUS refused = ChangeAllowed(servername, &hklm)) return refused;
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  auto s = FindShare(hklm.get(), netname);
  if (!s) return NERR_NetNameNotFound;
  for (const char* path : {kShares, kSecurity}) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(hklm.get(), path, 0, KEY_SET_VALUE, &key) != 0) continue;
    LONG status = RegDeleteValue(key, s->name);
    RegCloseKey(key);
    if (status != 0 && status != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return static_cast<DWORD>(status);
  }
  return NERR_Success;
}

NET_API_STATUS NetShareCheck(std::string_view servername, std::string_view device, DWORD* type) {
  RegKey hklm;
  if (NET_API_STATUS status = ConnectServer(servername, &hklm)) return status;
  if (!type) return ERROR_INVALID_PARAMETER;
  // A device is a drive ("C:", "C:\"): it is shared when a disk share lies on it.
  std::string_view drive = device.substr(0, 2);
  if (device.size() < 2 || drive[1] != ':' || (device.size() > 2 && device.substr(2) != "\\"))
    return NERR_DeviceNotShared;
  for (const Share& s : ReadShares(hklm.get()))
    if ((s.type & 0xFF) == STYPE_DISKTREE && s.path.size() >= 2 && NamesEqual(s.path.substr(0, 2), drive)) {
      *type = s.type;
      return NERR_Success;
    }
  return NERR_DeviceNotShared;
}

namespace {

// A share as the object-security calls name it: "share" on this computer, or "\\server\share".
void SplitShareName(std::string_view name, std::string_view* server, std::string_view* share) {
  *server = {};
  *share = name;
  if (name.size() < 2 || name[0] != '\\' || name[1] != '\\') return;
  std::size_t const slash = name.find('\\', 2);
  *server = name.substr(0, slash);
  *share = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
}

// The share's whole descriptor: what it keeps, or the Everyone-read one a share without its own
// is shown with. Reading needs what level 502 needs (an elevated administrator).
DWORD WholeShareSecurity(std::string_view server, std::string_view share, SecurityDescriptor* sd) {
  LPBYTE buffer = nullptr;
  if (NET_API_STATUS status = NetShareGetInfo(server, share, 502, &buffer)) return status;
  std::vector<BYTE> bytes = reinterpret_cast<SHARE_INFO_502*>(buffer)->shi502_security_descriptor;
  NetApiBufferFree(buffer);
  if (bytes.empty() && !ConvertStringSecurityDescriptorToSecurityDescriptor(kEveryoneRead, SDDL_REVISION_1, &bytes))
    return GetLastError();
  return secbytes::ReadSelfRelative(bytes, sd) == secbytes::Fault::None ? ERROR_SUCCESS : ERROR_INVALID_SECURITY_DESCR;
}

DWORD ShareSecurityByName(std::string_view name, SECURITY_INFORMATION information, std::vector<BYTE>* descriptor) {
  std::string_view server, share;
  SplitShareName(name, &server, &share);
  SecurityDescriptor whole;
  if (DWORD e = WholeShareSecurity(server, share, &whole)) return e;
  SecurityDescriptor parts;
  secbytes::CopyDescriptorParts(whole, information, &parts);
  *descriptor = secbytes::WriteSelfRelative(parts);
  return ERROR_SUCCESS;
}

// The named parts replace the share's, the rest stays: a new owner keeps the access list.
DWORD SetShareSecurityByName(std::string_view name, SECURITY_INFORMATION information, std::span<const BYTE> descriptor) {
  std::string_view server, share;
  SplitShareName(name, &server, &share);
  SecurityDescriptor given;
  if (secbytes::ReadSelfRelative(descriptor, &given) != secbytes::Fault::None) return ERROR_INVALID_SECURITY_DESCR;
  SecurityDescriptor whole;
  if (DWORD e = WholeShareSecurity(server, share, &whole)) return e;
  secbytes::CopyDescriptorParts(given, information, &whole);
  SHARE_INFO_1501 info;
  info.shi1501_security_descriptor = secbytes::WriteSelfRelative(whole);
  return NetShareSetInfo(server, share, 1501, reinterpret_cast<const BYTE*>(&info), nullptr);
}

}  // namespace

ZELVO_REGISTRATION(zelvo_registration_shares_security) {
  RegisterObjectSecurity(SE_LMSHARE, {&ShareSecurityByName, &SetShareSecurityByName});
  return true;
}

}  // namespace win
