#pragma once
// One unit of late-bound entry points: the library chosen at initialization, the entry
// pointers looked up by name, and the once-per-process counting of initializations.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Components/winlayer/ModuleExports.h"

namespace winlayer {

class BindingUnit {
 public:
  // `names`: wrapper name and the export it binds. `missingSuffix` ends the failure text.
  BindingUnit(std::function<std::string()> chooseLibrary,
              std::vector<std::pair<std::string, std::string>> names, std::string missingSuffix);

  // The unit's initialization and finalization with the counter: work is done only by the
  // first initialization and the matching last finalization.
  void Initialize();
  void Finalize();

  const std::string& LibraryName() const { return library_; }
  bool Loaded() const { return handle_ != nullptr; }

  // The entry of a wrapper, cast to its type; raises ENTException (code 0) when it is empty.
  template <typename F>
  F Entry(const std::string& wrapper) {
    return reinterpret_cast<F>(Lookup(wrapper));
  }

  // Whether the entry is present, without raising.
  bool Has(const std::string& wrapper);

 private:
  modules::FARPROC Lookup(const std::string& wrapper);
  void EnsureInitialized();
  void Unbind();  // with lock_ held

  std::function<std::string()> choose_;
  std::vector<std::pair<std::string, std::string>> names_;
  std::string missingSuffix_;
  std::mutex lock_;
  int counter_ = 0;
  // Bound by a call without the package initialization, for the machine named.
  bool implicit_ = false;
  std::string implicitMachine_;
  std::string library_;
  modules::HMODULE handle_ = nullptr;
  std::map<std::string, modules::FARPROC> entries_;
};

// Calls a bound entry with the arguments unchanged.
#define WINLAYER_CALL(unit, Type, name, ...) ((unit).Entry<Type>(name)(__VA_ARGS__))

}  // namespace winlayer
