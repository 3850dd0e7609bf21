#pragma once
// The Terminal Services settings of one account (TNTUserTerminalInfo of the user manager): each
// property is read once, lazily, with WTSQueryUserConfigW and written at once with
// WTSSetUserConfigW, through the late-bound wrappers of wtsapi32.
#include <array>
#include <functional>
#include <string>

#include "Components/winlayer/NTCommon.h"
#include "Platform/wts/WtsApi.h"

namespace winlayer {

class TNTUserTerminalInfo {
 public:
  // `owner` gives the target machine and whether it runs; `userName` the account's name as the
  // owning user manager holds it at the moment of each call.
  TNTUserTerminalInfo(TNTPersistent* owner, std::function<std::string()> userName);

  std::string InitialProgram() { return Text(win::WTSUserConfigInitialProgram); }
  void SetInitialProgram(const std::string& v) { SetText(win::WTSUserConfigInitialProgram, v); }
  std::string WorkingDirectory() { return Text(win::WTSUserConfigWorkingDirectory); }
  void SetWorkingDirectory(const std::string& v) { SetText(win::WTSUserConfigWorkingDirectory, v); }
  bool InheritInitialProgram() { return Flag(win::WTSUserConfigfInheritInitialProgram); }
  void SetInheritInitialProgram(bool v) { SetFlag(win::WTSUserConfigfInheritInitialProgram, v); }
  bool AllowLogon() { return Flag(win::WTSUserConfigfAllowLogonTerminalServer); }
  void SetAllowLogon(bool v) { SetFlag(win::WTSUserConfigfAllowLogonTerminalServer, v); }
  win::DWORD TimeLimitConnect() { return Number(win::WTSUserConfigTimeoutSettingsConnections); }
  void SetTimeLimitConnect(win::DWORD v) { SetNumber(win::WTSUserConfigTimeoutSettingsConnections, v); }
  win::DWORD TimeLimitDisconnect() { return Number(win::WTSUserConfigTimeoutSettingsDisconnections); }
  void SetTimeLimitDisconnect(win::DWORD v) { SetNumber(win::WTSUserConfigTimeoutSettingsDisconnections, v); }
  win::DWORD TimeLimitIdle() { return Number(win::WTSUserConfigTimeoutSettingsIdle); }
  void SetTimeLimitIdle(win::DWORD v) { SetNumber(win::WTSUserConfigTimeoutSettingsIdle, v); }
  bool PreserveDriveMapping() { return Flag(win::WTSUserConfigfDeviceClientDrives); }
  void SetPreserveDriveMapping(bool v) { SetFlag(win::WTSUserConfigfDeviceClientDrives, v); }
  bool PreservePrinterMapping() { return Flag(win::WTSUserConfigfDeviceClientPrinters); }
  void SetPreservePrinterMapping(bool v) { SetFlag(win::WTSUserConfigfDeviceClientPrinters, v); }
  bool IsDefaultPrinter() { return Flag(win::WTSUserConfigfDeviceClientDefaultPrinter); }
  void SetIsDefaultPrinter(bool v) { SetFlag(win::WTSUserConfigfDeviceClientDefaultPrinter, v); }
  win::DWORD TimeLimitAction() { return Number(win::WTSUserConfigBrokenTimeoutSettings); }
  void SetTimeLimitAction(win::DWORD v) { SetNumber(win::WTSUserConfigBrokenTimeoutSettings, v); }
  win::DWORD ReconnectMode() { return Number(win::WTSUserConfigReconnectSettings); }
  void SetReconnectMode(win::DWORD v) { SetNumber(win::WTSUserConfigReconnectSettings, v); }
  win::DWORD CallBackMode() { return Number(win::WTSUserConfigModemCallbackSettings); }
  void SetCallBackMode(win::DWORD v) { SetNumber(win::WTSUserConfigModemCallbackSettings, v); }
  std::string CallBackPhone() { return Text(win::WTSUserConfigModemCallbackPhoneNumber); }
  void SetCallBackPhone(const std::string& v) { SetText(win::WTSUserConfigModemCallbackPhoneNumber, v); }
  win::DWORD ShadowMode() { return Number(win::WTSUserConfigShadowingSettings); }
  void SetShadowMode(win::DWORD v) { SetNumber(win::WTSUserConfigShadowingSettings, v); }
  std::string ProfilePath() { return Text(win::WTSUserConfigTerminalServerProfilePath); }
  void SetProfilePath(const std::string& v) { SetText(win::WTSUserConfigTerminalServerProfilePath, v); }
  std::string HomeDir() { return Text(win::WTSUserConfigTerminalServerHomeDir); }
  void SetHomeDir(const std::string& v) { SetText(win::WTSUserConfigTerminalServerHomeDir, v); }
  std::string HomeDirDrive() { return Text(win::WTSUserConfigTerminalServerHomeDirDrive); }
  void SetHomeDirDrive(const std::string& v) { SetText(win::WTSUserConfigTerminalServerHomeDirDrive, v); }

  // Forgets every value, so each is read again on its next use.
  void Clear();
  void Refresh() { Clear(); }

 private:
  static constexpr std::size_t kClasses = 18;
  struct Slot {
    bool read = false;
    std::string text;
    win::DWORD number = 0;
  };

  std::string Text(win::WTS_CONFIG_CLASS c);
  win::DWORD Number(win::WTS_CONFIG_CLASS c);
  bool Flag(win::WTS_CONFIG_CLASS c) { return Number(c) != 0; }
  void SetText(win::WTS_CONFIG_CLASS c, const std::string& value);
  void SetNumber(win::WTS_CONFIG_CLASS c, win::DWORD value);
  void SetFlag(win::WTS_CONFIG_CLASS c, bool value) { SetNumber(c, value ? 1 : 0); }

  // Reads a class once; the slot keeps it. A blank user name reads nothing.
  Slot& Read(win::WTS_CONFIG_CLASS c, bool text);
  // WTSQueryUserConfigW with the owner's machine (or the local computer) and user; raises.
  void GetUserTerminalInfoProperty(win::WTS_CONFIG_CLASS c, char** buffer, win::DWORD* bytes);
  void SetUserTerminalInfoProperty(win::WTS_CONFIG_CLASS c, const char* data, win::DWORD size);

  TNTPersistent* owner_;
  std::function<std::string()> userName_;
  std::array<Slot, kClasses> slots_;
};

}  // namespace winlayer
