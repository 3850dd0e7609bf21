// CPU time of one poll of the process list with its recording, at the machine's own process
// count and with 2,000 more processes spawned here, beside the CPU time of `ps -e` listing the
// same processes in the same run.
//
//   Poll/extra:N/first   every process is new: the poll records them all (the worst poll)
//   Poll/extra:N/steady  nothing changed since the last poll (the usual poll)
//   PsE/extra:N          `ps -e` run as a child, its own CPU time (user + system)
//
// And the hourly walk of every user's Start menu folder over 50 users' hives (run as root):
//
//   UsersWalk/direct     each hive opened by SQLite itself and the folder read with the
//                        registry's own queries: what root did before it read copies
//   UsersWalk/fresh      the service's walk (GetUserShellFolders) with every hive new to the
//                        process or changed since: each is copied and checked
//   UsersWalk/unchanged  the same walk again, no hive changed: the copies in hand are read
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/core/MachineFolder.h"
#include "Platform/registry/MachineInfo.h"
#include "Services/ProgramStatisticsSvc/DataCollector.h"
#include "Services/ProgramStatisticsSvc/StartMenuEntries.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace {

using zvprogst::CDataCollector;

// Sleeping children that make up the extra processes.
class Sleepers {
 public:
  void EnsureCount(std::size_t n) {
    while (pids_.size() < n) {
      pid_t pid = 0;
      char arg0[] = "sleep", arg1[] = "3600";
      char* argv[] = {arg0, arg1, nullptr};
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

Sleepers& TheSleepers() {
  static Sleepers s;
  return s;
}

zelvo::test::TempDir& Machine() {
  static zelvo::test::TempDir dir;
  return dir;
}

std::size_t CountProcesses() {
  zvprogst::ProcessList list;
  zvprogst::GetProcessList(list);
  return list.size();
}

void Poll(benchmark::State& state, bool first) {
  TheSleepers().EnsureCount(static_cast<std::size_t>(state.range(0)));
  zvprogst::DatabaseKey key{};
  zvprogst::BuildDatabaseKey(key);
  CDataCollector collector({Machine().path() / "db" / "a" / "b", key, {}});
  if (collector.Database().Open() != 0) {
    state.SkipWithError("database did not open");
    return;
  }
  collector.PollProcesses();
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      collector.FlushRuns(zvprogst::kServiceStopped);  // forget the list: every process is new again
      collector.Database().Execute("DELETE FROM Applications");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(collector.PollProcesses());
  }
  state.counters["processes"] = static_cast<double>(CountProcesses());
}

void BM_PollFirst(benchmark::State& state) { Poll(state, true); }
void BM_PollSteady(benchmark::State& state) { Poll(state, false); }

void BM_PsE(benchmark::State& state) {
  TheSleepers().EnsureCount(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char arg0[] = "ps", arg1[] = "-e";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("ps did not start");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    state.SetIterationTime(cpu);
  }
  state.counters["processes"] = static_cast<double>(CountProcesses());
}

constexpr unsigned kWalkUsers = 50;
constexpr unsigned kFirstWalkUid = 40001;

// The hive files of kWalkUsers accounts, each made by root for its account.
std::vector<std::filesystem::path> WalkHives() {
  static std::vector<std::filesystem::path> hives = [] {
    std::vector<std::filesystem::path> out;
    for (unsigned uid = kFirstWalkUid; uid < kFirstWalkUid + kWalkUsers; ++uid) {
      if (win::machine::EnsureUserProfile(uid) != 0) return std::vector<std::filesystem::path>{};
      out.push_back(win::machine::Folder() / "registry" / "users" / (win::machine::UserSidForUid(uid) + ".db"));
    }
    return out;
  }();
  return hives;
}

// The folder value below Shell Folders, read straight from a hive file with the registry's own
// statements.
bool ReadStartMenuDirect(const std::filesystem::path& hive) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_int64 id = 1;
    bool ok = true;
    for (const char* part : {"SOFTWARE", "MICROSOFT", "WINDOWS", "CURRENTVERSION", "EXPLORER", "SHELL FOLDERS"}) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT id, flags FROM keys WHERE parent=? AND uname=?", -1, &st, nullptr);
      sqlite3_bind_int64(st, 1, id);
      sqlite3_bind_text(st, 2, part, -1, SQLITE_STATIC);
      ok = ok && sqlite3_step(st) == SQLITE_ROW;
      if (ok) id = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, type, data FROM vals WHERE key=? AND uname=?", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, "START MENU", -1, SQLITE_STATIC);
    found = ok && sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return found;
}

void BM_UsersWalkDirect(benchmark::State& state) {
  const auto hives = WalkHives();
  if (hives.size() != kWalkUsers) {
    state.SkipWithError("the users' hives could not be made (run as root)");
    return;
  }
  for (auto _ : state) {
    int found = 0;
    for (const auto& hive : hives) found += ReadStartMenuDirect(hive) ? 1 : 0;
    if (found != static_cast<int>(kWalkUsers)) state.SkipWithError("a hive was not read");
  }
  state.counters["hives"] = kWalkUsers;
}

void BM_UsersWalk(benchmark::State& state, bool fresh) {
  if (WalkHives().size() != kWalkUsers) {
    state.SkipWithError("the users' hives could not be made (run as root)");
    return;
  }
  win::machine::ResetCaches();
  std::size_t found = zvprogst::GetUserShellFolders("Start Menu").size();
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      win::machine::ResetCaches();  // as if every hive changed since the last hour
      state.ResumeTiming();
    }
    found = zvprogst::GetUserShellFolders("Start Menu").size();
  }
  state.counters["hives"] = kWalkUsers;
  state.counters["folders"] = static_cast<double>(found);
}

void BM_UsersWalkFresh(benchmark::State& state) { BM_UsersWalk(state, true); }
void BM_UsersWalkUnchanged(benchmark::State& state) { BM_UsersWalk(state, false); }

BENCHMARK(BM_UsersWalkDirect)->Name("UsersWalk/direct")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersWalkFresh)->Name("UsersWalk/fresh")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersWalkUnchanged)->Name("UsersWalk/unchanged")->Unit(benchmark::kMillisecond);

// Everything at the real count first, then everything with 2,000 more: the sleepers stay once
// spawned.
BENCHMARK(BM_PollFirst)->ArgName("extra")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollSteady)->ArgName("extra")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsE)->ArgName("extra")->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollFirst)->ArgName("extra")->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollSteady)->ArgName("extra")->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsE)->ArgName("extra")->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("ZELVO_MACHINE", (Machine().path() / "machine").c_str(), 1);
  win::machine::ResetFolderCache();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
