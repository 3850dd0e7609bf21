#pragma once
// The two instant-messaging programs Windows carried: Windows Messenger (a Windows component of
// XP) and Windows Live Messenger (an Installer product). Each is detected from the machine and can
// be removed; the unused-programs area offers them when they were never used.
//
// Windows Messenger goes through the optional-component manager with the suite's answer file
// "uninstmsmsg.ini"; its program folder "Messenger" is then deleted, and scheduled for deletion at
// the next restart, under the program-files folders the machine's registry names (never from the
// process's environment, which a caller could point anywhere). Windows Live Messenger goes through
// the Installer with its product code, which must be a plain {GUID}; its removal deletes no
// folder, since the "Messenger" folder is Windows Messenger's.
//
// Both programs are started by their full paths in the system folder: a bare name would be
// looked for on the search path first.
#include <memory>
#include <string>

#include "Components/ZVApps/ZVInstalledApp.h"
#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"

class TZVWindowsMessenger {
 public:
  const std::string Name = "Windows Messenger";
  std::string FileName;
  bool Installed = false;

  // Installed only when the program file "MSMSGS.EXE" is found; an Uninstall entry alone is not
  // enough.
  void Detect();
  // Removes the component and its folder; False (nothing cleaned up) when the component manager
  // could not be started or did not report success.
  bool Remove(bool ShowRestartPrompt);

  // The "Messenger" folders the removal deletes at once and schedules for deletion at the next
  // restart, from the machine's ProgramFilesDir values: in a 32-bit process on 64-bit Windows the
  // 32-bit folder goes at once and the native one at restart; elsewhere the native folder both
  // ways. An empty text: the value is missing or no absolute drive path.
  static void GetMessengerFolders(std::string& DeleteNow, std::string& DeleteAtRestart);
  // The component manager's command: program and parameters.
  static std::string ComponentManagerProgram();
  static std::string ComponentManagerParameters();
};

class TZVLiveMessenger {
 public:
  TZVLiveMessenger();
  ~TZVLiveMessenger();
  TZVLiveMessenger(const TZVLiveMessenger&) = delete;
  TZVLiveMessenger& operator=(const TZVLiveMessenger&) = delete;

  const std::string Name = "Windows Live Messenger";
  const std::string ProgramFile = "MSNMSGR.EXE";
  std::string FileName;
  // The Uninstall entry named exactly Name; none without one.
  std::unique_ptr<zvapps::TInstalledApp> App;
  bool Installed = false;

  // Installed with the program file or the Uninstall entry.
  void Detect();
  // Runs the Installer's removal of App's product and waits for it; False without App, with a
  // product code that is no plain {GUID}, or when the Installer does not report success.
  bool Remove(bool ShowRestartPrompt);

  // Whether a text is exactly one product code: "{" 8-4-4-4-12 hexadecimal digits "}".
  static bool IsProductCode(const std::string& Code);

 private:
  std::unique_ptr<zvapps::TZVInstalledRegApps> reader_;
};
