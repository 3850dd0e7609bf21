#include "Outside/Recorder/Regsvr32.h"

#include <cstdio>
#include <cstdlib>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"

namespace zelvo::recorder {

namespace {

constexpr unsigned kFailArguments = 1;
constexpr unsigned kFailLoad = 3;
constexpr unsigned kFailEntry = 4;
constexpr unsigned kFailRegistration = 5;

[[noreturn]] void Fail(unsigned code, bool silent, const std::string& text) {
  // The machine shows no box for a program of its own: the text goes to the log unless silent.
  if (!silent) std::fprintf(stderr, "regsvr32: %s\n", text.c_str());
  win::ExitProcess(code);
}

}  // namespace

void RunRegsvr32(const std::vector<std::string>& arguments) {
  bool unregister = false;
  bool silent = false;
  std::string module;
  for (const std::string& a : arguments) {
    if (a.size() == 2 && (a[0] == '/' || a[0] == '-')) {
      char const flag = static_cast<char>(a[1] | 0x20);
      if (flag == 'u') unregister = true;
      else if (flag == 's') silent = true;
      else Fail(kFailArguments, silent, "unrecognized flag: " + a);
    } else if (module.empty()) {
      module = a;
    } else {
      Fail(kFailArguments, silent, "more than one module: " + a);
    }
  }
  if (module.empty()) Fail(kFailArguments, silent, "no module named");
  if (win::DWORD chosen = win::machine::OutsideExitCode("regsvr32.exe")) win::ExitProcess(chosen);
  if (const char* wow = std::getenv("ZELVO_RECORDER_32BIT"); wow && *wow == '1') win::machine::SetProgramIs32Bit(true);

  win::modules::HMODULE const m = win::modules::LoadLibrary(module);
  if (!m)
    Fail(kFailLoad, silent, "LoadLibrary(\"" + module + "\") failed: error " + std::to_string(win::GetLastError()));
  const char* const entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto const proc = win::modules::GetProcAddress(m, entry);
  if (!proc) Fail(kFailEntry, silent, std::string(entry) + " was not found in " + module);
  auto const call = reinterpret_cast<win::LONG (*)()>(proc);
  win::LONG const hr = call();
  win::modules::FreeLibrary(m);
  if (hr != 0) Fail(kFailRegistration, silent, std::string(entry) + " in " + module + " failed: " + std::to_string(hr));
  win::ExitProcess(0);
}

}  // namespace zelvo::recorder
