#pragma once
// Helpers for tests that look at the statistics file from outside the service.
#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace zvprogst::test
