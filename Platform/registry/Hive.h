#pragma once
// One hive: a tree of keys and values kept in its own SQLite database file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace win::reg {

using KeyId = std::int64_t;
constexpr KeyId kRootKey = 1;

// Key flags kept in the hive.
constexpr int kKeyVolatile = 1;
constexpr int kKeyLink = 2;  // CurrentControlSet: followed to the control set Select names

struct ValueRecord {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct SubKeyRecord {
  std::string name;
  std::uint64_t written = 0;
};

// Counts and longest names of a key (lengths in UTF-16 units).
struct KeyStats {
  DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
  std::uint64_t written = 0;
};

class Hive {
 public:
  // Opens (or creates, with a root key) the hive file. Read-only when the process may not
  // write the file. Returns a Windows error.
  static DWORD Open(const std::filesystem::path& file, bool create, std::unique_ptr<Hive>* out);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::filesystem::path& File() const { return file_; }
  bool Writable() const { return writable_; }

  // Write transactions nest: the outermost one begins (IMMEDIATE) and commits; inner ones
  // are savepoints.
  DWORD Begin();
  DWORD Commit();
  void Rollback();
  int Depth() const { return depth_; }

  bool KeyExists(KeyId id);
  // Child by name; `flags` gets the child's flags.
  std::optional<KeyId> Child(KeyId parent, std::string_view name, int* flags = nullptr);
  DWORD CreateChild(KeyId parent, std::string_view name, int flags, KeyId* out);
  bool HasChildren(KeyId id);
  DWORD DeleteKey(KeyId id);         // the key and its values (caller checks for subkeys)
  DWORD DeleteContents(KeyId id);    // subkeys (whole trees) and values
  std::optional<KeyId> Parent(KeyId id);
  DWORD Touch(KeyId id);

  std::optional<ValueRecord> GetValue(KeyId key, std::string_view name);
  DWORD SetValue(KeyId key, std::string_view name, DWORD type, const BYTE* data, std::size_t size);
  // ERROR_FILE_NOT_FOUND when there is no such value.
  DWORD DeleteValue(KeyId key, std::string_view name);

  std::optional<SubKeyRecord> SubKeyAt(KeyId key, DWORD index);
  std::vector<SubKeyRecord> SubKeys(KeyId key);
  std::optional<ValueRecord> ValueAt(KeyId key, DWORD index);
  KeyStats Stats(KeyId key);
  std::uint64_t Written(KeyId key);

  std::optional<std::vector<BYTE>> Security(KeyId key);  // nullopt: never set
  DWORD SetSecurity(KeyId key, const std::vector<BYTE>& sd);

  // Totals for reports.
  std::int64_t CountKeys();
  std::int64_t CountValues();
  // Copies the whole hive into another file (the database's online backup).
  DWORD CopyTo(const std::filesystem::path& file);
  // Pushes the hive file to the disk (RegFlushKey).
  DWORD Flush();
  // Forgets the connection without closing it (in a child after fork()).
  void Abandon();

 private:
  Hive() = default;
  class Stmt;
  sqlite3_stmt* Prepare(const char* sql);
  DWORD Exec(const char* sql);
  DWORD Error(int rc) const;

  sqlite3* db_ = nullptr;
  std::filesystem::path file_;
  bool writable_ = false;
  int depth_ = 0;
  std::map<const char*, sqlite3_stmt*> stmts_;
};

// Maps a SQLite result code to a Windows error.
DWORD WinErrorFromSqlite(int rc);

}  // namespace win::reg
