#include "Outside/ZVBase/ZVBase.h"

#include <memory>

#include "Platform/registry/MachineInfo.h"

namespace ZVBase {

namespace {
thread_local std::unique_ptr<TZVFsRedirection> t_instance;
}

bool IsCurrentProcessWow64() { return win::machine::ProgramIs32Bit() && win::machine::Is64BitMachine(); }

TZVFsRedirection* TZVFsRedirection::GetInstance() {
  if (!t_instance) {
    t_instance = std::make_unique<TZVFsRedirection>();
    t_instance->enabled_ = IsCurrentProcessWow64();
  }
  return t_instance.get();
}

void TZVFsRedirection::ReleaseInstance() { t_instance.reset(); }

bool TZVFsRedirection::EnableRedirection() {
  if (!IsCurrentProcessWow64()) return false;
  enabled_ = true;
  return true;
}

bool TZVFsRedirection::DisableRedirection() {
  enabled_ = false;
  return true;
}

}  // namespace ZVBase
