// A full scan of the default machine with every registered area under typical answers, beside
// reading the same registry values and browser files directly (the floor any scan pays). Each area
// is also scanned on the calling thread, so the one that costs more than its reads shows itself.
// Last, the autostart area alone on a machine crowded with start-up entries and tasks, beside
// reading the same Run values, shortcuts and task documents directly.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <benchmark/benchmark.h>

#include "Components/ZVOpera/ZVOpera.h"
#include "Outside/Corekit/PrefsJSEditor.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Outside/Vodudezi/StartUpManager.h"
#include "Platform/shell/ShellLink.h"
#include "Platform/taskscheduler/TaskScheduler.h"
#include "Velocor/engine/ZVTuningPossibilityAutostart.h"
#include "Velocor/engine/ZVTuningPossibilityBrowser.h"
#include "Velocor/engine/ZVTuningPossibilityINetSettings.h"
#include "Velocor/engine/ZVTuningPossibilityPerformance.h"
#include "Velocor/engine/ZVTuningPossibilityRegister.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"
#include "Velocor/engine/ZVTuningPossibilitySystemSettings.h"
#include "Velocor/engine/ZVTuningPossibilityTcpSettings.h"
#include "tools/testsupport/TestSupport.h"

namespace {

constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// Set in main: the two browser files as the host sees them.
std::filesystem::path gPrefsJs, gOpera6Ini;

void FullScan(benchmark::State& state) {
  TZVTuningPossibilityScanner scanner;
  std::mutex m;
  bool finished = false;
  // This thread is the program's main thread: an area may hand work to it (the installed
  // applications' reports), so it runs the dispatcher while it waits, as the window does.
  win::MainThreadDispatcher::SetMainThread();
  scanner.OnFinish = [&](TZVTuningPossibilityScanner*, bool) {
    std::lock_guard lock(m);
    finished = true;
    win::MainThreadDispatcher::Queue([] {});  // wakes the waiting main thread
  };
  ZVTuningPossibilityRegister::RegisterAreas(scanner);
  std::vector<std::shared_ptr<IZVTuningPossibility>> found;
  for (auto _ : state) {
    found.clear();
    {
      std::lock_guard lock(m);
      finished = false;
    }
    scanner.Start();
    for (;;) {
      {
        std::lock_guard lock(m);
        if (finished) break;
      }
      win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(100));
    }
    scanner.EnumPossibilities(found);
    benchmark::DoNotOptimize(found.size());
  }
  state.counters["possibilities"] = static_cast<double>(found.size());
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the areas read, read once each: the system settings, the TCP/IP parameters, Internet
// Explorer's two counts, prefs.js and opera6.ini.
void DirectReads(benchmark::State& state) {
  for (auto _ : state) {
    auto a = win::RegGetString(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout");
    auto b = win::RegGetDword(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", "WaitToKillAppTimeout");
    auto c = win::RegGetDword(win::HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                              "ClearPageFileAtShutdown");
    auto d = win::RegGetString(win::HKEY_CURRENT_USER, "Control Panel\\Desktop", "MenuShowDelay");
    auto e = win::RegGetDword(win::HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL");
    auto f = win::RegGetDword(win::HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPer1_0Server");
    auto g = win::RegGetDword(win::HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPerServer");
    const std::string prefs = Slurp(gPrefsJs), opera = Slurp(gOpera6Ini);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(prefs.size() + opera.size());
  }
}

// One area scanned on the calling thread: its own work without the thread hand-off.
template <class Area>
void AreaScanOnCallingThread(benchmark::State& state) {
  auto area = std::make_shared<Area>();
  for (auto _ : state) {
    area->Clear();
    area->Scan();
    benchmark::DoNotOptimize(area->GetCount());
  }
  state.counters["possibilities"] = static_cast<double>(area->GetCount());
  area->Clear();
}

// ---- the autostart area on a crowded machine -------------------------------------------------

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr int kRunMachine = 100, kRunMachine64 = 50, kRunUser = 100, kShortcuts = 50, kTasks = 1000;

// 300 start-up entries (the Run keys of both views and the user's, and shortcuts in the common
// Startup folder) and 1,000 scheduled tasks, made once, after the benchmarks of the default
// machine have run.
void Crowd() {
  static bool done = false;
  if (done) return;
  done = true;
  win::machine::SetProgramIs32Bit(true);  // as the optimizer runs
  auto program = [](int i) {
    const std::string file = "C:\\Program Files (x86)\\Crowd\\tool" + std::to_string(i) + ".exe";
    if (i % 2 == 0) {
      const auto host = *win::HostPathFromWinPath(file);
      std::filesystem::create_directories(host.parent_path());
      std::ofstream(host) << "MZ";
    }
    return file;
  };
  int i = 0;
  for (int k = 0; k < kRunMachine; ++k, ++i)
    win::RegSetString(win::HKEY_LOCAL_MACHINE, kRunKey, "Crowd " + std::to_string(i), "\"" + program(i) + "\" /x", win::REG_SZ,
                      win::KEY_WOW64_32KEY);
  for (int k = 0; k < kRunMachine64; ++k, ++i)
    win::RegSetString(win::HKEY_LOCAL_MACHINE, kRunKey, "Crowd " + std::to_string(i), "\"" + program(i) + "\" /x", win::REG_SZ,
                      win::KEY_WOW64_64KEY);
  for (int k = 0; k < kRunUser; ++k, ++i)
    win::RegSetString(win::HKEY_CURRENT_USER, kRunKey, "Crowd " + std::to_string(i), program(i) + " -min");
  const auto startup = *win::HostPathFromWinPath(TZVStartUpManager::CommonStartupFolder());
  for (int k = 0; k < kShortcuts; ++k, ++i) {
    const auto bytes = win::MakeShellLink(program(i));
    std::ofstream(startup / ("Crowd " + std::to_string(i) + ".lnk"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::shared_ptr<win::ITaskFolder> root, crowd;
  if (win::FAILED(TZVStartUpManager::TaskRootFolder(&root)) || win::FAILED(root->CreateFolder("Crowd", &crowd))) {
    std::fprintf(stderr, "the task folder could not be made\n");
    std::exit(1);
  }
  for (int k = 0; k < kTasks; ++k) {
    win::TaskDefinitionData d;
    win::TaskTriggerData weekly;
    weekly.type = win::TASK_TRIGGER_WEEKLY;
    weekly.startBoundary = "2008-01-01T10:00:00";
    weekly.daysOfWeek = win::TASK_MONDAY;
    d.triggers = {weekly};
    d.actions = {{program(k), "/task", ""}};
    d.registrationInfo.author = "Crowd";
    if (win::FAILED(crowd->RegisterTaskDefinition("Task " + std::to_string(k), d, win::TASK_CREATE, "", "",
                                                  win::TASK_LOGON_NONE, nullptr))) {
      std::fprintf(stderr, "task %d could not be written\n", k);
      std::exit(1);
    }
  }
}

// The floor: every Run value, every shortcut and every task document read once, as plain
// registry and file reads and the documents' parse.
void AutostartDirectReads(benchmark::State& state) {
  Crowd();
  const auto startup = *win::HostPathFromWinPath(TZVStartUpManager::CommonStartupFolder());
  const auto tasks = *win::HostPathFromWinPath("C:\\Windows\\System32\\Tasks");
  for (auto _ : state) {
    std::size_t seen = 0;
    auto run = [&](win::HKEY root, win::REGSAM view) {
      win::RegKey key;
      if (win::RegOpenKeyEx(root, kRunKey, 0, win::KEY_READ | view, key.put()) != 0) return;
      std::string name;
      win::DWORD type = 0;
      std::vector<win::BYTE> data;
      for (win::DWORD i = 0; win::RegEnumValue(key.get(), i, &name, &type, &data) == 0; ++i)
        seen += win::RegDataToString(data).value_or("").size();
    };
    run(win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_32KEY);
    run(win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_64KEY);
    run(win::HKEY_CURRENT_USER, 0);
    for (const auto& e : std::filesystem::directory_iterator(startup)) {
      const std::string bytes = Slurp(e.path());
      auto link = win::ReadShellLinkTarget(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      seen += link.target ? link.target->size() : 0;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(tasks)) {
      if (!e.is_regular_file()) continue;
      win::TaskDefinitionData d;
      if (win::SUCCEEDED(win::ParseTaskXml(Slurp(e.path()), &d))) seen += d.actions.size();
    }
    benchmark::DoNotOptimize(seen);
  }
}

void AutostartAreaCrowded(benchmark::State& state) {
  Crowd();
  auto area = std::make_shared<TZVTuningPossibilityAutostartArea>();
  for (auto _ : state) {
    area->Clear();
    area->Scan();
    benchmark::DoNotOptimize(area->GetCount());
  }
  state.counters["entries"] = area->Manager ? area->Manager->Entries().Count() : 0;
  state.counters["possibilities"] = static_cast<double>(area->GetCount());
  area->Clear();
}

BENCHMARK(DirectReads)->UseRealTime();
BENCHMARK(AreaScanOnCallingThread<TZVTuningPossibilitySystemSettingsArea>)->UseRealTime();
BENCHMARK(AreaScanOnCallingThread<TZVTuningPossibilityTcpSettingsArea>)->UseRealTime();
BENCHMARK(AreaScanOnCallingThread<TZVTuningPossibilityINetSettingsArea>)->UseRealTime();
BENCHMARK(AreaScanOnCallingThread<TZVTuningPossibilityPerformanceArea>)->UseRealTime();
BENCHMARK(AreaScanOnCallingThread<TZVTuningPossibilityBrowserArea>)->UseRealTime();
BENCHMARK(FullScan)->UseRealTime();
// Last: they crowd the machine.
BENCHMARK(AutostartDirectReads)->UseRealTime();
BENCHMARK(AutostartAreaCrowded)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zelvo::test::TempDir machine;
  ::setenv("ZELVO_MACHINE", (machine.path() / "machine").c_str(), 1);
  win::machine::ResetFolderCache();
  Zvregistry::CurrentOS();  // creates the default machine before timing starts
  // The typical connection (a DSL line), so the internet areas find what a user's scan finds.
  Zvregistry::SetProductRegDWORDValue("Pacemoor\\Questionnaire", "Internet_Profile", 7, true, false, false);
  Corekit::TPrefsJSEditor prefs;
  if (prefs.Load("")) gPrefsJs = win::HostPathFromWinPath(prefs.FileName()).value_or("");
  ZVOpera::TZVOpera opera;
  opera.Init();
  gOpera6Ini = win::HostPathFromWinPath(opera.Prefs->GetPreferencesFileName()).value_or("");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
