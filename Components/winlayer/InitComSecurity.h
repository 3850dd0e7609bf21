#pragma once
// COM prepared for the library's COM-based components: the calling thread in a single-threaded
// apartment and the process's security at impersonation level, before any object is made.
//
// A program that links this unit has its start-up hook replaced by one that runs the hook it
// replaced and then DoInitComSecurity, so the main thread is prepared when the program starts
// (win::RunProgramStartHook). In a shared library nothing is installed.
namespace winlayer {

// Once per thread: CoInitializeEx(apartment-threaded) and CoInitializeSecurity(impersonate).
// Neither result is examined: a thread already in the other apartment model, or a process whose
// security is set already, is accepted as it is. COM is never uninitialised here.
void DoInitComSecurity();

// Whether this thread has been prepared.
bool ComSecurityInitialized();

}  // namespace winlayer
