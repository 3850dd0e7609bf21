#include "Components/winlayer/NTServiceMan.h"

#include <stdexcept>

#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/ServiceApi.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Token.h"

namespace winlayer {

namespace {

using namespace svcapi;

const char* const kManagerActive = "Can not change parameter when CONTROL SERVICE MANAGER is active";
const char* const kServiceActive = "Can not change parameter when SERVICE is active";
constexpr win::DWORD kBufferSize = 8192;
constexpr std::size_t kMaxStartArguments = 8193;

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

void WipeString(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

std::unique_ptr<TServiceStatusClass> StatusEntry(const win::ENUM_SERVICE_STATUS& e) {
  auto entry = std::make_unique<TServiceStatusClass>();
  entry->ServiceName = e.lpServiceName;
  entry->DisplayName = e.lpDisplayName;
  entry->ServiceType = DWORDToServiceType(e.ServiceStatus.dwServiceType);
  entry->CurrentState = DWORDToCurrentState(e.ServiceStatus.dwCurrentState);
  entry->ControlsAccepted = DWORDToControlsAccepted(e.ServiceStatus.dwControlsAccepted);
  entry->Win32ExitCode = e.ServiceStatus.dwWin32ExitCode;
  entry->ServiceSpecificExitCode = e.ServiceStatus.dwServiceSpecificExitCode;
  entry->CheckPoint = e.ServiceStatus.dwCheckPoint;
  entry->WaitHint = e.ServiceStatus.dwWaitHint;
  return entry;
}

win::DWORD StateBits(TServiceStates states) {
  return ((states & Bit(STATE_ACTIVE)) ? win::SERVICE_ACTIVE : 0u) |
         ((states & Bit(STATE_INACTIVE)) ? win::SERVICE_INACTIVE : 0u);
}

}  // namespace

// --- Conversions -------------------------------------------------------------------------------

win::DWORD StartTypeToDWORD(TStartType v) { return static_cast<win::DWORD>(v); }
TStartType DWORDToStartType(win::DWORD v) { return v <= 4 ? static_cast<TStartType>(v) : DISABLED; }
win::DWORD ErrorTypeToDWORD(TErrorType v) { return static_cast<win::DWORD>(v); }
TErrorType DWORDToErrorType(win::DWORD v) {
  return v == 0 ? ERROR_IGNORE : v == 2 ? ERROR_SEVERE : v == 3 ? ERROR_CRITICAL : ERROR_NORMAL;
}

win::DWORD ServiceTypeToDWORD(TServiceTypes v) {
  win::DWORD out = 0;
  for (unsigned i = 0; i < 6; ++i)
    if (v & Bit(i)) out |= 1u << i;
  if (v & Bit(INTERACTIVE_PROCESS)) out |= win::SERVICE_INTERACTIVE_PROCESS;
  return out;
}

TServiceTypes DWORDToServiceType(win::DWORD v) {
  TServiceTypes out = 0;
  for (unsigned i = 0; i < 6; ++i)
    if (v & (1u << i)) out |= Bit(i);
  if (v & win::SERVICE_INTERACTIVE_PROCESS) out |= Bit(INTERACTIVE_PROCESS);
  return out;
}

win::DWORD CurrentStateToDWORD(TCurrentState v) { return static_cast<win::DWORD>(v) + 1; }
TCurrentState DWORDToCurrentState(win::DWORD v) {
  return v >= 2 && v <= 7 ? static_cast<TCurrentState>(v - 1) : STOPPED;
}
win::DWORD ControlCodeToDWORD(TControlCode v) { return static_cast<win::DWORD>(v) + 1; }
TControlCode DWORDToControlCode(win::DWORD v) {
  return v >= 1 && v <= 5 ? static_cast<TControlCode>(v - 1) : CONTROL_STOP;
}
win::DWORD ControlsAcceptedToDWORD(TControlAcceptedSet v) { return v & 0x7u; }
TControlAcceptedSet DWORDToControlsAccepted(win::DWORD v) { return v & 0x7u; }
TServiceStates DWORDToServiceStates(win::DWORD v) { return v & 0x3u; }
TEnumSevices DWORDToEnumServices(win::DWORD v) {
  TEnumSevices out = 0;
  if ((v & 0x0Bu) == 0x0Bu) out |= Bit(DRIVER);
  if ((v & 0x30u) == 0x30u) out |= Bit(PROCESS);
  return out;
}

std::string ServiceAccessToString(win::DWORD access) {
  switch (access) {
    case 0x1: return "SERVICE_QUERY_CONFIG";
    case 0x2: return "SERVICE_CHANGE_CONFIG";
    case 0x4: return "SERVICE_QUERY_STATUS";
    case 0x8: return "SERVICE_ENUMERATE_DEPENDENTS";
    case 0x10: return "SERVICE_START";
    case 0x20: return "SERVICE_STOP";
    case 0x40: return "SERVICE_PAUSE_CONTINUE";
    case 0x80: return "SERVICE_INTERROGATE";
    case 0x100: return "SERVICE_USER_DEFINED_CONTROL";
    default: return {};
  }
}

std::string ManagerAccessToString(win::DWORD access) {
  switch (access) {
    case 0x1: return "SC_MANAGER_CONNECT";
    case 0x2: return "SC_MANAGER_CREATE_SERVICE";
    case 0x4: return "SC_MANAGER_ENUMERATE_SERVICE";
    case 0x8: return "SC_MANAGER_LOCK";
    case 0x10: return "SC_MANAGER_QUERY_LOCK_STATUS";
    case 0x20: return "SC_MANAGER_MODIFY_BOOT_CONFIG";
    default: return {};
  }
}

// --- TEnumList ---------------------------------------------------------------------------------

TServiceStatusClass* TEnumList::Items(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<std::size_t>(index)].get();
}

void TEnumList::SetItem(int index, std::unique_ptr<TServiceStatusClass> entry) {
  Items(index);
  items_[static_cast<std::size_t>(index)] = std::move(entry);
}

TServiceStatusClass* TEnumList::Add() {
  items_.push_back(std::make_unique<TServiceStatusClass>());
  return items_.back().get();
}

void TEnumList::Delete(int index) {
  Items(index);
  items_.erase(items_.begin() + index);
}

int TEnumList::IndexOf(const std::string& name) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (win::NamesEqual(items_[i]->ServiceName, name)) return static_cast<int>(i);
  return -1;
}

