#pragma once
// Helpers for tests that look at the statistics file from outside the service.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/core/Paths.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"

namespace zvprogst::test {

inline DatabaseKey DefaultKey() {
  DatabaseKey key{};
  BuildDatabaseKey(key);
  return key;
}

inline std::string KeyPragma(const DatabaseKey& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = "PRAGMA key=\"x'";
  for (auto b : key) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text + "'\"; PRAGMA cipher='aes-128-cbc';";
}

// Runs SQL through SQLCipher's command-line tool, as a reader outside the service would;
// returns what it printed (errors included).
inline std::string CliQuery(const std::filesystem::path& file, const std::string& sql, const DatabaseKey* key) {
  std::string script = (key ? KeyPragma(*key) : std::string()) + sql;
  // A reader waits for the service's write lock like any careful client; without a wait it
  // would fail with "database is locked" whenever the service is in the middle of a commit.
  std::string cmd = "sqlcipher -batch -cmd '.timeout 5000' '" + file.string() + "' \"";
  std::string escaped;
  for (char c : script) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  cmd += escaped + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  // The tool warns about the cipher pragma on older versions; that line is not an answer.
  const std::string warning = "PRAGMA cipher command is deprecated, please remove from usage.\n";
  for (auto pos = out.find(warning); pos != std::string::npos; pos = out.find(warning)) out.erase(pos, warning.size());
  return out;
}

// Reads a whole file ("" when it cannot).
inline std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A database of several pages in `folder`, made and filled as the service would with `key`.
inline void MakeFilledDatabase(const std::filesystem::path& folder, const DatabaseKey& key) {
  CStatisticsDatabase db(CStatisticsDatabase::Location{win::WinPathFromHostPath(folder), key, {}});
  if (db.Open() != 0) return;
  db.Execute("BEGIN IMMEDIATE TRANSACTION");
  for (int i = 0; i < 200; ++i)
    db.Execute("INSERT INTO Applications (Exe, Started, Ended, State) VALUES (?1, '2026-12-01 10:00:00', "
               "'2026-12-01 10:05:00', 0)",
               {"\\device\\harddiskvolume1\\program files\\tool\\tool" + std::to_string(i) + ".exe"});
  db.Execute("COMMIT TRANSACTION");
}

// Files the service cannot use as its database, each with what its warning must name.
struct UnusableFile {
  const char* name;
  const char* cause;
  bool withJournal;  // a journal is planted beside it and must go aside with it
  std::function<void(const std::filesystem::path& file)> make;  // in a folder that exists
};

inline std::vector<UnusableFile> UnusableFiles() {
  namespace fs = std::filesystem;
  auto filled = [](const fs::path& file, const DatabaseKey& key) {
    MakeFilledDatabase(file.parent_path(), key);
    return fs::file_size(file);
  };
  return {
      {"truncated at a page", "database disk image is malformed", false,
       [=](const fs::path& f) { fs::resize_file(f, filled(f, DefaultKey()) / 2 / 1024 * 1024); }},
      {"truncated inside a page", "database disk image is malformed", false,
       [=](const fs::path& f) { fs::resize_file(f, filled(f, DefaultKey()) / 2 + 300); }},
      {"damaged after its first page", "database disk image is malformed", false,
       [=](const fs::path& f) {
         auto size = filled(f, DefaultKey());
         std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
         io.seekp(static_cast<std::streamoff>(size - 1024 + 100));
         io.write("DAMAGEDDAMAGEDDAMAGED", 21);
       }},
      {"made with another key", "made with another key", false,
       [=](const fs::path& f) {
         DatabaseKey other{};
         other.fill(0x42);
         filled(f, other);
       }},
      {"empty, with a journal", "empty (zero length)", true, [](const fs::path& f) { std::ofstream(f, std::ios::binary); }},
  };
}

// Plants `c` as the database file in `folder` (made when missing); returns its bytes and, when
// it has one, its journal's.
inline std::pair<std::string, std::string> PlantUnusableFile(const std::filesystem::path& folder, const UnusableFile& c) {
  CreateDirectoryPath(folder);
  std::filesystem::path file = folder / kDatabaseFileName;
  c.make(file);
  std::string journal;
  if (c.withJournal) {
    journal = std::string(512, '\0') + "what the journal held";
    std::ofstream(file.string() + "-journal", std::ios::binary) << journal;
  }
  return {FileBytes(file), journal};
}

// The files set aside in `folder`: the database's and its journal's bytes ("" when missing).
inline std::pair<std::string, std::string> SetAside(const std::filesystem::path& folder, int* count = nullptr) {
  std::pair<std::string, std::string> found;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(std::string(kDatabaseFileName) + ".corrupted.", 0) != 0) continue;
    bool journal = name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0;
    (journal ? found.second : found.first) = FileBytes(entry.path());
    if (!journal) ++n;
  }
  if (count) *count = n;
  return found;
}

}  // namespace zvprogst::test
