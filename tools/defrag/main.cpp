// zelvo-defrag: drives the defragmentation engine in this process, the way the service does for
// its clients, so a volume of the machine can be analysed or optimized from a shell and every
// state change, the progress and the statistics can be watched. With --pipe it asks the running
// service over its pipe instead and prints the same lines.
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/BackendLive.h"
#include "Services/ZVDefrag/Server/engine/BackendTypes.h"
#include "Services/ZVDefrag/Server/engine/Volume.h"
#include "Services/ZVDefrag/Server/engine/VolumeList.h"
#include "Services/ZVDefrag/Server/service/PipeClient.h"

namespace {

using namespace zvdefrag;

constexpr const char* kUsage =
    "usage: zelvo-defrag [--pipe] <letter>: analyse|optimize|reset\n"
    "  --pipe     ask the running defragmentation service instead of working in this process\n"
    "  analyse    open the volume and build the picture of its files\n"
    "  optimize   analyse, then move files so that each is in one piece and the used clusters\n"
    "             lie together at the start of the volume\n"
    "  reset      close the volume\n"
    "Cluster moves need an administrator; the volume is one of the machine's (zelvo-machine volume list).\n";

const char* StateName(std::uint32_t s) {
  switch (s) {
    case BackendState_None: return "closed";
    case BackendState_Opening: return "opening";
    case BackendState_Opened: return "opened";
    case BackendState_Analysing: return "analysing";
    case BackendState_Analysed: return "analysed";
    case BackendState_Optimizing: return "optimizing";
    case BackendState_Optimized: return "optimized";
  }
  return "unknown";
}

// The state and progress lines, one per state change and per whole percent: the engine already
// throttles its events, and a line per percent keeps a log readable.
struct Lines {
  std::uint32_t lastState = ~0u;
  int lastPercent = -1;

  void State(std::uint32_t state) {
    if (state == lastState) return;
    std::printf("state %u: %s\n", state, StateName(state));
    std::fflush(stdout);
    lastState = state;
    lastPercent = -1;
  }
  void Progress(std::uint32_t state, std::uint64_t pos, std::uint64_t range) {
    if (range == 0) return;
    int percent = static_cast<int>(pos >= range ? 100 : pos * 100 / range);
    if (percent == lastPercent) return;
    lastPercent = percent;
    std::printf("  %s %d%%\n", StateName(state), percent);
    std::fflush(stdout);
  }
};

// What the volume's callbacks report to the waiting main thread.
struct Watch {
  std::mutex lock;
  std::condition_variable changed;
  Lines lines;
  std::uint32_t error = 0;
  bool failed = false;
};

void OnVolumeEvent(std::uint64_t context, IVolume& volume, std::uint32_t event, std::uint32_t value) {
  auto& watch = *reinterpret_cast<Watch*>(static_cast<std::uintptr_t>(context));
  std::lock_guard guard(watch.lock);
  if (event == VolumeEvent_Progress) {
    watch.lines.Progress(volume.GetState(), volume.GetProgressPos(), volume.GetProgressRange());
    return;
  }
  watch.lines.State(volume.GetState());
  if (value != 0) {
    watch.failed = true;
    watch.error = value;
  }
  watch.changed.notify_all();
}

int Fail(const std::string& what, std::uint32_t error) {
  std::string text = win::FormatSystemMessage(error);
  if (text.empty()) text = "engine error";
  std::fprintf(stderr, "zelvo-defrag: %s: %s (error 0x%X)\n", what.c_str(), text.c_str(), error);
  return 1;
}

// The machine's storage reports there a cluster move it found recorded but did not apply, because
// another writer changed the volume since (its source in the Application log).
constexpr const char* kMoveEventSource = "VolumeMoves";

// The number of the Application log's newest record, 0 for none.
win::DWORD NewestEventRecord() {
  win::HANDLE log = win::OpenEventLog("", "Application");
  if (!log) return 0;
  win::DWORD oldest = 0, count = 0;
  bool const known = win::GetOldestEventLogRecord(log, &oldest) && win::GetNumberOfEventLogRecords(log, &count);
  win::CloseEventLog(log);
  return known && count ? oldest + count - 1 : 0;
}

// What the machine's storage reported after record `after`, one line each on standard error.
void PrintMoveEvents(win::DWORD after) {
  win::HANDLE log = win::OpenEventLog("", "Application");
  if (!log) return;
  std::vector<win::BYTE> buffer(64 * 1024);
  win::DWORD flags = win::EVENTLOG_SEEK_READ | win::EVENTLOG_FORWARDS_READ;
  for (int pass = 0; pass < 1000; ++pass) {
    win::DWORD got = 0, needed = 0;
    if (!win::ReadEventLog(log, flags, after + 1, buffer.data(), static_cast<win::DWORD>(buffer.size()), &got, &needed)) {
      if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) break;
      buffer.resize(needed);
      continue;
    }
    flags = win::EVENTLOG_SEQUENTIAL_READ | win::EVENTLOG_FORWARDS_READ;
    std::vector<win::EventLogRecord> records;
    win::DecodeEventLogRecords(buffer.data(), got, &records);
    for (const auto& r : records)
      if (r.sourceName == kMoveEventSource && !r.strings.empty())
        std::fprintf(stderr, "zelvo-defrag: %s\n", r.strings.front().c_str());
  }
  win::CloseEventLog(log);
}

