#include "Velocor/ui/VelocorStartup.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <QApplication>

#include "Outside/Corekit/UndoCenter.h"
#include "Platform/com/Com.h"
#include "Platform/core/Paths.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/MessageBox.h"
#include "Platform/ui/WindowMessages.h"
#include "Units/ZVAppInit.h"
#include "Units/ZVExceptionHandler.h"
#include "Units/ZVMessageBox.h"
#include "Units/ZVPluggableHTTPHandler.h"
#include "Units/ZVPluggableHTTPHandlerQt.h"
#include "Units/ZVWindowBridge.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/ui/VelocorSnapshot.h"
#include "Velocor/ui/ZVAppInstancePools.h"
#include "Velocor/ui/ufrmQuestionnaire.h"
#include "Velocor/ui/ufrmMain.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ClassKey() { return "CLSID\\" + win::GuidToString(Units::CLSID_ZVPluggableHTTPHandler); }

}  // namespace

int ComRegistrationSwitch(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
    const std::string name = Lower(arg.substr(1));
    if (name == "regserver") return 1;
    if (name == "unregserver") return -1;
  }
  return 0;
}

bool RegisterComServer(const std::string& programPath) {
  const std::string key = ClassKey();
  return win::RegSetString(win::HKEY_CLASSES_ROOT, key, "", "TInternalProtocolHandler") == 0 &&
         win::RegSetString(win::HKEY_CLASSES_ROOT, key + "\\LocalServer32", "", programPath) == 0;
}

void UnregisterComServer() { win::RegDeleteTree(win::HKEY_CLASSES_ROOT, ClassKey()); }

int PumpUntilTabBarLoaded(const TfrmMain& window) {
  int pass = 0;
  for (; pass <= 2000; ++pass) {
    if (window.TabBarLoaded()) break;
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pass;
}

namespace {

constexpr const char* kTitle = "Zelvo Velocor";

// Phase 2 of the start, the program block, once the application object and the start-up
// checks are there.
int RunProgramBlock(const std::vector<std::string>& args, const TVelocorStartup& startup);

}  // namespace

int VelocorMain(int argc, char** argv, const TVelocorStartup& startup) {
  win::machine::SetProgramIs32Bit(true);  // as the suite's desktop programs are
  UndoCenter::SetProgramName("Velocor");  // the undo centre lists its backup sessions by program
  // The exception policy comes first, before the suite's start-up checks can raise anything.
  Units::InstallExceptionPolicy();
  Units::RegisterZelvoUrlScheme();
  Units::TZVApplication app(argc, argv);
  Units::InstallQtMessageBoxHandler();
  Units::ZVAppInitialize();
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // An exception out of the program block ends the program with its message shown, never with
  // an abort and nothing said (a damaged data file names itself here).
  try {
    return RunProgramBlock(args, startup);
  } catch (const std::exception& e) {
    win::MessageBox(nullptr, e.what(), kTitle, win::MB_OK | win::MB_ICONERROR);
  } catch (...) {
    win::MessageBox(nullptr, "Zelvo Velocor ended after an unknown error.", kTitle, win::MB_OK | win::MB_ICONERROR);
  }
  Units::ZVAppFinalize();
  return 1;
}

namespace {

int RunProgramBlock(const std::vector<std::string>& args, const TVelocorStartup& startup) {

  // The application's title first: the instance's window carries it.
  QApplication::setApplicationName(kTitle);
  QApplication::setApplicationDisplayName(kTitle);

  // One instance: a second start hands its command line to the first, which comes to the front.
  Units::ServeWindowMessagesFromEventLoop();
  Velocor::TZVAppInstancePools& pools = Velocor::TZVAppInstancePools::GetInstance();
  if (pools.GetPool("").HandleStartup()) return 0;

  if (const int com = ComRegistrationSwitch(args); com != 0) {
    std::string program;
    win::GetModuleFileName(nullptr, program);
    if (com > 0 && !RegisterComServer(program)) return 1;
    if (com < 0) UnregisterComServer();
    return 0;
  }

  const std::string first = args.empty() ? std::string() : Lower(args[0]);
  const bool questionnaireSwitch = first == "/questionnaire";
  {
    TZVQuestionnaire questionnaire;
    if (!questionnaire.IsComplete() || questionnaireSwitch) {
      const bool ok = startup.ShowQuestionnaire ? startup.ShowQuestionnaire(questionnaire) : [&] {
        TfrmQuestionnaire dialog;
        dialog.LoadAnswers(questionnaire);
        return dialog.exec() == QDialog::Accepted;
      }();
      if (!ok) return 0;
      if (const win::UINT message = win::RegisterWindowMessage("VelocorUpdate"); message != 0)
        win::PostMessage(win::HWND_BROADCAST, message, 0, 1);
    }
  }
  if (questionnaireSwitch) return 0;

  TfrmMainOptions options = startup.Window;
  options.FirstArgument = args.empty() ? std::string() : args[0];
  TfrmMain window(options);
  if (const char* snapshot = std::getenv("ZELVO_SNAPSHOT"); snapshot && *snapshot) ArmSnapshot(window, snapshot);
  pools.SetOnRaise([&window] {
    window.showNormal();
    window.raise();
    window.activateWindow();
  });
  // Whichever way this block is left, a later start finds no window gone to raise.
  struct TForgetRaise {
    Velocor::TZVAppInstancePools& pools;
    ~TForgetRaise() { pools.SetOnRaise(nullptr); }
  } forgetRaise{pools};
  if (startup.OnMainWindow) startup.OnMainWindow(window);
  window.show();
  PumpUntilTabBarLoaded(window);
  const int code = QApplication::exec();
  Units::ZVAppFinalize();
  return code;
}

}  // namespace