const std::vector<std::string>& TEnumList::GetLines() {
  lines_.clear();
  for (auto& e : items_) lines_.push_back(e->DisplayName);
  return lines_;
}

// --- Failure options ---------------------------------------------------------------------------

std::string FailureActionTypeToString(win::DWORD value) {
  switch (value) {
    case 0: return "SC_ACTION_NONE";
    case 1: return "SC_ACTION_RESTART";
    case 2: return "SC_ACTION_REBOOT";
    case 3: return "SC_ACTION_RUN_COMMAND";
    default: return {};
  }
}

win::DWORD StringToFailureActionType(const std::string& text) {
  std::string upper = win::UpcaseName(text);
  for (win::DWORD v = 0; v < 4; ++v)
    if (FailureActionTypeToString(v) == upper) return v;
  return StrToDWORD(text);
}

win::DWORD StrToDWORD(const std::string& text) {
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used, 10);
  } catch (...) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<win::DWORD>(value);
}

void GetFailureActionTypes(std::vector<std::pair<std::string, win::DWORD>>& list) {
  for (win::DWORD v = 0; v < 4; ++v) list.emplace_back(FailureActionTypeToString(v), v);
}

void TNTFailureActionItem::SetActionType(win::DWORD v) {
  if (v == actionType_) return;
  actionType_ = v;
  static_cast<TNTFailureActionList*>(owner_)->Save();
}

void TNTFailureActionItem::SetDelay(win::DWORD v) {
  if (v == delay_) return;
  delay_ = v;
  static_cast<TNTFailureActionList*>(owner_)->Save();
}

TNTFailureActionItem* TNTFailureActionList::Add(win::DWORD actionType, win::DWORD delay) {
  auto item = std::make_unique<TNTFailureActionItem>(this);
  item->actionType_ = actionType;
  item->delay_ = delay;
  TNTFailureActionItem* raw = item.get();
  AddItem(std::move(item));
  Save();
  return raw;
}

void TNTFailureActionList::Delete(int index) {
  TDesignList::Delete(index);
  Save();
}

void TNTFailureActionList::Clear() {
  TDesignList::Clear();
  Save();
}

void TNTFailureActionList::Refresh() { options_->GetOwner()->ReadFailureOptions(); }
void TNTFailureActionList::Save() { options_->Save(); }

TFailureOptions::TFailureOptions(TNTServiceManager* owner)
    : owner_(owner), actions_(std::make_unique<TNTFailureActionList>(this)) {}

void TFailureOptions::Save() {
  if (owner_->ActiveService() && !reading_) owner_->ChangeServiceFailureActions();
}

