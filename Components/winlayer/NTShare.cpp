#include "Components/winlayer/NTShare.h"

#include "Components/winlayer/LanManApi.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NetAdapter.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/mpr/Mpr.h"
#include "Platform/security/bytes/DescriptorBytes.h"

namespace winlayer {

using lmapi::Call;
using lmapi::TNetBuffer;

namespace {

constexpr win::DWORD kMaxName = 255;  // what the system's name buffers hold
constexpr win::DWORD kPreferred = 16384;

// A name longer than the system's buffers is refused whole, never cut to another name.
const std::string& Checked(const std::string& name) {
  if (win::Utf8ToUtf16(name).size() > kMaxName)
    RaiseException(GetLastErrorString(win::ERROR_FILENAME_EXCED_RANGE), win::ERROR_FILENAME_EXCED_RANGE);
  return name;
}

const char* const kShareTypeNames[] = {"", "stDisk", "stPrint", "stDevice", "stIPC", ""};
const char* const kAccessTypeNames[] = {"actRead", "actWrite", "actCreate",    "actExec", "actDelete",
                                        "actAtrib", "actPerm", "actFindFirst", "actGroup"};

int Signed(win::DWORD v) { return static_cast<int>(v); }
double Days(win::DWORD seconds) { return seconds / 86400.0; }

TShareType ResourceType(win::DWORD type) {
  return type == win::RESOURCETYPE_DISK ? stDisk : type == win::RESOURCETYPE_PRINT ? stPrint : stUnknown;
}

}  // namespace

// --- Conversions ---------------------------------------------------------------------------------

TShareType DWORDToShareType(win::DWORD type) {
  switch (type) {
    case win::STYPE_DISKTREE: return stDisk;
    case win::STYPE_PRINTQ: return stPrint;
    case win::STYPE_DEVICE: return stDevice;
    case win::STYPE_IPC: return stIPC;
    case win::STYPE_SPECIAL: return stSpecial;
    default: return stUnknown;
  }
}

win::DWORD ShareTypeToDWORD(TShareType type) {
  switch (type) {
    case stPrint: return win::STYPE_PRINTQ;
    case stDevice: return win::STYPE_DEVICE;
    case stIPC: return win::STYPE_IPC;
    case stSpecial: return win::STYPE_SPECIAL;
    default: return win::STYPE_DISKTREE;
  }
}

std::string ShareTypeToStr(TShareType type) { return kShareTypeNames[type]; }

TShareType StringToShareType(const std::string& text) {
  std::string_view t = win::Trim(text);
  for (TShareType type : {stDisk, stPrint, stDevice, stIPC})
    if (win::NamesEqual(t, kShareTypeNames[type])) return type;
  return stUnknown;
}

std::string AccessTypesToStr(TAccessTypes set) {
  std::string out;
  for (int i = actRead; i <= actGroup; ++i) {
    if (!(set & (1u << i))) continue;
    if (!out.empty()) out += ",";
    out += kAccessTypeNames[i];
  }
  return out;
}

std::string SessionFlagToStr(TSessionFlag flag) {
  switch (flag) {
    case sessNone: return "sessNone";
    case sessGuest: return "sessGuest";
    case sessNoEncryption: return "sessNoEncryption";
    default: return "sessUnknown";
  }
}

TAccessTypes PermissionsToAccessTypes(win::DWORD permissions) {
  TAccessTypes set = permissions & 0xFF;
  if (permissions & 0x8000) set |= 1u << actGroup;
  return set;
}

TSessionFlag UserFlagsToSessionFlag(win::DWORD flags) {
  switch (flags) {
    case 0: return sessNone;
    case win::SESS_GUEST: return sessGuest;
    case win::SESS_NOENCRYPTION: return sessNoEncryption;
    default: return sessUnknown;
  }
}

// --- Items ---------------------------------------------------------------------------------------

TNTShareItem::TNTShareItem(TAbstractShareList* owner, int index) : TDesignItem(owner), index_(index) {}

TNTShare* TNTShareItem::GetGrandOwner() const { return static_cast<TAbstractShareList*>(owner_)->Share(); }

std::string TNTShareItem::GetNamePath() const {
  auto* list = static_cast<TAbstractShareList*>(owner_);
  const char* property = dynamic_cast<TSessionList*>(list)  ? "Sessions"
                         : dynamic_cast<TUsageList*>(list) ? "Usages"
                                                           : "Connections";
  return GetGrandOwner()->Name + "." + property + "[" + std::to_string(index_) + "]";
}

std::string TResourceItem::GetNamePath() const {
  return GetGrandOwner()->Name + ".Resources[" + std::to_string(index_) + "]";
}

void TResourceItem::SetShareComment(const std::string& value) {
  TNTShare* share = GetGrandOwner();
  share->ChangeShareComment(share->GetMachineName(), ShareName, value);
  comment_ = value;
}

void TResourceItem::SetMaxUsers(int value) {
  TNTShare* share = GetGrandOwner();
  share->ChangeShareMaxUsers(share->GetMachineName(), ShareName, value);
  maxUsers_ = value;
}

// --- Lists ---------------------------------------------------------------------------------------

void TSessionList::Refresh() { share_->Sessions(); }
void TUsageList::Refresh() { share_->Usages(); }
void TResourceList::Refresh() { share_->Resources(); }
void TConnectionList::Refresh() { share_->Connections(); }

void TSessionList::Delete(int index) {
  TSession* item = Items(index);
  win::DWORD status = Call<lmapi::PNetSessionDel>("NetSessionDel", Checked(share_->GetMachineName()),
                                                  Checked("\\\\" + item->ClientName), Checked(item->UserName));
  if (status != 0) CreateNetApiException(status);
  TDesignList::Delete(index);
}

void TUsageList::Delete(int index) {
  win::DWORD status = Call<lmapi::PNetFileClose>("NetFileClose", Checked(share_->GetMachineName()),
                                                 Items(index)->ResourceId);
  if (status != 0) CreateNetApiException(status);
  TDesignList::Delete(index);
}

void TResourceList::Add(const std::string& shareName, const std::string& path, TShareType shareType) {
  win::SHARE_INFO_2 info;
  info.shi2_netname = Checked(shareName);
  info.shi2_type = ShareTypeToDWORD(shareType);
  info.shi2_max_uses = win::SHI_USES_UNLIMITED;
  info.shi2_path = Checked(path);
  win::DWORD parm = 0;
  win::DWORD status = Call<lmapi::PNetShareAdd>("NetShareAdd", Checked(share_->GetMachineName()), win::DWORD{2},
                                                reinterpret_cast<const win::BYTE*>(&info), &parm);
  if (status != 0) CreateNetApiException(status);
}

void TResourceList::Delete(int index) {
  win::DWORD status = Call<lmapi::PNetShareDel>("NetShareDel", Checked(share_->GetMachineName()),
                                                Checked(Items(index)->ShareName), win::DWORD{0});
  if (status != 0) CreateNetApiException(status);
  TDesignList::Delete(index);
}

void TConnectionList::Add(const std::string& localName, const std::string& remoteName, TShareType shareType) {
  AddEx(localName, remoteName, shareType, "", "");
}

void TConnectionList::AddEx(const std::string& localName, const std::string& remoteName, TShareType shareType,
                            const std::string& userName, const std::string& password) {
  net::NETRESOURCE resource;
  resource.lpLocalName = Checked(localName);
  resource.lpRemoteName = Checked(remoteName);
  resource.dwType = shareType == stDisk    ? win::RESOURCETYPE_DISK
                    : shareType == stPrint ? win::RESOURCETYPE_PRINT
                                           : win::RESOURCETYPE_ANY;
  CreateWNetException(net::WNetAddConnection2(resource, password, Checked(userName), win::CONNECT_UPDATE_PROFILE));
}

void TConnectionList::Delete(int index) {
  TConnection* item = Items(index);
  // A connection without a local name (to a UNC name) is known by its remote name.
  const std::string& name = item->LocalName.empty() ? item->RemoteName : item->LocalName;
  CreateWNetException(net::WNetCancelConnection2(Checked(name), win::CONNECT_UPDATE_PROFILE, true));
  TDesignList::Delete(index);
}

// --- The component -------------------------------------------------------------------------------

TNTShare::TNTShare(TComponent* owner)
    : TNTAbstractSecurity(owner),
      usages_(std::make_unique<TUsageList>(this)),
      sessions_(std::make_unique<TSessionList>(this)),
      resources_(std::make_unique<TResourceList>(this)),
      connections_(std::make_unique<TConnectionList>(this)) {}

TNTShare::~TNTShare() = default;

void TNTShare::SetMachineName(const std::string& value) {
  if (value == GetMachineName()) return;
  TNTAbstractSecurity::SetMachineName(value);
  shareName_.clear();
  objectName_.clear();
}

void TNTShare::SetShareName(const std::string& value) {
  shareName_ = Checked(value);
  objectName_ = CreateObjectName(GetMachineName(), value);
}

void TNTShare::GetAccessibleValues() {
  shareType_ = stUnknown;
  comment_.clear();
  if (shareName_.empty()) return;
  TNetBuffer buf;
  win::DWORD status = Call<lmapi::PNetGetInfo>("NetShareGetInfo", Checked(GetMachineName()), shareName_,
                                               win::DWORD{1}, buf.Out());
  if (status != 0) CreateNetApiException(status);
  const auto* info = buf.As<win::SHARE_INFO_1>();
  shareType_ = DWORDToShareType(info->shi1_type);
  comment_ = info->shi1_remark;
}

void TNTShare::GetOtherValues() {
  maxUsers_ = 0;
  currentUsers_ = 0;
  path_.clear();
  if (shareName_.empty()) return;
  TNetBuffer buf;
  win::DWORD status = Call<lmapi::PNetGetInfo>("NetShareGetInfo", Checked(GetMachineName()), shareName_,
                                               win::DWORD{502}, buf.Out());
  if (status != 0) {
    NetApiFailure(status);
    return;
  }
  const auto* info = buf.As<win::SHARE_INFO_502>();
  maxUsers_ = Signed(info->shi502_max_uses);
  currentUsers_ = Signed(info->shi502_current_uses);
  path_ = info->shi502_path;
}

TShareType TNTShare::ShareType() {
  GetAccessibleValues();
  return shareType_;
}

std::string TNTShare::ShareComment() {
  GetAccessibleValues();
  return comment_;
}

void TNTShare::SetShareComment(const std::string& value) { ChangeShareComment(GetMachineName(), shareName_, value); }

int TNTShare::MaxUsers() {
  GetOtherValues();
  return maxUsers_;
}

void TNTShare::SetMaxUsers(int value) { ChangeShareMaxUsers(GetMachineName(), shareName_, value); }

int TNTShare::CurrentUsers() {
  GetOtherValues();
  return currentUsers_;
}

std::string TNTShare::Path() {
  GetOtherValues();
  return path_;
}

void TNTShare::ChangeShareComment(const std::string& machine, const std::string& share, const std::string& comment) {
  win::SHARE_INFO_1004 info{comment};
  win::DWORD parm = 0;
  win::DWORD status = Call<lmapi::PNetShareSetInfo>("NetShareSetInfo", Checked(machine), Checked(share),
                                                    win::DWORD{1004}, reinterpret_cast<const win::BYTE*>(&info), &parm);
  if (status != 0) CreateNetApiException(status);
}

void TNTShare::ChangeShareMaxUsers(const std::string& machine, const std::string& share, int maxUsers) {
  win::SHARE_INFO_1006 info{static_cast<win::DWORD>(maxUsers)};
  win::DWORD parm = 0;
  win::DWORD status = Call<lmapi::PNetShareSetInfo>("NetShareSetInfo", Checked(machine), Checked(share),
                                                    win::DWORD{1006}, reinterpret_cast<const win::BYTE*>(&info), &parm);
  if (status != 0) CreateNetApiException(status);
}

bool TNTShare::IfDeviceShared(const std::string& device, TShareType& shareType) {
  win::DWORD type = 0;
  win::DWORD status = Call<lmapi::PNetShareCheck>("NetShareCheck", Checked(GetMachineName()), Checked(device), &type);
  if (status == win::NERR_DeviceNotShared) return false;
  if (status != 0) CreateNetApiException(status);
  shareType = DWORDToShareType(type);
  return true;
}

bool TNTShare::GetResourceListOfLevel(const std::string& server, win::DWORD level) {
  resources_->Clear();
  win::DWORD preferred = 512, resume = 0;
  for (int guard = 0; guard < 64; ++guard) {
    TNetBuffer buf;
    win::DWORD read = 0, total = 0;
    win::DWORD status =
        Call<lmapi::PNetEnum>("NetShareEnum", Checked(server), level, buf.Out(), preferred, &read, &total, &resume);
    if (status == win::ERROR_INSUFFICIENT_BUFFER || status == win::ERROR_MORE_DATA) {
      // The whole list is read again in one larger buffer; this answer's entries are not used.
      resume = 0;
      preferred *= 2;
      continue;
    }
    if (status != 0) {
      NetApiFailure(status);
      return false;
    }
    for (win::DWORD i = 0; i < read; ++i) {
      auto item = std::make_unique<TResourceItem>(resources_.get(), static_cast<int>(i));
      if (level == 0) {
        item->ShareName = buf.As<win::SHARE_INFO_0>()[i].shi0_netname;
      } else if (level == 1) {
        const auto& r = buf.As<win::SHARE_INFO_1>()[i];
        item->ShareName = r.shi1_netname;
        item->ShareType = DWORDToShareType(r.shi1_type);
        item->comment_ = r.shi1_remark;
      } else {
        const auto& r = buf.As<win::SHARE_INFO_2>()[i];
        item->ShareName = r.shi2_netname;
        item->ShareType = DWORDToShareType(r.shi2_type);
        item->comment_ = r.shi2_remark;
        item->maxUsers_ = Signed(r.shi2_max_uses);
        item->CurrentUsers = Signed(r.shi2_current_uses);
        item->Path = r.shi2_path;
      }
      resources_->AddItem(std::move(item));
    }
    if (read == 0 || resources_->Count() >= static_cast<int>(total)) break;
  }
  return resources_->Count() > 0;
}

TResourceList* TNTShare::Resources() {
  bool filled = false;
  try {
    filled = GetResourceListOfLevel(GetMachineName(), 2);
  } catch (const ENTException&) {
    // Callers without an administrator's rights on the server still get the names and types.
  }
  if (!filled) GetResourceListOfLevel(GetMachineName(), 1);
  return resources_.get();
}

void TNTShare::GetSessionInfo(win::DWORD level) {
  sessions_->Clear();
  win::DWORD resume = 0;
  for (int guard = 0; guard < 65536; ++guard) {
    TNetBuffer buf;
    win::DWORD read = 0, total = 0;
    win::DWORD status = Call<lmapi::PNetSessionEnum>("NetSessionEnum", Checked(GetMachineName()), std::string_view(),
                                                     std::string_view(), level, buf.Out(), kPreferred, &read, &total,
                                                     &resume);
    if (status == win::ERROR_HANDLE_EOF) break;
    if (status != 0 && status != win::ERROR_MORE_DATA) {
      NetApiFailure(status);
      break;
    }
    for (win::DWORD i = 0; i < read; ++i) {
      auto item = std::make_unique<TSession>(sessions_.get(), static_cast<int>(i));
      if (level == 10) {
        const auto& r = buf.As<win::SESSION_INFO_10>()[i];
        item->ClientName = r.sesi10_cname;
        item->UserName = r.sesi10_username;
        item->OpenResourses = -1;
        item->SessionTime = Days(r.sesi10_time);
        item->IdleTime = Days(r.sesi10_idle_time);
      } else {
        const auto& r = buf.As<win::SESSION_INFO_502>()[i];
        item->ClientName = r.sesi502_cname;
        item->UserName = r.sesi502_username;
        item->OpenResourses = Signed(r.sesi502_num_opens);
        item->SessionTime = Days(r.sesi502_time);
        item->IdleTime = Days(r.sesi502_idle_time);
        item->UserFlags = UserFlagsToSessionFlag(r.sesi502_user_flags);
        item->ClientType = r.sesi502_cltype_name;
        item->transport = r.sesi502_transport;
      }
      // Client names come as "\\name"; the item keeps the bare name, as deleting puts them back.
      while (!item->ClientName.empty() && item->ClientName.front() == '\\') item->ClientName.erase(0, 1);
      sessions_->AddItem(std::move(item));
    }
    // Only "more data" means more to come: a whole answer is not asked for again.
    if (status != win::ERROR_MORE_DATA || read == 0) break;
  }
}

TSessionList* TNTShare::Sessions() {
  try {
    GetSessionInfo(502);
  } catch (const ENTException&) {
    GetSessionInfo(10);
  }
  return sessions_.get();
}

TUsageList* TNTShare::Usages() {
  usages_->Clear();
  std::string base = Path();
  win::DWORD resume = 0;
  for (int guard = 0; guard < 65536; ++guard) {
    TNetBuffer buf;
    win::DWORD read = 0, total = 0;
    win::DWORD status = Call<lmapi::PNetFileEnum>("NetFileEnum", Checked(GetMachineName()), Checked(base),
                                                  std::string_view(), win::DWORD{3}, buf.Out(), kPreferred, &read,
                                                  &total, &resume);
    if (status == win::ERROR_HANDLE_EOF) break;
    if (status != 0 && status != win::ERROR_MORE_DATA) {
      NetApiFailure(status);
      break;
    }
    for (win::DWORD i = 0; i < read; ++i) {
      const auto& r = buf.As<win::FILE_INFO_3>()[i];
      auto item = std::make_unique<TUsage>(usages_.get(), static_cast<int>(i));
      item->ResourceId = r.fi3_id;
      item->Permissions = PermissionsToAccessTypes(r.fi3_permissions);
      item->NumLocks = r.fi3_num_locks;
      item->PathName = r.fi3_pathname;
      item->UserName = r.fi3_username;
      usages_->AddItem(std::move(item));
    }
    if (status != win::ERROR_MORE_DATA || read == 0) break;
  }
  return usages_.get();
}

TConnectionList* TNTShare::Connections() {
  connections_->Clear();
  win::HANDLE handle = nullptr;
  CreateWNetException(net::WNetOpenEnum(win::RESOURCE_CONNECTED, win::RESOURCETYPE_ANY, 0, nullptr, &handle));
  try {
    for (int guard = 0; guard < 65536; ++guard) {
      win::DWORD count = 0xFFFFFFFFu, size = kPreferred;
      std::vector<net::NETRESOURCE> page;
      win::DWORD result = net::WNetEnumResource(handle, &count, &page, &size);
      if (result == win::ERROR_NO_MORE_ITEMS) break;
      if (result != 0 && result != win::ERROR_MORE_DATA) CreateWNetException(result);
      for (std::size_t i = 0; i < page.size(); ++i) {
        const net::NETRESOURCE& r = page[i];
        auto item = std::make_unique<TConnection>(connections_.get(), static_cast<int>(i));
        item->LocalName = r.lpLocalName;
        item->RemoteName = r.lpRemoteName;
        item->Comment = r.lpComment;
        item->Provider = r.lpProvider;
        item->ConnectionType = ResourceType(r.dwType);
        std::string user;
        if (net::WNetGetUser(r.lpLocalName.empty() ? r.lpRemoteName : r.lpLocalName, &user) == 0)
          item->UserName = user;
        connections_->AddItem(std::move(item));
      }
    }
  } catch (...) {
    net::WNetCloseEnum(handle);
    throw;
  }
  CreateWNetException(net::WNetCloseEnum(handle));
  return connections_.get();
}

// --- The share's descriptor ----------------------------------------------------------------------

void TNTShare::GetObjectSecurityDescriptor95(win::DWORD) {
  ClearAllocatedMemory();
  if (shareName_.empty()) return;
  TNetBuffer buf;
  win::DWORD status = Call<lmapi::PNetGetInfo>("NetShareGetInfo", Checked(GetMachineName()), shareName_,
                                               win::DWORD{502}, buf.Out());
  if (status != 0) CreateNetApiException(status);
  const auto& sd = buf.As<win::SHARE_INFO_502>()->shi502_security_descriptor;
  // A share without a descriptor lets everyone in: that is shown, and written only with an edit.
  if (sd.empty()) {
    InitializeEveryOneSD();
    return;
  }
  AdoptSelfRelative(sd);
  MakeRelativeSD();
}

void TNTShare::SetObjectSecurityDescriptor95(win::DWORD si) {
  // The share keeps one whole descriptor: the parts this change names go into the one it has,
  // so a new owner keeps the access list and an edited access list keeps the owner.
  TNetBuffer buf;
  win::DWORD status = Call<lmapi::PNetGetInfo>("NetShareGetInfo", Checked(GetMachineName()), shareName_,
                                               win::DWORD{502}, buf.Out());
  if (status != 0) CreateNetApiException(status);
  win::SecurityDescriptor current, change;
  const auto& stored = buf.As<win::SHARE_INFO_502>()->shi502_security_descriptor;
  if (!stored.empty() && win::secbytes::ReadSelfRelative(stored, &current) != win::secbytes::Fault::None)
    RaiseException(GetLastErrorString(win::ERROR_INVALID_SECURITY_DESCR), win::ERROR_INVALID_SECURITY_DESCR);
  if (win::secbytes::ReadSelfRelative(selfRelative_, &change) != win::secbytes::Fault::None)
    RaiseException(GetLastErrorString(win::ERROR_INVALID_SECURITY_DESCR), win::ERROR_INVALID_SECURITY_DESCR);
  win::secbytes::CopyDescriptorParts(change, si, &current);
  win::SHARE_INFO_1501 info{0, win::secbytes::WriteSelfRelative(current)};
  win::DWORD parm = 0;
  status = Call<lmapi::PNetShareSetInfo>("NetShareSetInfo", Checked(GetMachineName()), shareName_, win::DWORD{1501},
                                         reinterpret_cast<const win::BYTE*>(&info), &parm);
  if (status != 0) CreateNetApiException(status);
}

}  // namespace winlayer
