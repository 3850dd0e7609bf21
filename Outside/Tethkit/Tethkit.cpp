#include "Outside/Tethkit/Tethkit.h"

#include <mutex>

#include "Platform/modules/MachineModules.h"

namespace Tethkit {

namespace {

// The machine's remote-access calls as rasapi32's exports.
void AddRasExports(std::vector<win::modules::ExportEntry>& out) {
  using win::modules::ToProc;
  out.push_back({"rasapi32.dll", "RasEnumEntriesA", ToProc(&win::RasEnumEntries), 0, false});
  out.push_back({"rasapi32.dll", "RasGetEntryPropertiesA", ToProc(&win::RasGetEntryProperties), 0, false});
}

struct Binding {
  TRasEnumEntriesA enumEntries = nullptr;
  TRasGetEntryPropertiesA getProperties = nullptr;
};

const Binding& Bound() {
  static std::once_flag once;
  static Binding binding;
  std::call_once(once, [] {
    win::modules::AddExportSource(&AddRasExports);
    // Kept loaded for the process, as the package keeps its binding.
    win::modules::HMODULE module = win::modules::LoadLibrary("rasapi32.dll");
    if (!module) return;
    binding.enumEntries = reinterpret_cast<TRasEnumEntriesA>(win::modules::GetProcAddress(module, "RasEnumEntriesA"));
    binding.getProperties =
        reinterpret_cast<TRasGetEntryPropertiesA>(win::modules::GetProcAddress(module, "RasGetEntryPropertiesA"));
  });
  return binding;
}

}  // namespace

TRasEnumEntriesA RasEnumEntriesA() { return Bound().enumEntries; }
TRasGetEntryPropertiesA RasGetEntryPropertiesA() { return Bound().getProperties; }

}  // namespace Tethkit
