// A full scan with every registered area under typical answers, beside reading directly what the
// areas read (the floor any scan pays): the registry values they compare, the Run, service and
// Uninstall keys they walk, the browsers' files and the statistics rows. First on the default
// machine as installed (with its year of statistics), then on a machine with 1,000 more installed
// programs (Uninstall keys with their folders) and a year of statistics for them. Each internet
// area is also scanned on the calling thread, so the one that costs more than its reads shows
// itself; the scan and the direct reads also run in turn, so that a busy machine's swings fall on
// both alike. Last, the autostart area alone on a machine crowded with start-up entries and tasks,
// beside reading the same Run values, shortcuts and task documents directly.
#include <chrono>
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
#include "Components/ZVApps/ZVPSAPI.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/UsageHistory.h"
#include "tools/testsupport/TestSupport.h"

namespace {

constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// Set in main: the two browser files as the host sees them.
std::filesystem::path gPrefsJs, gOpera6Ini;

// Runs whole scans with every registered area, as the window does.
class ScanRunner {
 public:
  ScanRunner() {
    // This thread is the program's main thread: an area may hand work to it (the installed
    // applications' reports), so it runs the dispatcher while it waits, as the window does.
    win::MainThreadDispatcher::SetMainThread();
    scanner_.OnFinish = [this](TZVTuningPossibilityScanner*, bool) {
      std::lock_guard lock(m_);
      finished_ = true;
      win::MainThreadDispatcher::Queue([] {});  // wakes the waiting main thread
    };
    ZVTuningPossibilityRegister::RegisterAreas(scanner_);
  }

  // One scan; the number of possibilities it found.
  std::size_t Run() {
    {
      std::lock_guard lock(m_);
      finished_ = false;
    }
    scanner_.Start();
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (finished_) break;
      }
      win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(100));
    }
    std::vector<std::shared_ptr<IZVTuningPossibility>> found;
    scanner_.EnumPossibilities(found);
    return found.size();
  }

 private:
  TZVTuningPossibilityScanner scanner_;
  std::mutex m_;
  bool finished_ = false;
};

