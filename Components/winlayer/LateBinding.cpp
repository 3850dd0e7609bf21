#include "Components/winlayer/LateBinding.h"

#include "Components/winlayer/NTException.h"
#include "Platform/core/MachineFolder.h"

namespace winlayer {

void modules::AddLibraryExports() {
  for (ExportSource source : {&AddRegistryExports, &AddSecurityExports, &AddServiceExports, &AddNetApiExports,
                              &AddTerminalServicesExports, &AddSspiExports})
    AddExportSource(source);
}

BindingUnit::BindingUnit(std::function<std::string()> chooseLibrary,
                         std::vector<std::pair<std::string, std::string>> names, std::string missingSuffix)
    : choose_(std::move(chooseLibrary)), names_(std::move(names)), missingSuffix_(std::move(missingSuffix)) {}

void BindingUnit::Initialize() {
  std::lock_guard guard(lock_);
  // The package's initialization takes over a binding made without it, binding afresh, so that
  // what it binds follows the machine and the exports of now.
  if (implicit_ && counter_ == -1) Unbind();
  if (counter_-- != 0) return;
  library_ = choose_();
  modules::AddLibraryExports();
  handle_ = modules::LoadLibrary(library_);
  entries_.clear();
  if (!handle_) return;
  for (auto const& [wrapper, exportName] : names_) entries_[wrapper] = modules::GetProcAddress(handle_, exportName);
}

void BindingUnit::Finalize() {
  std::lock_guard guard(lock_);
  if (++counter_ == 0) Unbind();
}

void BindingUnit::Unbind() {
  counter_ = 0;
  implicit_ = false;
  if (handle_) modules::FreeLibrary(handle_);
  handle_ = nullptr;
  entries_.clear();
  library_.clear();
}

void BindingUnit::EnsureInitialized() {
  // A program that did not run the package initialization, or calls in after its last
  // finalization, still gets its entry points; the binding then lives until the process ends,
  // or until the process moves to another machine, whose version may choose another library.
  std::string const machine = win::machine::Folder().string();
  bool rebind = false, needed;
  {
    std::lock_guard guard(lock_);
    rebind = implicit_ && counter_ == -1 && implicitMachine_ != machine;
    needed = counter_ == 0 || rebind;
  }
  if (rebind) Finalize();
  if (!needed) return;
  Initialize();
  std::lock_guard guard(lock_);
  implicit_ = true;
  implicitMachine_ = machine;
}

bool BindingUnit::Has(const std::string& wrapper) {
  EnsureInitialized();
  std::lock_guard guard(lock_);
  auto it = entries_.find(wrapper);
  return it != entries_.end() && it->second != nullptr;
}

modules::FARPROC BindingUnit::Lookup(const std::string& wrapper) {
  EnsureInitialized();
  std::lock_guard guard(lock_);
  auto it = entries_.find(wrapper);
  if (it != entries_.end() && it->second) return it->second;
  RaiseException("Cannot load library \"" + library_ + "\"" + missingSuffix_, 0);
}

}  // namespace winlayer
