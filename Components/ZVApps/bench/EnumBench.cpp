// The list of installed applications with slow data over 500 Uninstall entries, beside reading
// the same registry values directly and `du -sb` of the same install folders, in one run. Each
// side runs several times, alternating, and the medians are compared. Beside the wall time, the
// CPU time the process spent is shown: the collector runs at idle priority, so on a busy computer
// its wall time is mostly time spent waiting for a processor.
// Run: build/release/Components/ZVApps/zvapps_enum_bench [runs]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/ZVApps/ZVInstalledApps.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 500;
constexpr int kFilesPerFolder = 20;
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// What the list reads of each entry.
const char* const kValues[] = {"DisplayName", "AppName",        "Publisher",   "InstallDate", "DisplayVersion",
                               "DisplayIcon", "ParentKeyName",  "WindowsInstaller", "SystemComponent",
                               "UninstallString", "NoModify", "NoRemove", "NoRepair", "ModifyPath",
                               "URLInfoAbout", "HelpLink", "InstallLocation", "EstimatedSize"};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// User and system time of the whole process so far.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// 500 entries in the 32-bit view, each with its own install folder of files and no size of its
// own, so the slow pass works the size out.
void MakeEntries(const fs::path& drive) {
  std::string reg = "Windows Registry Editor Version 5.00\n\n";
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = "Bench App " + std::to_string(i);
    const std::string folder = "C:\\Program Files (x86)\\" + name;
    const fs::path host = drive / "Program Files (x86)" / name;
    fs::create_directories(host);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(host / ("file" + std::to_string(f) + ".bin"), std::ios::binary) << std::string(100 + i + f * 37, 'x');
    std::ofstream(host / "uninst.exe", std::ios::binary) << "MZ";
    reg += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name + "]\n";
    reg += "\"DisplayName\"=\"" + name + "\"\n\"Publisher\"=\"Bench Works\"\n\"DisplayVersion\"=\"1." +
           std::to_string(i) + "\"\n\"InstallDate\"=\"20090101\"\n\"InstallLocation\"=\"" + Escaped(folder) +
           "\"\n\"UninstallString\"=\"" + Escaped("\"" + folder + "\\uninst.exe\" /S") + "\"\n\n";
  }
  auto r = win::ImportRegText(reg);
  if (r.error) {
    std::fprintf(stderr, "zvapps_enum_bench: import failed: %s\n", r.message.c_str());
    std::exit(1);
  }
}

double EnumWithSlowData(int& count, double& cpu) {
  zvapps::TZVInstalledApps apps;
  bool done = false;
  apps.OnState = [&](void*, zvapps::TZVInstalledAppsState state, zvapps::HRESULT) { done = state == zvapps::iasDone; };
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  apps.Enum(true, false);
  while (!done) win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(50));
  const double s = Seconds(start);
  cpu = CpuSeconds() - cpuStart;
  count = apps.GetCount();
  return s;
}

double DirectReads(std::uint64_t& sizes, double& cpu) {
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  sizes = 0;
  win::RegKey uninstall;
  win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kUninstall, 0, win::KEY_READ, uninstall.put());
  std::string name;
  for (win::DWORD i = 0; win::RegEnumKeyEx(uninstall.get(), i, &name) == win::ERROR_SUCCESS; ++i) {
    win::RegKey key;
    if (win::RegOpenKeyEx(uninstall.get(), name, 0, win::KEY_READ, key.put()) != win::ERROR_SUCCESS) continue;
    for (const char* value : kValues) {
      std::vector<win::BYTE> data;
      win::DWORD type = 0;
      if (win::RegQueryValueEx(key.get(), value, &type, &data) == win::ERROR_SUCCESS) sizes += data.size();
    }
  }
  cpu = CpuSeconds() - cpuStart;
  return Seconds(start);
}

double Du(const fs::path& folder, std::string& total) {
  const auto start = Clock::now();
  total = zelvo::test::HostCommandOutput("du -sbc '" + folder.string() + "'/Bench\\ App\\ * | tail -1");
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  zelvo::test::FreshMachine machine;
  win::machine::SetProgramIs32Bit(true);
  win::MainThreadDispatcher::SetMainThread();
  const fs::path drive = machine.path() / "drive_c";
  MakeEntries(drive);

  std::vector<double> enumTimes, readTimes, duTimes, enumCpu, readCpu;
  int count = 0;
  std::uint64_t bytes = 0;
  std::string du;
  for (int r = 0; r < runs; ++r) {
    double cpu = 0;
    enumTimes.push_back(EnumWithSlowData(count, cpu));
    enumCpu.push_back(cpu);
    readTimes.push_back(DirectReads(bytes, cpu));
    readCpu.push_back(cpu);
    duTimes.push_back(Du(drive / "Program Files (x86)", du));
  }
  const double e = Median(enumTimes), d = Median(readTimes), u = Median(duTimes);
  std::printf("entries listed                      %d (of %d made)\n", count, kEntries);
  std::printf("Enum with slow data                 %8.3f s (median of %d)\n", e, runs);
  std::printf("direct reads of the same values     %8.3f s (%llu bytes of values)\n", d,
              static_cast<unsigned long long>(bytes));
  std::printf("du -sb of the install folders       %8.3f s (%s)\n", u, du.substr(0, du.find('\t')).c_str());
  std::printf("Enum / (reads + du)                 %8.2f\n", e / (d + u));
  std::printf("CPU time: Enum %.3f s, direct reads %.3f s (medians)\n", Median(enumCpu), Median(readCpu));
  return 0;
}