// The moves the volume refused in this run, with the last one's reason; false when there were any.
bool ReportRefusals(IVolume& volume, const std::string& letter) {
  auto* live = dynamic_cast<CVolume*>(&volume);
  auto* engine = live ? dynamic_cast<CBackend_Live*>(&live->Engine()) : nullptr;
  if (!engine) return true;
  CBackend_Live::SRefusals const refused = engine->Refusals();
  if (refused.Count == 0) return true;
  std::string why = win::FormatSystemMessage(refused.LastError);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  if (!refused.LastDiagnostic.empty()) why += " (" + refused.LastDiagnostic + ")";
  std::fprintf(stderr, "zelvo-defrag: %s refused %llu moves; the last: %s (error 0x%X)\n", letter.c_str(),
               static_cast<unsigned long long>(refused.Count), why.c_str(), refused.LastError);
  return false;
}

void PrintStatistics(const SVolumeStatistics& s) {
  std::printf("clusters %llu of %llu bytes, %llu bytes free; ", static_cast<unsigned long long>(s.ClusterCount),
              static_cast<unsigned long long>(s.BytesPerCluster), static_cast<unsigned long long>(s.FreeBytes));
  std::printf("files %llu, folders %llu, fragmented %llu, fragmentation %.1f%%\n",
              static_cast<unsigned long long>(s.Files), static_cast<unsigned long long>(s.Directories),
              static_cast<unsigned long long>(s.FragmentedFiles), s.FragmentationPercent);
}

void PrintStatistics(IVolume& volume) {
  SVolumeStatistics s{};
  volume.GetStatistics(s);
  PrintStatistics(s);
}

// The in-process run's lines from one of the service's notices; the notice's error, 0 for none.
std::uint32_t ShowNotice(const SPipeReceived& notice, Lines& lines) {
  const std::vector<std::uint8_t>& p = notice.Payload;
  if (notice.Param == PipeMessage_VolumeProgress && p.size() >= 32)
    lines.Progress(lines.lastState, win::ReadLe64(p.data() + 16), win::ReadLe64(p.data() + 24));
  if (notice.Param != PipeMessage_VolumeStatus || p.size() < 24) return 0;
  lines.State(win::ReadLe32(p.data() + 16));
  return notice.Result;
}

