#pragma once
// The service manager component: one machine's Service Control Manager and one service in
// it. The configuration is read lazily and written through at once; lists of services and
// the failure actions are queried here too.
#include <memory>
#include <string>
#include <vector>

#include "Components/winlayer/AbstrSec.h"
#include "Components/winlayer/Classes.h"  // EConvertError
#include "Components/winlayer/DsgnList.h"
#include "Components/winlayer/NTCommon.h"
#include "Platform/services/Services.h"

namespace winlayer {

enum TStartType { BOOT_START, SYSTEM_START, AUTO_START, DEMAND_START, DISABLED };
enum TErrorType { ERROR_IGNORE, ERROR_NORMAL, ERROR_SEVERE, ERROR_CRITICAL };
enum TServiceType {
  KERNEL_DRIVER,
  FILE_SYSTEM_DRIVER,
  ADAPTER,
  RECOGNIZER_DRIVER,
  WIN32_OWN_PROCESS,
  WIN32_SHARE_PROCESS,
  INTERACTIVE_PROCESS
};
using TServiceTypes = unsigned;  // bit (1 << TServiceType)
enum TCurrentState { STOPPED, START_PENDING, STOP_PENDING, RUNNING, CONTINUE_PENDING, PAUSE_PENDING, PAUSED };
enum TControlCode { CONTROL_STOP, CONTROL_PAUSE, CONTROL_CONTINUE, CONTROL_INTERROGATE, CONTROL_SHUTDOWN };
enum TControlAccepted { ACCEPT_STOP, ACCEPT_PAUSE_CONTINUE, ACCEPT_SHUTDOWN };
using TControlAcceptedSet = unsigned;  // bit (1 << TControlAccepted)
enum TServiceState { STATE_ACTIVE, STATE_INACTIVE };
using TServiceStates = unsigned;  // bit (1 << TServiceState)
enum TEnumSevice { DRIVER, PROCESS };
using TEnumSevices = unsigned;  // bit (1 << TEnumSevice)
enum TServicePropertyId {
  spBinaryPathName,
  spStartType,
  spErrorControl,
  spServiceType,
  spLoadOrder,
  spTagId,
  spDependencies,
  spServiceStartName,
  spPassword,
  spServiceName,
  spDisplayName,
  spStartDelayed
};

constexpr unsigned Bit(unsigned position) { return 1u << position; }

win::DWORD StartTypeToDWORD(TStartType v);
TStartType DWORDToStartType(win::DWORD v);
win::DWORD ErrorTypeToDWORD(TErrorType v);
TErrorType DWORDToErrorType(win::DWORD v);
win::DWORD ServiceTypeToDWORD(TServiceTypes v);
TServiceTypes DWORDToServiceType(win::DWORD v);
win::DWORD CurrentStateToDWORD(TCurrentState v);
TCurrentState DWORDToCurrentState(win::DWORD v);
win::DWORD ControlCodeToDWORD(TControlCode v);
TControlCode DWORDToControlCode(win::DWORD v);
win::DWORD ControlsAcceptedToDWORD(TControlAcceptedSet v);
TControlAcceptedSet DWORDToControlsAccepted(win::DWORD v);
TServiceStates DWORDToServiceStates(win::DWORD v);
TEnumSevices DWORDToEnumServices(win::DWORD v);
std::string ServiceAccessToString(win::DWORD access);
std::string ManagerAccessToString(win::DWORD access);

// One service's status; owned by whoever received it.
class TServiceStatusClass {
 public:
  std::string ServiceName;
  std::string DisplayName;
  TServiceTypes ServiceType = 0;
  TCurrentState CurrentState = STOPPED;
  TControlAcceptedSet ControlsAccepted = 0;
  win::DWORD Win32ExitCode = 0;
  win::DWORD ServiceSpecificExitCode = 0;
  win::DWORD CheckPoint = 0;
  win::DWORD WaitHint = 0;
};

// A list of service status records; freeing the list frees every entry.
class TEnumList {
 public:
  explicit TEnumList(void* owner = nullptr) : owner_(owner) {}
  int Count() const { return static_cast<int>(items_.size()); }
  // Raises std::out_of_range (the list-index error) outside 0 to Count - 1.
  TServiceStatusClass* Items(int index) const;
  void SetItem(int index, std::unique_ptr<TServiceStatusClass> entry);
  TServiceStatusClass* Add();
  void Delete(int index);
  void Clear() { items_.clear(); }
  int IndexOf(const std::string& name) const;
  const std::vector<std::string>& GetLines();
  void* Owner() const { return owner_; }