void TFailureOptions::SetResetPeriod(win::DWORD v) {
  if (v == resetPeriod_) return;
  resetPeriod_ = v;
  Save();
}

void TFailureOptions::SetCommandLine(const std::string& v) {
  if (v == commandLine_) return;
  commandLine_ = v;
  Save();
}

std::vector<std::string> TFailureOptions::RebootMessage() const {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < rebootText_.size()) {
    std::size_t end = rebootText_.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(rebootText_.substr(pos));
      break;
    }
    lines.push_back(rebootText_.substr(pos, end - pos));
    pos = end + ((rebootText_[end] == '\r' && end + 1 < rebootText_.size() && rebootText_[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

void TFailureOptions::SetRebootMessage(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  if (text == rebootText_) return;
  rebootText_ = text;
  Save();
}

// --- The component -----------------------------------------------------------------------------

TNTServiceManager::TNTServiceManager(TComponent* owner)
    : TNTAbstractSecurity(owner), failureOptions_(std::make_unique<TFailureOptions>(this)) {}

TNTServiceManager::~TNTServiceManager() {
  try {
    if (dbLocked_) SetDBLocked(false);
    if (activeService_) CloseService();
    if (activeManager_) CloseManager();
  } catch (...) {
  }
  WipeString(password_);
}

void TNTServiceManager::ClearReadFlags() { configRead_ = descriptionRead_ = failureRead_ = false; }

void TNTServiceManager::OpenManager() {
  win::SC_HANDLE h = Call<POpenSCManager>("OpenSCManager", machineName_, databaseName_, managerAccess_);
  if (!h) RaiseLastFailure();
  manager_ = h;
  activeManager_ = true;
}

void TNTServiceManager::CloseManager() {
  if (!Call<PCloseServiceHandle>("CloseServiceHandle", manager_)) RaiseLastFailure();
  manager_ = nullptr;
  activeManager_ = false;
}

void TNTServiceManager::OpenService() {
  if (serviceName_.empty()) RaiseException("Service name is empty.", 0);
  win::SC_HANDLE h = Call<POpenService>("OpenService", manager_, serviceName_, serviceAccess_);
  if (!h) RaiseLastFailure();
  service_ = h;
  activeService_ = true;
}

void TNTServiceManager::CloseService() {
  if (!Call<PCloseServiceHandle>("CloseServiceHandle", service_)) RaiseLastFailure();
  service_ = nullptr;
  activeService_ = false;
}

void TNTServiceManager::SetActiveManager(bool value) {
  if (value == activeManager_) return;
  if (Loading()) {
    activeManager_ = value;
    return;
  }
  if (value)
    OpenManager();
  else
    CloseManager();
}

void TNTServiceManager::SetActiveService(bool value) {
  if (value == activeService_) return;
  if (Loading()) {
    activeService_ = value;
    return;
  }
  ClearReadFlags();
  if (value) {
    if (!activeManager_) OpenManager();
    OpenService();
  } else {
    CloseService();
  }
}

void TNTServiceManager::Loaded() {
  TNTAbstractSecurity::Loaded();
  // Opens what was recorded as active while loading; handles open before stay as they are.
  bool wantManager = activeManager_ && !manager_, wantService = activeService_ && !service_;
  if (wantManager) activeManager_ = false;
  if (wantService) activeService_ = false;
  if ((wantManager || wantService) && !manager_) OpenManager();
  if (wantService) {
    ClearReadFlags();
    OpenService();
  }
}

void TNTServiceManager::SetMachineName(const std::string& value) {
  if (value == machineName_) return;
  if (activeManager_ && !Loading()) RaiseException(kManagerActive, kRefusalCode);
  objectName_ = CreateObjectName(value, serviceName_);
  TNTAbstractSecurity::SetMachineName(value);
}

void TNTServiceManager::SetDatabaseName(const std::string& value) {
  if (value == databaseName_) return;
  if (activeManager_ && !Loading()) RaiseException(kManagerActive, kRefusalCode);
  databaseName_ = value;
}

void TNTServiceManager::SetManagerAccess(win::DWORD value) {
  if (activeManager_ && !Loading()) RaiseException(kManagerActive, kRefusalCode);
  managerAccess_ = value;
}

void TNTServiceManager::SetServiceAccess(win::DWORD value) {
  if (activeService_ && !Loading()) RaiseException(kServiceActive, kRefusalCode);
  serviceAccess_ = value;
}

void TNTServiceManager::SetServiceName(const std::string& value) {
  if (value == serviceName_) return;
  serviceName_ = value;
  objectName_ = CreateObjectName(machineName_, serviceName_);
  ClearReadFlags();
}

// --- Configuration ------------------------------------------------------------------------------

void TNTServiceManager::ReadConfig() {
  // What counts is an open handle: while loading, ActiveService may be recorded before it opens.
  if (service_) {
    win::QUERY_SERVICE_CONFIG config;
    win::DWORD needed = 0;
    if (!Call<PQueryServiceConfig>("QueryServiceConfig", service_, &config, kBufferSize, &needed)) {
      if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER ||
          !Call<PQueryServiceConfig>("QueryServiceConfig", service_, &config, needed, &needed))
        RaiseLastFailure();
    }
    displayName_ = config.lpDisplayName;
    binaryPathName_ = config.lpBinaryPathName;
    loadOrder_ = config.lpLoadOrderGroup;
    tagId_ = config.dwTagId;
    serviceStartName_ = config.lpServiceStartName;
    WipeString(password_);
    passwordSet_ = false;
    startType_ = DWORDToStartType(config.dwStartType);
    errorControl_ = DWORDToErrorType(config.dwErrorControl);
    serviceType_ = DWORDToServiceType(config.dwServiceType);
    dependencies_ = config.lpDependencies;
    startDelayed_ = false;
    if (GetWindowsMajorVersion() >= 6) {
      win::SERVICE_DELAYED_AUTO_START_INFO info;
      if (!Call<PQueryServiceConfig2>("QueryServiceConfig2", service_, win::SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                      static_cast<void*>(&info)))
        RaiseLastFailure();
      startDelayed_ = info.fDelayedAutostart == 1;
    }
  } else {
    displayName_.clear();
    binaryPathName_.clear();
    loadOrder_.clear();
    serviceStartName_.clear();
    WipeString(password_);
    passwordSet_ = false;
    startType_ = BOOT_START;
    errorControl_ = ERROR_IGNORE;
    serviceType_ = 0;
    tagId_ = 0;
    startDelayed_ = false;
    dependencies_.clear();
  }
  configRead_ = true;
}

void TNTServiceManager::EnsureConfig() {
  if (!configRead_) ReadConfig();
}

template <typename T>
void TNTServiceManager::WriteProperty(T& field, const T& value, TServicePropertyId prop) {
  // Compared with this service's own value, read first when it was not read yet, so a
  // value held from another service never hides a change.
  if (!Loading()) EnsureConfig();
  if (field == value) return;
  field = value;
  if (activeService_ && !Loading()) ChangeServiceconfig(prop);
}

std::string TNTServiceManager::DisplayName() { return EnsureConfig(), displayName_; }
void TNTServiceManager::SetDisplayName(const std::string& v) { WriteProperty(displayName_, v, spDisplayName); }
std::string TNTServiceManager::BinaryPathName() { return EnsureConfig(), binaryPathName_; }
void TNTServiceManager::SetBinaryPathName(const std::string& v) { WriteProperty(binaryPathName_, v, spBinaryPathName); }
TStartType TNTServiceManager::StartType() { return EnsureConfig(), startType_; }
void TNTServiceManager::SetStartType(TStartType v) { WriteProperty(startType_, v, spStartType); }
bool TNTServiceManager::StartDelayed() { return EnsureConfig(), startDelayed_; }
void TNTServiceManager::SetStartDelayed(bool v) { WriteProperty(startDelayed_, v, spStartDelayed); }
TErrorType TNTServiceManager::ErrorControl() { return EnsureConfig(), errorControl_; }
void TNTServiceManager::SetErrorControl(TErrorType v) { WriteProperty(errorControl_, v, spErrorControl); }
TServiceTypes TNTServiceManager::ServiceType() { return EnsureConfig(), serviceType_; }
void TNTServiceManager::SetServiceType(TServiceTypes v) { WriteProperty(serviceType_, v, spServiceType); }
std::string TNTServiceManager::LoadOrder() { return EnsureConfig(), loadOrder_; }
void TNTServiceManager::SetLoadOrder(const std::string& v) { WriteProperty(loadOrder_, v, spLoadOrder); }
win::DWORD TNTServiceManager::TagId() { return EnsureConfig(), tagId_; }
const std::vector<std::string>& TNTServiceManager::Dependencies() { return EnsureConfig(), dependencies_; }
std::string TNTServiceManager::ServiceStartName() { return EnsureConfig(), serviceStartName_; }
void TNTServiceManager::SetServiceStartName(const std::string& v) {
  WriteProperty(serviceStartName_, v, spServiceStartName);
}
std::string TNTServiceManager::Password() { return EnsureConfig(), std::string(); }

void TNTServiceManager::SetDependencies(const std::vector<std::string>& value) {
  if (!Loading()) EnsureConfig();
  dependencies_ = value;
  if (activeService_ && !Loading()) ChangeServiceconfig(spDependencies);
}

void TNTServiceManager::SetPassword(const std::string& value) {
  if (!Loading()) EnsureConfig();
  WipeString(password_);
  password_ = value;
  passwordSet_ = true;
  if (activeService_ && !Loading()) ChangeServiceconfig(spPassword);
}

std::string TNTServiceManager::Description() {
  if (!descriptionRead_) {
    description_.clear();
    if (IsWindows2000orHigher() && service_) {
      win::SERVICE_DESCRIPTION info;
      if (!Call<PQueryServiceConfig2>("QueryServiceConfig2", service_, win::SERVICE_CONFIG_DESCRIPTION,
                                      static_cast<void*>(&info)))
        RaiseLastFailure();
      description_ = info.lpDescription.value_or("");
    }
    descriptionRead_ = true;
  }
  return description_;
}

void TNTServiceManager::SetDescription(const std::string& value) {
  if (!Loading()) Description();
  if (value == description_) return;
  description_ = value;
  if (activeService_ && !Loading()) {
    win::SERVICE_DESCRIPTION info;
    info.lpDescription = value;
    if (!Call<PChangeServiceConfig2>("ChangeServiceConfig2W", service_, win::SERVICE_CONFIG_DESCRIPTION,
                                     static_cast<const void*>(&info)))
      RaiseLastFailure();
  }
}

void TNTServiceManager::ChangeServiceconfig(TServicePropertyId prop) {
  if (prop == spServiceName) return;
  if (prop == spStartDelayed) {
    win::SERVICE_DELAYED_AUTO_START_INFO info;
    info.fDelayedAutostart = startDelayed_ ? 1 : 0;
    if (!Call<PChangeServiceConfig2>("ChangeServiceConfig2W", service_, win::SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                     static_cast<const void*>(&info)))
      RaiseLastFailure();
    return;
  }
  const win::DWORD keep = win::SERVICE_NO_CHANGE;
  win::DWORD type = prop == spServiceType ? ServiceTypeToDWORD(serviceType_) : keep;
  win::DWORD start = prop == spStartType ? StartTypeToDWORD(startType_) : keep;
  win::DWORD error = prop == spErrorControl ? ErrorTypeToDWORD(errorControl_) : keep;
  std::optional<std::string> path, group, startName, password, display;
  std::optional<std::vector<std::string>> dependencies;
  win::DWORD* tag = nullptr;
  if (prop == spBinaryPathName) path = binaryPathName_;
  if (prop == spLoadOrder) group = loadOrder_;
  if (prop == spTagId && !loadOrder_.empty()) {
    group = loadOrder_;
    tag = &tagId_;
  }
  if (prop == spDependencies) dependencies = dependencies_;
  // A new account gets a password only when one was set for it.
  if (prop == spServiceStartName) {
    startName = serviceStartName_;
    if (passwordSet_) password = password_;
  }
  if (prop == spPassword) password = password_;
  if (prop == spDisplayName && !displayName_.empty()) display = displayName_;
  bool ok = Call<PChangeServiceConfig>("ChangeServiceConfig", service_, type, start, error, path, group, tag,
                                       dependencies, startName, password, display);
  if (password) {
    WipeString(password_);
    passwordSet_ = false;
  }
  if (!ok) RaiseLastFailure();
}

// --- Operations ---------------------------------------------------------------------------------

void TNTServiceManager::Startservice(const std::vector<std::string>* args) {
  if (args && args->size() > kMaxStartArguments)
    RaiseException(GetLastErrorString(win::ERROR_INVALID_PARAMETER), win::ERROR_INVALID_PARAMETER);
  if (!activeManager_) OpenManager();
  if (!activeService_) {
    ClearReadFlags();
    OpenService();
  }
  static const std::vector<std::string> none;
  if (!Call<PStartService>("StartService", service_, args ? *args : none)) RaiseLastFailure();
  CloseService();
}

void TNTServiceManager::ControlService(TControlCode code) {
  win::SERVICE_STATUS status;
  if (!Call<PControlService>("ControlService", service_, ControlCodeToDWORD(code), &status)) RaiseLastFailure();
}

std::unique_ptr<TServiceStatusClass> TNTServiceManager::QueryServiceStatus() {
  win::SERVICE_STATUS status;
  if (!Call<PQueryServiceStatus>("QueryServiceStatus", service_, &status)) RaiseLastFailure();
  auto entry = std::make_unique<TServiceStatusClass>();
  entry->ServiceName = serviceName_;
  entry->DisplayName = DisplayName();
  entry->ServiceType = DWORDToServiceType(status.dwServiceType);
  entry->CurrentState = DWORDToCurrentState(status.dwCurrentState);
  entry->ControlsAccepted = DWORDToControlsAccepted(status.dwControlsAccepted);
  entry->Win32ExitCode = status.dwWin32ExitCode;
  entry->ServiceSpecificExitCode = status.dwServiceSpecificExitCode;
  entry->CheckPoint = status.dwCheckPoint;
  entry->WaitHint = status.dwWaitHint;
  return entry;
}

void TNTServiceManager::Createservice() {
  if (activeService_) CloseService();
  tagId_ = 1;
  win::DWORD* tag = loadOrder_.empty() ? nullptr : &tagId_;
  win::SC_HANDLE h = Call<PCreateService>(
      "CreateService", manager_, serviceName_, displayName_, managerAccess_, ServiceTypeToDWORD(serviceType_),
      StartTypeToDWORD(startType_), ErrorTypeToDWORD(errorControl_), binaryPathName_, loadOrder_, tag, dependencies_,
      serviceStartName_, passwordSet_ ? password_ : std::string());
  WipeString(password_);
  passwordSet_ = false;
  if (!h) RaiseLastFailure();
  Call<PCloseServiceHandle>("CloseServiceHandle", h);
}

void TNTServiceManager::DeleteService() {
  if (!activeManager_) OpenManager();
  if (!activeService_) {
    ClearReadFlags();
    OpenService();
  }
  if (!Call<PDeleteService>("DeleteService", service_)) RaiseLastFailure();
  CloseService();
}

std::string TNTServiceManager::GetServiceDisplayName(const std::string& keyName) {
  std::string out;
  win::DWORD cch = 256;
  if (!Call<PGetServiceName>("GetServiceDisplayName", manager_, std::string_view(keyName).substr(0, 256), &out, &cch))
    RaiseLastFailure();
  return out;
}

std::string TNTServiceManager::GetServiceKeyName(const std::string& displayName) {
  std::string out;
  win::DWORD cch = 256;
  if (!Call<PGetServiceName>("GetServiceKeyName", manager_, std::string_view(displayName).substr(0, 256), &out, &cch))
    RaiseLastFailure();
  return out;
}

void TNTServiceManager::SetDBLocked(bool value) {
  if (value) {
    win::SC_LOCK lock = Call<PLockServiceDatabase>("LockServiceDatabase", manager_);
    if (!lock) RaiseLastFailure();
    lock_ = lock;
  } else {
    if (!Call<PUnlockServiceDatabase>("UnlockServiceDatabase", lock_)) RaiseLastFailure();
    lock_ = nullptr;
  }
  dbLocked_ = lock_ != nullptr;
}

void TNTServiceManager::NotifyBootConfigStatus(bool accept) {
  if (!Call<PNotifyBootConfigStatus>("NotifyBootConfigStatus", accept ? win::BOOL(-1) : win::BOOL(0)))
    RaiseLastFailure();
}

void TNTServiceManager::QueryServiceLockStatus(TServiceLockStatus& info) {
  win::QUERY_SERVICE_LOCK_STATUS status;
  win::DWORD needed = 0;
  if (!Call<PQueryServiceLockStatus>("QueryServiceLockStatus", manager_, &status, 1024, &needed)) RaiseLastFailure();
  info.fIsLocked = status.fIsLocked;
  info.lpLockOwner = status.lpLockOwner;
  info.dwLockDuration = status.dwLockDuration;
}

// --- Lists -------------------------------------------------------------------------------------

std::unique_ptr<TEnumList> TNTServiceManager::GetServiceList(TServiceStates states, TEnumSevices kinds) {
  return GetServiceListEx(machineName_, states, kinds);
}

std::unique_ptr<TEnumList> TNTServiceManager::GetServiceListEx(const std::string& machine, TServiceStates states,
                                                               TEnumSevices kinds) {
  win::DWORD type = ((kinds & Bit(DRIVER)) ? win::SERVICE_DRIVER : 0u) | ((kinds & Bit(PROCESS)) ? win::SERVICE_WIN32 : 0u);
  win::DWORD state = StateBits(states);
  auto list = std::make_unique<TEnumList>();
  win::SC_HANDLE manager = Call<POpenSCManager>("OpenSCManager", machine, databaseName_,
                                                win::SC_MANAGER_CONNECT | win::SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) RaiseLastFailure();
  try {
    win::DWORD resume = 0;
    for (;;) {
      std::vector<win::ENUM_SERVICE_STATUS> entries;
      win::DWORD needed = 0, returned = 0;
      bool ok = Call<PEnumServicesStatus>("EnumServicesStatus", manager, type, state, kBufferSize, &entries, &needed,
                                          &returned, &resume);
      bool more = !ok && resume != 0 && win::GetLastError() == win::ERROR_MORE_DATA;
      if (!ok && !more) RaiseLastFailure();
      for (const auto& e : entries)
        if (!e.lpServiceName.empty()) {
          auto entry = StatusEntry(e);
          *list->Add() = *entry;
        }
      if (!more) break;
    }
  } catch (...) {
    Call<PCloseServiceHandle>("CloseServiceHandle", manager);
    throw;
  }
  if (!Call<PCloseServiceHandle>("CloseServiceHandle", manager)) RaiseLastFailure();
  return list;
}

std::vector<std::string> TNTServiceManager::GetServices(const std::string& machine) {
  auto list = GetServiceListEx(machine, Bit(STATE_ACTIVE) | Bit(STATE_INACTIVE), Bit(DRIVER) | Bit(PROCESS));
  std::vector<std::string> names;
  for (int i = 0; i < list->Count(); ++i) names.push_back(list->Items(i)->ServiceName);
  return names;
}

std::unique_ptr<TEnumList> TNTServiceManager::GetDependentServiceList(TServiceStates states) {
  std::vector<win::ENUM_SERVICE_STATUS> entries;
  win::DWORD needed = 0, returned = 0;
  if (!Call<PEnumDependentServices>("EnumDependentServices", service_, StateBits(states), 32768, &entries, &needed,
                                    &returned))
    RaiseLastFailure();
  auto list = std::make_unique<TEnumList>();
  for (const auto& e : entries)
    if (!e.lpServiceName.empty()) *list->Add() = *StatusEntry(e);
  return list;
}

std::vector<std::string> TNTServiceManager::GetOrderGroupList() {
  win::HKEY root = nullptr;
  CheckStatus(advapi32::RegConnectRegistry(machineName_, win::HKEY_LOCAL_MACHINE, &root));
  win::HKEY key = nullptr;
  win::LONG status =
      advapi32::RegOpenKeyEx(root, "System\\CurrentControlSet\\Control\\ServiceGroupOrder", 0, win::KEY_READ, &key);
  if (status != 0) {
    advapi32::RegCloseKey(root);
    CheckStatus(status);
  }
  std::vector<win::BYTE> buffer(16384, 0);
  win::DWORD size = static_cast<win::DWORD>(buffer.size()), type = 0;
  status = advapi32::RegQueryValueEx(key, "List", &type, buffer.data(), &size);
  advapi32::RegCloseKey(key);
  advapi32::RegCloseKey(root);
  CheckStatus(status);
  buffer.resize(size);
  return win::RegDataToMultiString(buffer).value_or(std::vector<std::string>{});
}

// --- Failure actions ----------------------------------------------------------------------------

TFailureOptions& TNTServiceManager::GetFailureOptions() {
  if (!failureRead_) ReadFailureOptions();
  return *failureOptions_;
}

void TNTServiceManager::ReadFailureOptions() {
  TFailureOptions& fo = *failureOptions_;
  fo.reading_ = true;
  try {
    fo.rebootText_.clear();
    fo.commandLine_.clear();
    fo.resetPeriod_ = 0;
    fo.actions_->Clear();
    if (IsWindows2000orHigher() && service_) {
      win::SERVICE_FAILURE_ACTIONS info;
      if (!Call<PQueryServiceConfig2>("QueryServiceConfig2", service_, win::SERVICE_CONFIG_FAILURE_ACTIONS,
                                      static_cast<void*>(&info)))
        RaiseLastFailure();
      fo.rebootText_ = info.lpRebootMsg.value_or("");
      fo.commandLine_ = info.lpCommand.value_or("");
      fo.resetPeriod_ = info.dwResetPeriod;
      for (const win::SC_ACTION& a : info.lpsaActions.value_or(std::vector<win::SC_ACTION>{}))
        fo.actions_->Add(a.Type, a.Delay);
    }
    failureRead_ = true;
  } catch (...) {
    fo.reading_ = false;
    throw;
  }
  fo.reading_ = false;
}

void TNTServiceManager::ChangeServiceFailureActions() {
  if (!IsWindows2000orHigher()) return;
  TFailureOptions& fo = *failureOptions_;
  win::SERVICE_FAILURE_ACTIONS info;
  info.dwResetPeriod = fo.resetPeriod_;
  info.lpRebootMsg = fo.rebootText_;
  info.lpCommand = fo.commandLine_;
  std::vector<win::SC_ACTION> actions;
  bool reboot = false;
  for (int i = 0; i < fo.actions_->Count(); ++i) {
    auto* item = fo.actions_->Items(i);
    actions.push_back({item->ActionType(), item->Delay()});
    reboot = reboot || item->ActionType() == win::SC_ACTION_REBOOT;
  }
  info.lpsaActions = actions;
  // A reboot action needs the shutdown privilege for the write; it is switched back after.
  std::optional<TPrivilegeScope> privilege;
  if (reboot) {
    bool remote = !machineName_.empty() && machineName_ != GetLocalComputer();
    privilege.emplace(remote ? win::SE_REMOTE_SHUTDOWN_NAME : win::SE_SHUTDOWN_NAME);
  }
  if (!Call<PChangeServiceConfig2>("ChangeServiceConfig2W", service_, win::SERVICE_CONFIG_FAILURE_ACTIONS,
                                   static_cast<const void*>(&info)))
    RaiseLastFailure();
}

// --- Security ----------------------------------------------------------------------------------

win::SC_HANDLE TNTServiceManager::OpenSecurityManager() {
  win::SC_HANDLE manager = Call<POpenSCManager>("OpenSCManager", machineName_, databaseName_, win::SC_MANAGER_CONNECT);
  if (!manager) RaiseLastFailure();
  return manager;
}

void TNTServiceManager::GetObjectSecurityDescriptor95(win::DWORD si) {
  if (IsBlank(serviceName_)) return;
  win::SC_HANDLE manager = OpenSecurityManager();
  win::SC_HANDLE service = nullptr;
  try {
    win::DWORD access = (si & 8) ? (serviceAccess_ | win::ACCESS_SYSTEM_SECURITY)
                                 : (win::READ_CONTROL | win::SERVICE_QUERY_CONFIG);
    service = Call<POpenService>("OpenService", manager, serviceName_, access);
    if (!service) RaiseLastFailure();
    std::vector<win::BYTE> descriptor;
    if (!Call<PQueryServiceObjectSecurity>("QueryServiceObjectSecurity", service, si, &descriptor)) {
      CreateNetApiException(win::GetLastError());
      RaiseLastFailure();
    }
    AdoptSelfRelative(std::move(descriptor));
  } catch (...) {
    if (service) Call<PCloseServiceHandle>("CloseServiceHandle", service);
    Call<PCloseServiceHandle>("CloseServiceHandle", manager);
    throw;
  }
  Call<PCloseServiceHandle>("CloseServiceHandle", service);
  Call<PCloseServiceHandle>("CloseServiceHandle", manager);
}

void TNTServiceManager::SetObjectSecurityDescriptor95(win::DWORD si) {
  win::SC_HANDLE manager = OpenSecurityManager();
  win::SC_HANDLE service = nullptr;
  try {
    // Every part written asks for its own right, so owner and access list together need both.
    win::DWORD access = 0;
    if (si & 3) access |= serviceAccess_ | win::WRITE_OWNER;
    if (si & 4) access |= serviceAccess_ | win::WRITE_DAC;
    if (si & 8) access |= serviceAccess_ | win::ACCESS_SYSTEM_SECURITY;
    service = Call<POpenService>("OpenService", manager, serviceName_, access);
    if (!service) RaiseLastFailure();
    if (!Call<PSetServiceObjectSecurity>("SetServiceObjectSecurity", service, si, selfRelative_)) RaiseLastFailure();
  } catch (...) {
    if (service) Call<PCloseServiceHandle>("CloseServiceHandle", service);
    Call<PCloseServiceHandle>("CloseServiceHandle", manager);
    throw;
  }
  Call<PCloseServiceHandle>("CloseServiceHandle", service);
  Call<PCloseServiceHandle>("CloseServiceHandle", manager);
}

}  // namespace winlayer
