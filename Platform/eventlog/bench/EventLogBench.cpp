// ReportEvent through the log writer (as every account but the owner reports) beside the
// owner's in-process ReportEvent, on the same machine and log, in the same run.
#include <string>

#include <benchmark/benchmark.h>

#include "Platform/eventlog/EventLog.h"
#include "Platform/eventlog/EventLogStore.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

void ClearApplicationLog() {
  HANDLE log = OpenEventLog("", "Application");
  if (log) {
    ClearEventLog(log, "");
    CloseEventLog(log);
  }
}

void Report(benchmark::State& state, bool throughWriter) {
  ClearApplicationLog();
  evlog::SetReportThroughWriter(throughWriter);
  HANDLE source = RegisterEventSource("", "ZBench Source");
  std::vector<std::string> strings = {"The bench reports an event", std::string(64, 'x')};
  std::vector<BYTE> data(32, 7);
  for (auto _ : state) {
    if (!ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 1, 1000, nullptr, strings, data)) {
      state.SkipWithError(("ReportEvent failed: " + std::to_string(GetLastError())).c_str());
      break;
    }
  }
  DeregisterEventSource(source);
  evlog::SetReportThroughWriter(false);
}

void BM_ReportEventInProcess(benchmark::State& state) { Report(state, false); }
BENCHMARK(BM_ReportEventInProcess);

void BM_ReportEventThroughWriter(benchmark::State& state) { Report(state, true); }
BENCHMARK(BM_ReportEventThroughWriter);

}  // namespace

int main(int argc, char** argv) {
  zelvo::test::FreshMachine machine;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
