// The event log component reading and describing a 100,000-record log (each description from
// the source's message file, as a viewer shows it) beside evtexport reading a backup of the same
// log, in one run on one machine; prints both times and their ratio.
//   build/release/Components/winlayer/winlayer_eventlog_bench [records]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Components/winlayer/EventLog.h"
#include "Platform/core/Paths.h"
#include "Platform/eventlog/EventLogFile.h"
#include "Platform/eventlog/EventLogStore.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  zelvo::test::FreshMachine machine;
  // The source and its message file, as the component's tests register them.
  fs::path const system32 = machine.path() / "drive_c" / "Windows" / "System32";
  fs::copy_file(fs::path(ZELVO_WINLAYER_TEST_IMAGES) / "TestEvents.dll", system32 / "TestEvents.dll",
                fs::copy_options::overwrite_existing);
  win::RegSetString(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZBench",
                    "EventMessageFile", "%SystemRoot%\\System32\\TestEvents.dll", win::REG_EXPAND_SZ);

  // The log is laid down in one write: the subject here is reading it.
  std::vector<win::BYTE> image = win::evlog::EncodeHeader({});
  for (std::size_t i = 0; i < records; ++i) {
    win::EventLogRecord r;
    r.recordNumber = static_cast<win::DWORD>(i + 1);
    r.timeGenerated = r.timeWritten = 1700000000u + static_cast<win::DWORD>(i);
    r.eventId = 0x40000064;
    r.eventType = win::EVENTLOG_INFORMATION_TYPE;
    r.sourceName = "ZBench";
    r.computerName = "BENCHPC";
    r.strings = {"file" + std::to_string(i) + ".txt", "Ann"};
    auto bytes = win::evlog::EncodeRecord(r);
    image.insert(image.end(), bytes->begin(), bytes->end());
  }
  win::evlog::EnsureLogFolder();
  std::ofstream(win::evlog::LogFolder() / "Application.evt", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

  auto start = std::chrono::steady_clock::now();
  std::size_t described = 0;
  {
    winlayer::TNTEventLog log;
    log.SourceName = "Application";
    log.SetActive(true);
    int const count = log.Count();
    for (int i = 0; i < count; ++i) described += log.GetItems(i).size();
    if (static_cast<std::size_t>(count) != records) {
      std::fprintf(stderr, "the component counted %d records\n", count);
      return 1;
    }
    log.BackupFileName = win::WinPathFromHostPath(machine.path() / "bench.evt");
    auto const component = Seconds(start);

    log.BackupEventlog();
    std::string const command = "evtexport '" + (machine.path() / "bench.evt").string() + "' > /dev/null 2>&1";
    start = std::chrono::steady_clock::now();
    int const rc = std::system(command.c_str());
    auto const oracle = Seconds(start);
    if (rc != 0) {
      std::fprintf(stderr, "evtexport failed (%d)\n", rc);
      return 1;
    }
    std::printf("records                      %zu\n", records);
    std::printf("component, read + describe   %.3f s  (%.2f us a record, %zu bytes of text)\n", component,
                component * 1e6 / double(records), described);
    std::printf("evtexport of its backup      %.3f s  (%.2f us a record)\n", oracle, oracle * 1e6 / double(records));
    std::printf("ratio component / evtexport  %.2f\n", component / oracle);
  }
  return 0;
}
