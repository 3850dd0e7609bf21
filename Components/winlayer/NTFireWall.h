#pragma once
// The local computer's network connections with their connection sharing and connection
// firewall state, and each firewalled connection's port mappings.
//
// Removing deletes system objects exactly so: TNTPortMappingList::Delete and TNTPortMapping's
// Delete remove the mapping; an item freed directly removes its mapping only in a form
// designer, never while the owners are destroyed or the collections emptied (Refresh,
// ClearConnections, ClearPortMappings). Ports are checked before any call: a port outside
// 1-65535 is refused, never cut to 16 bits.
#include <functional>
#include <memory>
#include <string>

#include "Components/winlayer/Classes.h"
#include "Components/winlayer/NTCommon.h"
#include "Platform/hnetcfg/HNetCfg.h"

namespace winlayer {

class TNTFirewall;
class TNTNetConnection;
class TNTPortMappingList;
class TNTPortMapping;

// What the port-mapping dialog asks; false for Cancel. The dialogs' library installs it
// (InstallWinlayerForms); without it every prompt is cancelled.
struct PortMappingAnswer {
  std::string name, address, externalPort, internalPort;
  bool udp = false;
};
using PortMappingPrompt = std::function<bool(PortMappingAnswer& answer)>;
PortMappingPrompt& PortMappingDialogPrompt();

std::string ConnectionCharacteristicsToString(win::DWORD flag);
std::string MediaTypeToString(win::DWORD mediaType);

class TNTNetConnectionList : public TCollection {
 public:
  explicit TNTNetConnectionList(TNTFirewall* firewall);
  ~TNTNetConnectionList() override;
  TNTNetConnection* GetItem(int index) const;
  TNTFirewall* GetOwner() const { return firewall_; }

 private:
  TNTFirewall* firewall_;
};

class TNTFirewall : public TComponent {
 public:
  explicit TNTFirewall(TComponent* owner = nullptr);
  ~TNTFirewall() override;

  bool ConnectionSharingInstalled() { return GetConnectionSharingInstalled(); }
  TNTNetConnectionList& Connections() { return GetConnections(); }

  // The manager, made on first need; none on a computer without connection sharing.
  win::INetSharingManager* GetNetSharingManager();
  TNTNetConnectionList& GetConnections();
  bool GetConnectionSharingInstalled();
  win::ComPtr<win::IEnumVARIANT> GetEveryConnection();
  // Raises when some connection is shared publicly already.
  void CheckSharedConnectionExists();
  static std::string GetLocalComputer();
  void Refresh() { ClearConnections(); }
  void ClearConnections();
  bool IsDesignTime() const { return (ComponentState() & csDesigning) != 0; }
  bool IsDestroying() const { return destroying_; }
  bool Clearing() const { return clearing_; }

 private:
  win::ComPtr<win::INetSharingManager> manager_;
  bool managerAsked_ = false;
  std::unique_ptr<TNTNetConnectionList> connections_;
  bool clearing_ = false;
  bool destroying_ = false;
};

class TNTNetConnection : public TCollectionItem {
 public:
  TNTNetConnection(TCollection* collection, win::ComPtr<win::INetConnection> connection,
                   win::ComPtr<win::INetSharingConfiguration> configuration);
  ~TNTNetConnection() override;

  const std::string& GuidId() const { return guidId_; }
  const std::string& Name() const { return name_; }
  const std::string& DeviceName() const { return deviceName_; }
  win::DWORD Status() const;
  win::DWORD Characteristics() const { return characteristics_; }
  const std::string& ClassId() const { return classId_; }
  const std::string& UIClassId() const { return uiClassId_; }
  win::DWORD MediaType() const { return mediaType_; }
  bool SharingEnabled() const;
  void SetSharingEnabled(bool v);
  // ICSSHARINGTYPE_PUBLIC 0, ICSSHARINGTYPE_PRIVATE 1; 0xFFFFFFFF (-1) when not shared.
  win::DWORD SharingConnectionType() const;
  void SetSharingConnectionType(win::DWORD v);
  bool FirewallEnabled() const;
  void SetFirewallEnabled(bool v);
  TNTPortMappingList& PortMappings() { return GetPortMappings(); }
  TNTPortMappingList& GetPortMappings();

