#pragma once
// What a standard user can do to the hive file it owns, to try a more powerful reader of it: a
// hot journal whose tail names another file, and a table turned into a view over a query that
// never ends. Shared by the tests of every root path that reads users' hives.
#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelvo::test {

namespace hostile_detail {
inline void PutBigEndian(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
}  // namespace hostile_detail

// Writes `<hive>-journal` as a hot journal that changes no page and names `superJournal` in its
// tail: an engine rolling it back deletes `superJournal` when no journal it lists points back.
inline bool PlantHotJournal(const std::filesystem::path& hive, const std::filesystem::path& superJournal) {
  std::ifstream in(hive, std::ios::binary);
  unsigned char header[20] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  std::uint32_t pageSize = (header[16] << 8) | header[17];
  if (pageSize == 1) pageSize = 65536;
  if (pageSize == 0) return false;
  const auto pages = static_cast<std::uint32_t>(std::filesystem::file_size(hive) / pageSize);
  const std::string magic = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  std::string journal = magic;
  for (std::uint32_t v : {0u, 0u, pages, 512u, pageSize}) hostile_detail::PutBigEndian(journal, v);
  journal.resize(512, '\0');  // one sector of header, no page records
  const std::string name = superJournal.string();
  std::uint32_t sum = 0;
  for (char c : name) sum += static_cast<std::uint32_t>(static_cast<signed char>(c));
  hostile_detail::PutBigEndian(journal, 0x40000000u / pageSize + 1);  // the lock-byte page
  journal += name;
  hostile_detail::PutBigEndian(journal, static_cast<std::uint32_t>(name.size()));
  hostile_detail::PutBigEndian(journal, sum);
  journal += magic;
  std::ofstream out(hive.string() + "-journal", std::ios::binary | std::ios::trunc);
  return static_cast<bool>(out << journal);
}

// Renames the hive's table `keys` and puts in its place a view with its columns whose rows
// never end.
inline bool MakeKeysAnEndlessView(const std::filesystem::path& hive) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db,
                         "ALTER TABLE keys RENAME TO stored_keys;"
                         "CREATE VIEW keys AS WITH RECURSIVE r(id, parent, name, uname, written, flags, sd) AS "
                         "(SELECT 1, NULL, '', '', 0, 0, NULL UNION ALL "
                         " SELECT id + 1, 1, 'x' || id, 'X' || id, 0, 0, NULL FROM r) SELECT * FROM r;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace zelvo::test
