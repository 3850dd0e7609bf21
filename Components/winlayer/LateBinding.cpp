#include "Components/winlayer/LateBinding.h"

#include "Components/winlayer/NTException.h"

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
  everInitialized_ = true;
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
  if (++counter_ != 0) return;
  if (handle_) modules::FreeLibrary(handle_);
  handle_ = nullptr;
  entries_.clear();
  library_.clear();
}

void BindingUnit::EnsureInitialized() {
  // A program that did not run the package initialization still gets its entry points; the
  // binding then lives until the process ends.
  bool needed;
  {
    std::lock_guard guard(lock_);
    needed = !everInitialized_;
  }
  if (needed) Initialize();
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