  void Refresh();
  // 0 public, 1 private, -1 off.
  void EnableSharing(int sharingType);
  void CheckConnectionSharable();
  void CheckSharedConnectionExists();
  void Connect();
  void Disconnect();
  TNTNetConnection* Duplicate(const std::string& newName);
  void Delete();
  void Rename(const std::string& newName);
  win::INetSharingManager* GetNetSharingManager();
  void ClearPortMappings();
  bool IfDoNotPerformApi() const;
  bool IsDesignTime() const;
  bool IsDestroying() const;
  std::string GetDisplayName() const override { return name_; }
  win::INetSharingConfiguration* Configuration() const { return configuration_.get(); }
  TNTFirewall* Firewall() const;
  bool ClearingMappings() const { return clearingMappings_; }

 private:
  win::ComPtr<win::INetConnection> connection_;
  win::ComPtr<win::INetSharingConfiguration> configuration_;
  std::unique_ptr<TNTPortMappingList> mappings_;
  bool clearingMappings_ = false;
  std::string guidId_, name_, deviceName_, classId_, uiClassId_;
  win::DWORD characteristics_ = 0, mediaType_ = 0;
};

class TNTPortMappingList : public TCollection {
 public:
  explicit TNTPortMappingList(TNTNetConnection* connection);
  ~TNTPortMappingList() override;
  // Maps Port to the same port of this computer, by name. A port outside 1-65535 is refused.
  TNTPortMapping* Add(const std::string& name, win::BYTE ipProtocol, int port);
  // AddPortMapping with these arguments; none without a configuration. A port outside 1-65535
  // is refused before the call (ENTException), never cut to 16 bits.
  TNTPortMapping* Add(const std::string& name, win::BYTE ipProtocol, int externalPort, int internalPort, int options,
                      const std::string& targetNameOrAddress, win::ICS_TARGETTYPE targetType);
  TNTPortMapping* Add();
  // Removes the item's mapping (a failure raises, the item stays), then frees the item.
  void Delete(int index) override;
  // Three "." read before the first character that is neither a digit nor ".".
  static bool isIPAddress(const std::string& text);
  void CreatePortMappingWithPrompt(TNTPortMapping* item);
  win::INetSharingConfiguration* GetSharingConfiguration() const { return connection_->Configuration(); }
  TNTPortMapping* GetItem(int index) const;
  TNTNetConnection* GetOwner() const { return connection_; }
  bool IfDoNotPerformApi() const;
  bool IsDesignTime() const { return connection_->IsDesignTime(); }
  bool IsDestroying() const { return connection_->IsDestroying(); }

 protected:
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

 private:
  TNTNetConnection* connection_;
};

class TNTPortMapping : public TCollectionItem {
 public:
  // `createdByComponent`: the item stands for a mapping the system has (or is being made for one).
  TNTPortMapping(TCollection* collection, win::ComPtr<win::INetSharingPortMapping> mapping, bool createdByComponent);
  ~TNTPortMapping() override;

  const std::string& Name() const { return name_; }
  win::BYTE IPProtocol() const { return ipProtocol_; }
  int InternalPort() const { return internalPort_; }
  int ExternalPort() const { return externalPort_; }
  int Options() const { return options_; }
  const std::string& TargetName() const { return targetName_; }
  const std::string& TargetIPAddress() const { return targetIPAddress_; }
  bool Enabled() const;
  void SetEnabled(bool v);

  void Refresh();
  // Removes the mapping from the connection (a failure raises) and forgets it.
  void Remove();
  // Remove, then the item leaves its collection and is freed.
  void Delete();
  win::INetSharingConfiguration* GetSharingConfiguration() const;
  std::string GetDisplayName() const override { return name_; }
  win::INetSharingPortMapping* Mapping() const { return mapping_.get(); }
  bool CreatedByComponent() const { return created_; }

 private:
  friend class TNTPortMappingList;
  win::ComPtr<win::INetSharingPortMapping> mapping_;
  bool created_;
  std::string name_, targetName_, targetIPAddress_;
  win::BYTE ipProtocol_ = 0;
  int internalPort_ = 0, externalPort_ = 0, options_ = 0;
};

}  // namespace winlayer
