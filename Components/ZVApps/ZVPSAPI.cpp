#include "Components/ZVApps/ZVPSAPI.h"

#include <cmath>
#include <memory>
#include <mutex>

#include "Components/ZVApps/ZVComHelper.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvfileutils.h"
#include "Platform/core/Strings.h"
#include "Platform/modules/MachineModules.h"

namespace zvapps {

namespace {

using CreateManagerFn = std::uint32_t (*)(std::uint32_t, std::uint32_t*);
using CloseManagerFn = void (*)(std::uint32_t);
using GetStatisticsFn = std::uint32_t (*)(std::uint32_t, std::uint32_t, const char16_t*, std::uint64_t,
                                          std::uint64_t, ZVPS_PROGRAM_STATISTICS*);
using GetUnusedFn = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t*);
using EnumeratorFn = void (*)(std::uint32_t);
using MoveNextFn = std::uint32_t (*)(std::uint32_t);
using GetCurrentFn = std::uint32_t (*)(std::uint32_t, char16_t*, std::uint32_t*);
using GetPrefetchDateFn = std::uint32_t (*)(win::FILETIME*);

// What package start bound; read-only afterwards. A caller keeps it alive for its call, so an
// end meanwhile cannot pull the library away under it.
struct Bindings {
  win::modules::HMODULE module = nullptr;
  CreateManagerFn create = nullptr;
  CloseManagerFn close = nullptr;
  GetStatisticsFn getStatistics = nullptr;
  win::modules::FARPROC getGuiStatistics = nullptr;  // looked up only
  GetUnusedFn getUnused = nullptr;
  EnumeratorFn reset = nullptr;
  MoveNextFn moveNext = nullptr;
  EnumeratorFn closeEnumerator = nullptr;
  GetCurrentFn getCurrent = nullptr;
  GetPrefetchDateFn getPrefetchDate = nullptr;

  ~Bindings() {
    if (module) win::modules::FreeLibrary(module);
  }
};

// Never destroyed: the library is released at the package's end (ZVPSAPIEnd), not among the
// process's exit-time clean-up, where the module table may be gone already.
struct PackageState {
  std::mutex lock;
  std::shared_ptr<const Bindings> bindings;
  bool started = false;
};
PackageState& State() {
  static auto* state = new PackageState;
  return *state;
}

template <typename F>
void Bind(win::modules::HMODULE module, const char* name, F& target) {
  target = reinterpret_cast<F>(win::modules::GetProcAddress(module, name));
}

std::shared_ptr<const Bindings> Current() {
  {
    std::lock_guard guard(State().lock);
    if (State().started) return State().bindings;
  }
  ZVPSAPIStart();
  std::lock_guard guard(State().lock);
  return State().bindings;
}

}  // namespace

void ZVPSAPIStart() {
  {
    std::lock_guard guard(State().lock);
    if (State().started) return;
  }
  auto bindings = std::make_shared<Bindings>();
  const std::string path = OutsideLibraryPath(kZVPSAPIFileName);
  if (!path.empty()) bindings->module = win::modules::LoadLibrary(path);
  if (win::modules::HMODULE m = bindings->module) {
    Bind(m, "ZVPSCreateProgramStatisticsManager", bindings->create);
    Bind(m, "ZVPSCloseProgramStatisticsManager", bindings->close);
    Bind(m, "ZVPSGetProgramStatistics", bindings->getStatistics);
    Bind(m, "ZVPSGetProgramGUIStatistics", bindings->getGuiStatistics);
    Bind(m, "ZVPSGetUnusedPrograms", bindings->getUnused);
    Bind(m, "ZVPSProgramEnumeratorReset", bindings->reset);
    Bind(m, "ZVPSProgramEnumeratorMoveNext", bindings->moveNext);
    Bind(m, "ZVPSProgramEnumeratorClose", bindings->closeEnumerator);
    Bind(m, "ZVPSProgramEnumeratorGetCurrent", bindings->getCurrent);
    Bind(m, "ZVPSGetPrefetchDate", bindings->getPrefetchDate);
  }
  std::lock_guard guard(State().lock);
  if (State().started) return;  // another thread started first; ours goes with its library
  State().bindings = std::move(bindings);
  State().started = true;
}

void ZVPSAPIEnd() {
  std::shared_ptr<const Bindings> last;
  std::lock_guard guard(State().lock);
  last.swap(State().bindings);
  State().started = false;
}

bool ZVPSAPILoaded() {
  auto b = Current();
  return b && b->module;
}

std::uint32_t ZVPSCreateProgramStatisticsManager(std::uint32_t param) {
  auto b = Current();
  std::uint32_t handle = 0;
  if (!b || !b->create || b->create(param, &handle) != 0) return 0;
  return handle;
}

void ZVPSCloseProgramStatisticsManager(std::uint32_t handle) {
  auto b = Current();
  if (b && b->close) b->close(handle);
}

bool ZVPSGetProgramStatistics(std::uint32_t handle, std::uint32_t kind, const std::string& productId,
                              ZVPS_PROGRAM_STATISTICS& record) {
  auto b = Current();
  if (!b || !b->getStatistics) return false;
  const std::u16string wide = win::Utf8ToUtf16(productId);
  return b->getStatistics(handle, kind, wide.c_str(), 0, 0, &record) == 0;
}

double ZVPSGetPrefetchDate() {
  auto b = Current();
  win::FILETIME date{};
  if (b && b->getPrefetchDate && b->getPrefetchDate(&date) == 0) return Zvfileutils::FileTimeToDateTime(date);
  return std::floor(Corekit::Now());
}

TUnusedPrograms::TUnusedPrograms(std::uint32_t param1, std::uint32_t param2) {
  auto b = Current();
  std::uint32_t handle = 0;
  if (!b || !b->getUnused || b->getUnused(param1, param2, &handle) != 0) {
    failed_ = true;
    return;
  }
  handle_ = handle;
}

TUnusedPrograms::~TUnusedPrograms() {
  if (handle_ == 0) return;
  auto b = Current();
  if (b && b->closeEnumerator) b->closeEnumerator(handle_);
}

void TUnusedPrograms::Reset() {
  auto b = Current();
  if (handle_ != 0 && b && b->reset) b->reset(handle_);
}

bool TUnusedPrograms::Next() {
  auto b = Current();
  return handle_ != 0 && b && b->moveNext && b->moveNext(handle_) == 0;
}

std::string TUnusedPrograms::GetCurrent() {
  auto b = Current();
  if (handle_ == 0 || !b || !b->getCurrent) return {};
  char16_t buffer[261] = {};
  std::uint32_t size = 260;
  if (b->getCurrent(handle_, buffer, &size) != 0) return {};
  // The library says how long the text is; the terminator we put last bounds it either way.
  std::size_t length = 0;
  while (length < size && length < 260 && buffer[length]) ++length;
  return win::Utf16ToUtf8(std::u16string_view(buffer, length));
}

}  // namespace zvapps
