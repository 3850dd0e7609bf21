#include "Units/ZVExceptionHandler.h"

#include <csignal>
#include <mutex>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

#include "Components/winlayer/SysAssert.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/registry/Registry.h"
#include "Platform/ui/MessageBox.h"

namespace Units {

namespace {

bool ReadFlag() {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, "Software\\Zelvo", 0, win::KEY_QUERY_VALUE, &key) != 0) return false;
  win::DWORD type = 0;
  win::BYTE data[4] = {};
  win::DWORD size = sizeof data;
  bool const read = win::RegQueryValueEx(key, "ExceptionHandling", &type, data, &size) == 0;
  win::RegCloseKey(key);
  return read && type == win::REG_DWORD && size == 4 && (data[0] | data[1] | data[2] | data[3]) != 0;
}

std::once_flag g_once;
bool g_toSystem = false;

// Ends the process with the breakpoint signal; no handler of the program's can take it.
[[noreturn]] void RaiseBreakpoint() {
  std::signal(SIGTRAP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTRAP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(SIGTRAP);
  std::_Exit(128 + SIGTRAP);  // not reached: the default action ends the process
}

std::string Describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = std::string(status == 0 && name ? name : typeid(e).name()) + ": " + e.what();
    std::free(name);
    return text;
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

void InstallExceptionPolicy() {
  std::call_once(g_once, [] { g_toSystem = ReadFlag(); });
}

bool ExceptionHandlingToSystem() {
  InstallExceptionPolicy();
  return g_toSystem;
}

void HandleApplicationException(std::exception_ptr error) {
  if (!error) return;
  if (ExceptionHandlingToSystem()) {
    try {
      std::rethrow_exception(error);
    } catch (const winlayer::EAssertionFailed& e) {
      win::MessageBox(nullptr, std::string(e.what()) + ".", QCoreApplication::applicationName().toStdString(),
                      win::MB_OK | win::MB_ICONERROR);
    } catch (...) {
    }
    RaiseBreakpoint();
  }
  Corekit::Log("exception swallowed in the event loop: " + Describe(error));
}

TZVApplication::TZVApplication(int& argc, char** argv) : QApplication(argc, argv) { InstallExceptionPolicy(); }

bool TZVApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    HandleApplicationException(std::current_exception());
    return false;
  }
}

}  // namespace Units