 private:
  std::vector<std::unique_ptr<TServiceStatusClass>> items_;
  std::vector<std::string> lines_;
  void* owner_;
};

// --- Failure actions ---------------------------------------------------------------------------

class TFailureOptions;
class TNTServiceManager;

class TNTFailureActionItem : public TDesignItem {
 public:
  using TDesignItem::TDesignItem;
  win::DWORD ActionType() const { return actionType_; }
  win::DWORD Delay() const { return delay_; }
  void SetActionType(win::DWORD v);
  void SetDelay(win::DWORD v);

 private:
  friend class TNTFailureActionList;
  win::DWORD actionType_ = 0;
  win::DWORD delay_ = 0;
};

class TNTFailureActionList : public TDesignList {
 public:
  explicit TNTFailureActionList(TFailureOptions* owner) : TDesignList(owner), options_(owner) {}
  TNTFailureActionItem* Add(win::DWORD actionType, win::DWORD delay);
  TNTFailureActionItem* Items(int index) const { return static_cast<TNTFailureActionItem*>(GetItem(index)); }
  void Delete(int index) override;
  void Clear() override;
  void Refresh() override;
  void Save();

 private:
  friend class TNTServiceManager;
  TFailureOptions* options_;
};

class TFailureOptions {
 public:
  explicit TFailureOptions(TNTServiceManager* owner);
  win::DWORD ResetPeriod() const { return resetPeriod_; }
  void SetResetPeriod(win::DWORD v);
  // The reboot message as lines; its text is each line ended by a line break.
  std::vector<std::string> RebootMessage() const;
  const std::string& RebootMessageText() const { return rebootText_; }
  void SetRebootMessage(const std::vector<std::string>& lines);
  const std::string& CommandLine() const { return commandLine_; }
  void SetCommandLine(const std::string& v);
  TNTFailureActionList& Actions() { return *actions_; }
  TNTServiceManager* GetOwner() const { return owner_; }
  void Save();
  bool Reading() const { return reading_; }

 private:
  friend class TNTServiceManager;
  TNTServiceManager* owner_;
  win::DWORD resetPeriod_ = 0;
  std::string rebootText_;
  std::string commandLine_;
  std::unique_ptr<TNTFailureActionList> actions_;
  bool reading_ = false;
};

std::string FailureActionTypeToString(win::DWORD value);
// Raises EConvertError for a text that is neither a name nor a number.
win::DWORD StringToFailureActionType(const std::string& text);
void GetFailureActionTypes(std::vector<std::pair<std::string, win::DWORD>>& list);

// A whole decimal text as a number; anything else raises EConvertError.
win::DWORD StrToDWORD(const std::string& text);

struct TServiceLockStatus {
  win::DWORD fIsLocked = 0;
  std::string lpLockOwner;
  win::DWORD dwLockDuration = 0;
};

// --- The component -----------------------------------------------------------------------------

class TNTServiceManager : public TNTAbstractSecurity {
 public:
  explicit TNTServiceManager(TComponent* owner = nullptr);
  ~TNTServiceManager() override;

  void SetMachineName(const std::string& value) override;
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value);
  bool ActiveManager() const { return activeManager_; }
  void SetActiveManager(bool value);
  bool ActiveService() const { return activeService_; }
  void SetActiveService(bool value);
  win::DWORD ManagerAccess() const { return managerAccess_; }
  void SetManagerAccess(win::DWORD value);
  win::DWORD ServiceAccess() const { return serviceAccess_; }
  void SetServiceAccess(win::DWORD value);
  const std::string& ServiceName() const { return serviceName_; }
  void SetServiceName(const std::string& value);

