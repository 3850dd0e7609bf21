#pragma once
// What happens to an exception that reaches the application's event loop unhandled (thrown in an
// event handler or during message processing). One machine-wide value decides:
// HKLM\Software\Zelvo "ExceptionHandling", a REG_DWORD not 0, hands every such exception to the
// host: the process ends with SIGTRAP (the breakpoint), after a failed assertion has shown its
// message. Anything else (missing, another type, 0, any read error) keeps the program running:
// the exception is swallowed and noted in the suite's diagnostic log (Corekit::Log), nothing is
// shown.
//
// An access violation is a signal here, never an exception: nothing in the program catches it,
// so it ends the process with SIGSEGV under either setting.
#include <exception>

#include <QApplication>

namespace Units {

// Reads the value (once per process, at the first call) and keeps the policy for the process's
// life. main calls it first, before the suite's start-up checks.
void InstallExceptionPolicy();
// The policy's setting: true when every exception goes to the host.
bool ExceptionHandlingToSystem();

// The application's exception event: applies the policy to `error`. Returns only when the
// exception was swallowed.
void HandleApplicationException(std::exception_ptr error);

// Runs `body` where no exception may leave: a function that Qt's or the browser engine's own code
// calls (a page's alert, a timer's callback) and that would otherwise unwind through frames built
// without exceptions, which ends the process. An exception is handed to the policy here, on the
// calling thread, which is the main thread for every such callback.
template <class Body>
void GuardedCall(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

// The application object of the suite's programs: every event goes through the policy.
class TZVApplication : public QApplication {
 public:
  TZVApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace Units
