// Registry speed beside plain SQLite doing the same lookups, and four processes writing one
// hive at once. Run: build/release/Platform/registry/registry_bench
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kValues = 200;
constexpr const char* kKey = "SOFTWARE\\Bench\\Deeper\\Key";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Report(const char* what, int ops, double seconds, double baseline = 0) {
  std::printf("%-58s %10.0f ops/s", what, ops / seconds);
  if (baseline > 0) std::printf("   (%.2fx of plain SQLite)", (ops / seconds) / baseline);
  std::printf("\n");
}

// Plain SQLite: one table of (key path, value name) -> data, same journal settings as a hive.
struct Plain {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* put = nullptr;
  Plain(const std::string& file, const std::string& sync) {
    sqlite3_open(file.c_str(), &db);
    sqlite3_busy_timeout(db, 20000);
    sqlite3_exec(db, ("PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=" + sync + ";").c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS v(path TEXT, name TEXT, type INTEGER, data BLOB, PRIMARY KEY(path, name));",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT type, data FROM v WHERE path=? AND name=?", -1, &get, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO v VALUES(?, ?, ?, ?)", -1, &put, nullptr);
  }
  ~Plain() {
    sqlite3_finalize(get);
    sqlite3_finalize(put);
    sqlite3_close(db);
  }
  void Put(const std::string& path, const std::string& name, DWORD v) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(put, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(put, 3, REG_DWORD);
    sqlite3_bind_blob(put, 4, &v, 4, SQLITE_TRANSIENT);
    sqlite3_step(put);
    sqlite3_reset(put);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  bool Get(const std::string& path, const std::string& name, DWORD* v) {
    sqlite3_bind_text(get, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(get, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    bool ok = sqlite3_step(get) == SQLITE_ROW && sqlite3_column_bytes(get, 1) == 4;
    if (ok) std::memcpy(v, sqlite3_column_blob(get, 1), 4);
    sqlite3_reset(get);
    return ok;
  }
};

std::string Name(int i) { return "Value" + std::to_string(i); }

int FourWriters(const std::filesystem::path& machine) {
  constexpr int kProcs = 4, kEach = 100;
  auto start = Clock::now();
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        if (RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Four", "p" + std::to_string(p) + "-" + std::to_string(i),
                        static_cast<DWORD>(i)))
          ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  bool ok = true;
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    ok &= WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  double secs = Seconds(start);
  int found = 0;
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      found += RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Four", "p" + std::to_string(p) + "-" + std::to_string(i)) ==
               static_cast<DWORD>(i);
  Report("4 processes writing one hive (together)", kProcs * kEach, secs);
  std::printf("  writes found afterwards: %d of %d%s (%s)\n", found, kProcs * kEach,
              found == kProcs * kEach && ok ? "" : "  LOST WRITES", machine.c_str());
  return found == kProcs * kEach && ok ? 0 : 1;
}

void Writes(const std::filesystem::path& folder, const char* sync) {
  std::printf("-- writes with synchronous=%s\n", sync);
  ::setenv("ZELVO_REGISTRY_SYNC", sync, 1);
  machine::ResetCaches();
  Plain plain((folder / (std::string("plain-") + sync + ".db")).string(), sync);
  auto t = Clock::now();
  for (int i = 0; i < kValues; ++i) plain.Put(kKey, Name(i), static_cast<DWORD>(i));
  double plainWrite = kValues / Seconds(t);
  Report("plain SQLite: write one value (own transaction)", kValues, kValues / plainWrite);

  t = Clock::now();
  for (int i = 0; i < kValues; ++i) RegSetDword(HKEY_LOCAL_MACHINE, kKey, Name(i), static_cast<DWORD>(i));
  Report("registry: RegSetDword (create/open key, set, close)", kValues, Seconds(t), plainWrite);
  RegKey k;
  RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, k.put());
  t = Clock::now();
  for (int i = 0; i < kValues; ++i) {
    DWORD v = static_cast<DWORD>(i);
    RegSetValueEx(k.get(), Name(i), REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
  }
  Report("registry: RegSetValueEx on an open key", kValues, Seconds(t), plainWrite);
}

// RegSetValueEx rate, one commit each, on a key of the current machine's SOFTWARE.
double SetRate(int count) {
  RegKey k;
  RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench\\BySize", 0, KEY_ALL_ACCESS, k.put(), nullptr);
  int failed = 0;
  auto t = Clock::now();
  for (int i = 0; i < count; ++i) {
    DWORD v = static_cast<DWORD>(i);
    failed += RegSetValueEx(k.get(), Name(i % kValues), REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS;
  }
  double rate = count / Seconds(t);
  if (failed) std::printf("  FAILED WRITES: %d of %d\n", failed, count);
  return rate;
}

// Grows a machine's SOFTWARE hive to about `bytes` with values of 1,000 bytes under one key,
// as installed programs fill a real one, before any process opens it through the registry.
std::uintmax_t GrowSoftware(const std::filesystem::path& machine, std::uintmax_t bytes) {
  std::filesystem::path file = machine / "registry" / "SOFTWARE.db";
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               ("BEGIN;"
                "INSERT INTO keys(parent, name, uname, written, flags, sd) "
                " SELECT 1, 'Filler', 'FILLER', 0, 0, sd FROM keys WHERE id=1;"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
                std::to_string(bytes / 1375) +
                ") INSERT INTO vals(key, name, uname, type, data)"
                " SELECT last_insert_rowid(), 'v'||i, 'V'||i, 3, randomblob(1000) FROM c;"
                "COMMIT;")
                   .c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return std::filesystem::file_size(file);
}

// A commit's cost on a hive of a real machine's size beside the default machine's small one.
void WritesBySize() {
  constexpr int kSets = 200;
  std::printf("-- RegSetValueEx (one commit each, synchronous=normal) by the size of SOFTWARE\n");
  ::setenv("ZELVO_REGISTRY_SYNC", "normal", 1);
  machine::ResetCaches();
  std::uintmax_t smallSize = std::filesystem::file_size(
      std::filesystem::path(std::getenv("ZELVO_MACHINE")) / "registry" / "SOFTWARE.db");
  double small = SetRate(kSets);
  std::printf("%-58s %10.0f ops/s\n", ("registry: RegSetValueEx, SOFTWARE of " + std::to_string(smallSize >> 10) + " KiB").c_str(),
              small);
  {
    zelvo::test::FreshMachine big;
    ::setenv("ZELVO_REGISTRY_SYNC", "normal", 1);  // a fresh machine is a test's, unsynced
    machine::ResetCaches();
    std::uintmax_t size = GrowSoftware(big.path(), 40u << 20);
    SetRate(1);  // the first open publishes the grown hive whole
    double rate = SetRate(kSets);
    std::printf("%-58s %10.0f ops/s   (%.2fx the small hive's time a write)\n",
                ("registry: RegSetValueEx, SOFTWARE of " + std::to_string(size >> 20) + " MiB").c_str(), rate,
                small / rate);
    machine::ResetCaches();
  }
  machine::ResetCaches();
}

}  // namespace

int main() {
  zelvo::test::FreshMachine machine;
  // Fork the writers before this process opens any hive.
  ::setenv("ZELVO_REGISTRY_SYNC", "normal", 1);
  int rc = FourWriters(machine.path());
  Writes(machine.path(), "off");
  Writes(machine.path(), "normal");

  std::printf("-- reads\n");
  Plain plain((machine.path() / "plain-normal.db").string(), "normal");
  auto t = Clock::now();

  constexpr int kReads = 20000;
  DWORD sum = 0, v = 0;
  t = Clock::now();
  for (int i = 0; i < kReads; ++i) sum += plain.Get(kKey, Name(i % kValues), &v) ? v : 0;
  double plainRead = kReads / Seconds(t);
  Report("plain SQLite: read one value", kReads, kReads / plainRead);
  {
    RegKey k;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, k.put());
    t = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      DWORD size = 4;
      RegQueryValueEx(k.get(), Name(i % kValues), nullptr, reinterpret_cast<BYTE*>(&v), &size);
      sum += v;
    }
    Report("registry: RegQueryValueEx on an open key", kReads, Seconds(t), plainRead);
  }
  // A standard user reads the copy the machine's owner published.
  if (::geteuid() == 0) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(1);
      RegKey k;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, k.put()) != ERROR_SUCCESS) ::_exit(1);
      auto start = Clock::now();
      for (int i = 0; i < kReads; ++i) {
        DWORD size = 4;
        RegQueryValueEx(k.get(), Name(i % kValues), nullptr, reinterpret_cast<BYTE*>(&v), &size);
        sum += v;
      }
      Report("registry: RegQueryValueEx on an open key, standard user", kReads, Seconds(start), plainRead);
      std::fflush(stdout);
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  t = Clock::now();
  for (int i = 0; i < kReads; ++i) sum += RegGetDword(HKEY_LOCAL_MACHINE, kKey, Name(i % kValues)).value_or(0);
  Report("registry: RegGetDword (open 4-level path, read, close)", kReads, Seconds(t), plainRead);
  machine::SetProgramIs32Bit(true);
  t = Clock::now();
  for (int i = 0; i < kReads; ++i)
    sum += RegGetDword(HKEY_LOCAL_MACHINE, kKey, Name(i % kValues), KEY_WOW64_64KEY).value_or(0);
  Report("registry: same, from a 32-bit program asking the 64-bit view", kReads, Seconds(t), plainRead);
  machine::SetProgramIs32Bit(false);
  WritesBySize();
  std::printf("(checksum %u)\n", sum);
  return rc;
}
