// A full scan of the default machine with every area the engine has, beside reading the same
// registry values directly (the floor any scan pays).
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <benchmark/benchmark.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"
#include "Velocor/engine/ZVTuningPossibilitySystemSettings.h"
#include "tools/testsupport/TestSupport.h"

namespace {

void FullScan(benchmark::State& state) {
  TZVTuningPossibilityScanner scanner;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  scanner.OnFinish = [&](TZVTuningPossibilityScanner*, bool) {
    std::lock_guard lock(m);
    finished = true;
    cv.notify_all();
  };
  scanner.AddArea(std::make_shared<TZVTuningPossibilitySystemSettingsArea>());
  std::vector<std::shared_ptr<IZVTuningPossibility>> found;
  for (auto _ : state) {
    finished = false;
    scanner.Start();
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return finished; });
    }
    scanner.EnumPossibilities(found);
    benchmark::DoNotOptimize(found.size());
  }
  state.counters["possibilities"] = static_cast<double>(found.size());
}

void DirectRegistryReads(benchmark::State& state) {
  for (auto _ : state) {
    auto a = win::RegGetString(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout");
    auto b = win::RegGetDword(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", "WaitToKillAppTimeout");
    auto c = win::RegGetDword(win::HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                              "ClearPageFileAtShutdown");
    auto d = win::RegGetString(win::HKEY_CURRENT_USER, "Control Panel\\Desktop", "MenuShowDelay");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(d);
  }
}

// The same area scanned on the calling thread: the scan's own work without the thread hand-off.
void AreaScanOnCallingThread(benchmark::State& state) {
  auto area = std::make_shared<TZVTuningPossibilitySystemSettingsArea>();
  for (auto _ : state) {
    area->Clear();
    area->Scan();
    benchmark::DoNotOptimize(area->GetCount());
  }
  area->Clear();
}

BENCHMARK(DirectRegistryReads)->UseRealTime();
BENCHMARK(AreaScanOnCallingThread)->UseRealTime();
BENCHMARK(FullScan)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zelvo::test::TempDir machine;
  ::setenv("ZELVO_MACHINE", (machine.path() / "machine").c_str(), 1);
  win::machine::ResetFolderCache();
  Zvregistry::CurrentOS();  // creates the default machine before timing starts
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