int RunOverPipe(const std::string& letter, const std::string& command, std::uint32_t target) {
  std::string volumeName;
  if (!win::GetVolumeNameForVolumeMountPoint(letter + "\\", volumeName))
    return Fail("there is no volume " + letter, win::GetLastError());
  CPipeClient client;
  if (!client.Connect()) return Fail("the defragmentation service does not answer", win::GetLastError());
  if (!client.Authenticate()) {
    // Turned away before an answer: the service holds as many of this account's connections as
    // it takes ("busy"), or it went away.
    if (client.Result() == 0)
      return Fail(win::GetLastError() == win::ERROR_PIPE_BUSY ? "the defragmentation service is busy"
                                                                : "the defragmentation service did not answer",
                  win::GetLastError());
    return Fail("the defragmentation service refused this account", client.Result());
  }
  SPipeReceived reply;
  auto answered = [&](bool sent) { return sent ? reply.Result : win::GetLastError(); };
  if (std::uint32_t rc = answered(client.SetVolumeEvents(volumeName, 3, 3, reply)))
    return Fail(letter + " is not a volume the service works on", rc);
  std::printf("%s %s\n", letter.c_str(), volumeName.c_str());

  Lines lines;
  std::uint32_t error = 0;
  auto reach = [&](std::uint32_t state) {
    if ((error = answered(client.SetTargetState(volumeName, state, reply))) != 0) return false;
    bool there = reply.Payload.size() >= 24 && win::ReadLe32(reply.Payload.data() + 16) == state;
    for (SPipeReceived notice; !there;) {
      if (!client.NextNotice(notice)) {
        error = win::GetLastError();
        return false;
      }
      if ((error = ShowNotice(notice, lines)) != 0) return false;
      there = notice.Param == PipeMessage_VolumeStatus && notice.Payload.size() >= 24 &&
              win::ReadLe32(notice.Payload.data() + 16) == state && win::ReadLe32(notice.Payload.data() + 20) == state;
    }
    return true;
  };
  // The figures as the service sends them: eight 64-bit numbers, then the percentage's bits.
  auto statistics = [&] {
    if ((error = answered(client.GetStatistics(volumeName, reply))) != 0) return false;
    if (reply.Payload.size() < 16 + 72) {
      error = win::ERROR_INVALID_DATA;
      return false;
    }
    const std::uint8_t* b = reply.Payload.data() + 16;
    SVolumeStatistics s{};
    std::uint64_t* const fields[] = {&s.BytesPerCluster, &s.ClusterCount, &s.TotalBytes,      &s.FreeBytes,
                                     &s.Files,           &s.Directories,  &s.FragmentedFiles, &s.Reserved};
    for (std::size_t i = 0; i < 8; ++i) *fields[i] = win::ReadLe64(b + 8 * i);
    s.FragmentationPercent = std::bit_cast<double>(win::ReadLe64(b + 64));
    PrintStatistics(s);
    return true;
  };
  bool done = reach(target);
  if (done && target == BackendState_Optimized) {
    std::printf("before optimizing: ");
    done = statistics() && reach(BackendState_Analysed);
    if (done) std::printf("after optimizing: ");
  }
  if (done && target != BackendState_None) done = statistics();
  if (!done) return Fail(command + " of " + letter + " failed", error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  bool const overPipe = argc == 4 && std::strcmp(argv[1], "--pipe") == 0;
  if (argc != 3 && !overPipe) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string letter = argv[argc - 2], command = argv[argc - 1];
  if (letter.size() != 2 || letter[1] != ':' || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::uint32_t target;
  if (command == "analyse" || command == "analyze") target = BackendState_Analysed;
  else if (command == "optimize" || command == "optimise") target = BackendState_Optimized;
  else if (command == "reset") target = BackendState_None;
  else {
    std::fputs(kUsage, stderr);
    return 2;
  }

  if (overPipe) return RunOverPipe(letter, command, target);
  PrepareEngineHeap();

  std::string volumeName;
  if (!win::GetVolumeNameForVolumeMountPoint(letter + "\\", volumeName))
    return Fail("there is no volume " + letter, win::GetLastError());
  // The volume list already opens the volume, and the open recovers what a dead mover left.
  win::DWORD const eventsBefore = NewestEventRecord();
  auto list = CVolumeList::GetInstance();
  auto volume = list->FindVolume(volumeName);
  if (!volume) return Fail(letter + " is not a volume the engine works on", win::ERROR_INVALID_DRIVE);

  Watch watch;
  auto context = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&watch));
  volume->Subscribe(context, OnVolumeEvent, kVolumeEventMaskStatus | kVolumeEventMaskProgress);
  std::printf("%s %s\n", letter.c_str(), volumeName.c_str());
  // The volume moves one state at a time; a failure lowers its target, which ends the wait too.
  auto reach = [&](std::uint32_t state) {
    if (!volume->SetTargetState(state)) return false;
    std::unique_lock guard(watch.lock);
    watch.changed.wait(guard, [&] {
      return watch.failed || (volume->GetState() == state && volume->GetTargetState() == state);
    });
    return !watch.failed;
  };
  bool done = reach(target);
  if (done && target == BackendState_Optimized) {
    // The figures of an optimized volume are those its analysis found before the moves; a
    // fresh analysis shows what the moves left.
    std::printf("before optimizing: ");
    PrintStatistics(*volume);
    done = reach(BackendState_Analysed);
    if (done) std::printf("after optimizing: ");
  }
  volume->Unsubscribe(context, nullptr, kVolumeEventMaskAll);
  PrintMoveEvents(eventsBefore);
  // An optimize whose moves the volume refused did not do what it was asked.
  bool const allMoved = target != BackendState_Optimized || ReportRefusals(*volume, letter);
  if (!done) return Fail(command + " of " + letter + " failed", watch.error ? watch.error : volume->GetLastError());
  if (target != BackendState_None) PrintStatistics(*volume);
  return allMoved ? 0 : 1;
}