  std::string DisplayName();
  void SetDisplayName(const std::string& value);
  std::string BinaryPathName();
  void SetBinaryPathName(const std::string& value);
  TStartType StartType();
  void SetStartType(TStartType value);
  bool StartDelayed();
  void SetStartDelayed(bool value);
  TErrorType ErrorControl();
  void SetErrorControl(TErrorType value);
  TServiceTypes ServiceType();
  void SetServiceType(TServiceTypes value);
  std::string LoadOrder();
  void SetLoadOrder(const std::string& value);
  win::DWORD TagId();
  void SetTagId(win::DWORD) {}
  const std::vector<std::string>& Dependencies();
  void SetDependencies(const std::vector<std::string>& value);
  std::string ServiceStartName();
  void SetServiceStartName(const std::string& value);
  // Always empty after a read; a password set is sent once and then wiped.
  std::string Password();
  void SetPassword(const std::string& value);
  TFailureOptions& FailureOptions() { return GetFailureOptions(); }
  TFailureOptions& GetFailureOptions();
  std::string Description();
  void SetDescription(const std::string& value);

  void Startservice(const std::vector<std::string>* args = nullptr);
  void ControlService(TControlCode code);
  std::unique_ptr<TServiceStatusClass> QueryServiceStatus();
  void Createservice();
  void DeleteService();
  std::string GetServiceDisplayName(const std::string& keyName);
  std::string GetServiceKeyName(const std::string& displayName);
  bool DBLocked() const { return dbLocked_; }
  void SetDBLocked(bool value);
  void NotifyBootConfigStatus(bool accept);
  void QueryServiceLockStatus(TServiceLockStatus& info);
  void ChangeServiceconfig(TServicePropertyId prop);

  // Lists (each a new object owned by the caller).
  std::unique_ptr<TEnumList> GetServiceList(TServiceStates states, TEnumSevices kinds);
  std::unique_ptr<TEnumList> GetServiceListEx(const std::string& machine, TServiceStates states, TEnumSevices kinds);
  std::vector<std::string> GetServices(const std::string& machine);
  std::unique_ptr<TEnumList> GetDependentServiceList(TServiceStates states);
  std::vector<std::string> GetOrderGroupList();
  void ChangeServiceFailureActions();
  void ReadFailureOptions();

  win::DWORD GetObjectType() const override { return 2; }

 protected:
  void Loaded() override;
  void GetObjectSecurityDescriptor95(win::DWORD si) override;
  void SetObjectSecurityDescriptor95(win::DWORD si) override;
  win::DWORD DWORDToAccessDeniedMasks(win::DWORD mask) override { return mask; }
  win::DWORD DWORDToAccessAllowedMasks(win::DWORD mask) override { return mask; }
  win::DWORD DWORDToAccessAuditMasks(win::DWORD mask) override { return mask; }
  win::DWORD DeniedAccessMasksToDWORD(win::DWORD mask) override { return mask; }
  win::DWORD AllowedAccessMasksToDWORD(win::DWORD mask) override { return mask; }
  win::DWORD AuditAccessMasksToDWORD(win::DWORD mask) override { return mask; }

 private:
  bool Loading() const { return (ComponentState() & csLoading) != 0; }
  void OpenManager();
  void CloseManager();
  void OpenService();
  void CloseService();
  void ClearReadFlags();
  void ReadConfig();
  void EnsureConfig();
  template <typename T>
  void WriteProperty(T& field, const T& value, TServicePropertyId prop);
  win::SC_HANDLE OpenSecurityManager();

  win::SC_HANDLE manager_ = nullptr;
  win::SC_HANDLE service_ = nullptr;
  std::string databaseName_;
  std::string serviceName_;
  std::string displayName_;
  std::string binaryPathName_;
  bool activeManager_ = false;
  bool activeService_ = false;
  win::DWORD managerAccess_ = win::SC_MANAGER_CONNECT;
  win::DWORD serviceAccess_ = win::SERVICE_ALL_ACCESS;
  TStartType startType_ = BOOT_START;
  bool startDelayed_ = false;
  TErrorType errorControl_ = ERROR_IGNORE;
  TServiceTypes serviceType_ = 0;
  std::string loadOrder_;
  win::DWORD tagId_ = 0;
  std::vector<std::string> dependencies_;
  std::string serviceStartName_;
  std::string password_;
  bool passwordSet_ = false;
  bool dbLocked_ = false;
  win::SC_LOCK lock_ = nullptr;
  std::unique_ptr<TFailureOptions> failureOptions_;
  std::string description_;
  bool configRead_ = false;
  bool descriptionRead_ = false;
  bool failureRead_ = false;
};

}  // namespace winlayer