void FullScan(benchmark::State& state) {
  ScanRunner scan;
  std::size_t found = 0;
  for (auto _ : state) {
    found = scan.Run();
    benchmark::DoNotOptimize(found);
  }
  state.counters["possibilities"] = static_cast<double>(found);
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services";

// Every subkey of a key, each with `read` called on its full path.
template <class Read>
void EachSubkey(win::HKEY root, const std::string& path, win::REGSAM view, Read read) {
  win::RegKey key;
  if (win::RegOpenKeyEx(root, path, 0, win::KEY_READ | view, key.put()) != 0) return;
  std::string name;
  for (win::DWORD i = 0; win::RegEnumKeyEx(key.get(), i, &name) == 0; ++i) read(path + "\\" + name);
}

// Every value of a key read.
std::size_t ReadValues(win::HKEY root, const std::string& path, win::REGSAM view) {
  win::RegKey key;
  if (win::RegOpenKeyEx(root, path, 0, win::KEY_READ | view, key.put()) != 0) return 0;
  std::string name;
  win::DWORD type = 0;
  std::vector<win::BYTE> data;
  std::size_t seen = 0;
  for (win::DWORD i = 0; win::RegEnumValue(key.get(), i, &name, &type, &data) == 0; ++i) seen += data.size();
  return seen;
}

// What the areas read, read once each: the system settings, the TCP/IP parameters, Internet
// Explorer's two counts, prefs.js and opera6.ini; the Run keys; every service's key; every
// Uninstall entry's values and its install folder; Windows Search's two values; and every row of
// the statistics the unused programs are judged by.
std::size_t ReadWhatTheAreasRead() {
  std::size_t seen = 0;
  auto count = [&](const auto& v) { seen += v ? 1 : 0; };
  count(win::RegGetString(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout"));
  count(win::RegGetDword(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", "WaitToKillAppTimeout"));
  count(win::RegGetDword(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                         "ClearPageFileAtShutdown"));
  count(win::RegGetString(win::HKEY_CURRENT_USER, "Control Panel\\Desktop", "MenuShowDelay"));
  count(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL"));
  count(win::RegGetDword(win::HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPer1_0Server"));
  count(win::RegGetDword(win::HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPerServer"));
  count(win::RegGetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows Search", "CurrentVersion"));
  count(win::RegGetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows Search", "DataDirectory"));
  seen += Slurp(gPrefsJs).size() + Slurp(gOpera6Ini).size();
  seen += ReadValues(win::HKEY_LOCAL_MACHINE, kRunKey, win::KEY_WOW64_32KEY);
  seen += ReadValues(win::HKEY_LOCAL_MACHINE, kRunKey, win::KEY_WOW64_64KEY);
  seen += ReadValues(win::HKEY_CURRENT_USER, kRunKey, 0);
  EachSubkey(win::HKEY_LOCAL_MACHINE, kServices, 0, [&](const std::string& path) {
    count(win::RegGetDword(win::HKEY_LOCAL_MACHINE, path, "Start"));
  });
  auto uninstall = [&](win::HKEY root, win::REGSAM view) {
    EachSubkey(root, kUninstall, view, [&](const std::string& path) {
      seen += ReadValues(root, path, view);
      if (auto where = win::RegGetString(root, path, "InstallLocation", view))
        if (auto host = win::HostPathFromWinPath(*where)) seen += std::filesystem::is_directory(*host) ? 1 : 0;
    });
  };
  uninstall(win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_32KEY);
  uninstall(win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_64KEY);
  uninstall(win::HKEY_CURRENT_USER, 0);
  zvprogst::CStatisticsDatabase db(zvprogst::MachineDatabaseLocation());
  if (db.Open() == 0) {
    zvprogst::SqlRows rows;
    if (db.Query("SELECT Date, ProductID, StartCounter, RunningTime FROM Products", rows)) seen += rows.size();
    if (db.Query("SELECT ProductID, NrOfEntries FROM StartMenuEntries", rows)) seen += rows.size();
  }
  return seen;
}

void DirectReads(benchmark::State& state) {
  std::size_t seen = 0;
  for (auto _ : state) {
    seen = ReadWhatTheAreasRead();
    benchmark::DoNotOptimize(seen);
  }
}

// The direct reads and a scan in turn, one of each per iteration, so that both meet the same
// moments of a busy machine: run apart, each meets its own, and the load of a build beside them
// can swing from one to the other by more than the scan's whole cost. `ratio` is the scan's time
// over the direct reads' time, each summed over the repetition.
void ScanBesideDirectReads(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ScanRunner scan;
  Clock::duration direct{}, scanned{};
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(ReadWhatTheAreasRead());
    const auto read = Clock::now();
    found = scan.Run();
    const auto end = Clock::now();
    direct += read - start;
    scanned += end - read;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["direct_ms"] = ms(direct);
  state.counters["scan_ms"] = ms(scanned);
  state.counters["ratio"] = ms(direct) > 0 ? ms(scanned) / ms(direct) : 0;
  state.counters["possibilities"] = static_cast<double>(found);
}

// ---- a machine with 1,000 more installed programs -----------------------------------------------

constexpr int kCrowdPrograms = 1000;

// The questionnaire as tools/tuning/typical-answers.reg gives it.
void StoreTypicalAnswers() {
  const std::pair<const char*, win::DWORD> answers[] = {{"CorporateUse", 3},  {"PenInput", 3},
                                                        {"Printers", 1},      {"Internet_Profile", 7},
                                                        {"VisualEffects", 3}, {"UnusedProgramsDayLimit", 60}};
  for (const auto& [name, value] : answers)
    Zvregistry::SetProductRegDWORDValue("Pacemoor\\Questionnaire", name, value, true, false, false);
}

// The statistics client where setup puts it, and a year of statistics for `programs`, as
// `zelvo-machine install` writes them.
void InstallStatistics(const std::vector<zvprogst::HistoryProgram>& programs) {
  const auto folder = *win::HostPathFromWinPath("C:\\Program Files\\Zelvo Software\\Zelvo Utilities");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(ZVPSAPI_PATH, folder / zvapps::kZVPSAPIFileName,
                             std::filesystem::copy_options::overwrite_existing);
  if (const win::DWORD e = zvprogst::WriteUsageHistory(programs, zvprogst::kDefaultHistoryDays, zvprogst::Now())) {
    std::fprintf(stderr, "the statistics could not be written: error %u\n", static_cast<unsigned>(e));
    std::exit(1);
  }
}

// Points the process at a second default machine with 1,000 more programs in the 32-bit view's
// Uninstall key, each with its folder, and a year of statistics: a third used lately, a third long
// ago, a third never. Made once, after the benchmarks of the default machine have run.
void CrowdPrograms() {
  static std::unique_ptr<zelvo::test::FreshMachine> machine;
  if (machine) return;
  machine = std::make_unique<zelvo::test::FreshMachine>();
  StoreTypicalAnswers();
  auto programs = zvprogst::DefaultHistoryPrograms();
  for (int i = 0; i < kCrowdPrograms; ++i) {
    const std::string name = "Crowd App " + std::to_string(i);
    const std::string folder = "C:\\Program Files (x86)\\Crowd Apps\\" + name;
    const auto host = *win::HostPathFromWinPath(folder);
    std::filesystem::create_directories(host);
    std::ofstream(host / "app.exe") << "MZ";
    std::ofstream(host / "uninst.exe") << "MZ";
    const std::string key = std::string(kUninstall) + "\\" + name;
    const win::REGSAM view = win::KEY_WOW64_32KEY;
    win::RegSetString(win::HKEY_LOCAL_MACHINE, key, "DisplayName", name, win::REG_SZ, view);
    win::RegSetString(win::HKEY_LOCAL_MACHINE, key, "Publisher", "Crowd Software", win::REG_SZ, view);
    win::RegSetString(win::HKEY_LOCAL_MACHINE, key, "DisplayVersion", "1.0." + std::to_string(i), win::REG_SZ, view);
    win::RegSetString(win::HKEY_LOCAL_MACHINE, key, "InstallLocation", folder, win::REG_SZ, view);
    win::RegSetString(win::HKEY_LOCAL_MACHINE, key, "DisplayIcon", folder + "\\app.exe", win::REG_SZ, view);
    win::RegSetString(win::HKEY_LOCAL_MACHINE, key, "UninstallString", "\"" + folder + "\\uninst.exe\"", win::REG_SZ,
                      view);
    switch (i % 3) {
      case 0: programs.push_back({"M32:" + name, 300, 1, 1, false}); break;
      case 1: programs.push_back({"M32:" + name, 330, 200, 1, false}); break;
      default: programs.push_back({"M32:" + name, -1, -1, 1, false}); break;
    }
  }
  InstallStatistics(programs);
  Corekit::TPrefsJSEditor prefs;
  if (prefs.Load("")) gPrefsJs = win::HostPathFromWinPath(prefs.FileName()).value_or("");
  ZVOpera::TZVOpera opera;
  opera.Init();
  gOpera6Ini = win::HostPathFromWinPath(opera.Prefs->GetPreferencesFileName()).value_or("");
}

void DirectReadsThousandPrograms(benchmark::State& state) {
  CrowdPrograms();
  DirectReads(state);
}

void FullScanThousandPrograms(benchmark::State& state) {
  CrowdPrograms();
  FullScan(state);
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
BENCHMARK(ScanBesideDirectReads)->UseManualTime()->MinTime(2.0);
// Then the machine with 1,000 more programs.
BENCHMARK(DirectReadsThousandPrograms)->UseRealTime();
BENCHMARK(FullScanThousandPrograms)->UseRealTime();
// Last: they crowd the machine.
BENCHMARK(AutostartDirectReads)->UseRealTime();
BENCHMARK(AutostartAreaCrowded)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zelvo::test::TempDir machine;
  ::setenv("ZELVO_MACHINE", (machine.path() / "machine").c_str(), 1);
  win::machine::SetProgramIs32Bit(true);  // as the optimizer runs: "M32:" entries are its own view's
  win::machine::ResetFolderCache();
  Zvregistry::CurrentOS();  // creates the default machine before timing starts
  // Typical answers and the installed statistics, so the areas find what a user's scan finds.
  StoreTypicalAnswers();
  InstallStatistics(zvprogst::DefaultHistoryPrograms());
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
