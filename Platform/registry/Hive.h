#pragma once
// One hive: a tree of keys and values kept in its own SQLite database file.
#include <chrono>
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

// Bytes of a hive file that a write reached.
struct WrittenRange {
  std::int64_t offset = 0;
  int size = 0;
};

// Where a hive lives and whose it is.
struct HiveLocation {
  // The file the hive's owner (and root) reads and writes; private to its owner.
  std::filesystem::path file;
  // The read-only copy other accounts read, replaced whole after every commit; empty when the
  // hive is its owner's alone (SAM, SECURITY, a user's hive).
  std::filesystem::path published;
  // The account the hive file (and its journal) must belong to.
  unsigned owner = 0;
};

class Hive {
 public:
  // Opens (or creates, with a root key) the hive. Its owner opens the hive file itself,
  // read-write, and so does root when the hive is root's; any other account opens the published
  // copy (or, on a machine made before copies were published, the hive file read-only). Root
  // never lets SQLite act on a hive another account owns: it reads a private copy of the hive's
  // last committed state (its journal is never looked at), checked to hold the hive's own
  // tables and indexes and nothing else, and each statement on it stops at a deadline; such a
  // hive is written only through its owner (WritesThroughOwner). A file that is a link, has
  // another link, or belongs to another account is refused with ERROR_ACCESS_DENIED; a copy that
  // is no hive, or a hive with a view, trigger or table of someone's making, with ERROR_BADDB.
  // Returns a Windows error.
  static DWORD Open(const HiveLocation& where, bool create, std::unique_ptr<Hive>* out);
  // Marks the start of a registry call: a reader of a published copy moves to the newest copy
  // at its next statement, so every call sees the last commit published before it began.
  static void NewCall();
  // Counts this process's writes, commits and rollbacks on any hive, and store switches.
  static void Changed();
  static std::uint64_t ChangeCount();
  // A stamp that moves with every commit any process makes to the hive, as the reads that follow
  // see it: the change counter of the file they read (the hive, its published copy or root's
  // private copy), with this open of the hive. Read before the facts a cache keeps under it, a
  // matching stamp later proves nothing was committed since. Nullopt inside a write transaction,
  // whose changes no counter shows until it commits, or when the counter cannot be read.
  std::optional<std::uint64_t> CommitStamp();
  // Makes the published copy whole again when it is missing or older than the hive (its last
  // writer died between commit and publishing). Only for the hive's owner.
  DWORD PublishIfStale();
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::filesystem::path& File() const { return file_; }
  const HiveLocation& Location() const { return where_; }
  // Whether the caller may write the hive: itself, or (WritesThroughOwner) through a process of
  // the hive's owner.
  bool Writable() const { return writable_ || private_; }
  // Root's view of another account's hive: reads come from a private copy, and a write must be
  // made by a process of the hive's owner (Begin refuses it here), after which Reload.
  bool WritesThroughOwner() const { return private_; }
  // Takes a new private copy now (after the owner's process wrote the hive).
  DWORD Reload();

  // Write transactions nest: the outermost one begins (IMMEDIATE) and commits; inner ones
  // are savepoints.
  DWORD Begin();
  DWORD Commit();
  void Rollback();

  // The reads made while one lives share one read transaction of the hive, so SQLite takes and
  // checks its shared lock once for all of them, not once for each statement, and they all see
  // one commit. Inside a write transaction it does nothing; no write may begin while it lives.
  class ReadScope {
   public:
    explicit ReadScope(Hive& hive);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    Hive& hive_;
    bool began_ = false;
  };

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
  // Every value of the key, in ValueAt's order, read in one statement.
  std::vector<ValueRecord> Values(KeyId key);
  KeyStats Stats(KeyId key);
  std::uint64_t Written(KeyId key);

  std::optional<std::vector<BYTE>> Security(KeyId key);  // nullopt: never set
  DWORD SetSecurity(KeyId key, const std::vector<BYTE>& sd);

  // Totals for reports.
  std::int64_t CountKeys();
  std::int64_t CountValues();
  // Copies the whole hive into another file (the database's online backup).
  DWORD CopyTo(const std::filesystem::path& file);
  // Forgets the connection without closing it (in a child after fork()).
  void Abandon();
  // The names of the hive files (and their journals) this process's SQLite may open just now,
  // sorted: those of open hives and of copies being made.
  static std::vector<std::string> GuardedFiles();

 private:
  Hive() = default;
  class Stmt;
  DWORD Connect(const std::filesystem::path& file, bool create);
  DWORD ConnectCopy();
  DWORD ConnectPrivate();
  void FollowPrivate();
  void Disconnect();
  void FollowCopy();
  void FollowOwnCopy();
  void CloseOwnCopy();
  bool ReadsOwnCopy() const { return ownCopyCurrent_ && depth_ == 0 && ownCopy_; }
  // The connection this call's reads use when no commit can change what it reads while it stays
  // open (the owner's own copy while it is current, another account's published copy, root's
  // private copy); null when reads go to the live hive file or a write transaction is open.
  sqlite3* SnapshotConnection();
  // The memo of key lookups made on that connection, begun afresh when the connection is
  // another; null when there is no such connection.
  struct Lookups;
  Lookups* SnapshotLookups();
  // Whether a lookup's answer may go into `memo`: it was read from the snapshot the memo is kept
  // for (a statement the copy could not prepare reads the hive itself) and the read ended
  // normally, not by an error or a deadline.
  bool MayKeep(const Lookups* memo, int rc);
  void ForgetLookups();
  // Every value of the key; `whole` (when asked) tells whether the read ended at the last row.
  std::vector<ValueRecord> ReadValues(KeyId key, bool* whole);
  // The hive file's change counter: from the mapped header when it holds a whole one, else read
  // through SQLite's handle.
  bool Counter(unsigned char out[4]);
  void MapHeader();
  void UnmapHeader();
  DWORD Publish();
  DWORD PublishWhole();
  DWORD PublishChanges(std::int64_t size, std::uint32_t counter, int published);
  bool ChangedSince(std::uint32_t from, std::uint32_t to, std::vector<WrittenRange>* ranges) const;
  sqlite3_stmt* Prepare(const char* sql);
  DWORD Exec(const char* sql);
  // Sets the connection's journal and sync modes when they are still to be set.
  DWORD ApplyModes();
  DWORD Error(int rc) const;

  sqlite3* db_ = nullptr;
  HiveLocation where_;
  std::filesystem::path file_;  // the file the connection reads: the hive or its copy
  bool writable_ = false;
  bool modesPending_ = false;  // journal and sync modes not yet set on db_
  bool othersWrite_ = false;  // its folder is written by other accounts too
  // Connected by a process of the hive's owner: the connection that notes its commits and may
  // read the owner's own published copy. Settled when connecting, as the journal is, so a call
  // does not ask the kernel who it runs as.
  bool ownerConnected_ = false;
  std::vector<std::string> guarded_;  // the names it made the guard know
  bool copy_ = false;
  std::uint64_t copyDev_ = 0, copyIno_ = 0;
  // Root's private copy of another account's hive, and what the hive file was when copied.
  bool private_ = false;
  std::uint64_t privateDev_ = 0, privateIno_ = 0, privateSize_ = 0;
  std::int64_t privateMtime_ = 0;
  std::chrono::steady_clock::time_point deadline_{};  // of the statement on a private copy
  unsigned seenCall_ = 0;
  int live_ = 0;  // statements in use: the copy is not swapped under them
  int depth_ = 0;
  std::map<const char*, sqlite3_stmt*> stmts_;
  // The owner reads its own published copy, lock-free, whenever that copy holds the hive's last
  // commit: a read then costs no lock, journal check or unlock, only a look at the copy's name
  // and the hive's change counter once per call.
  sqlite3* ownCopy_ = nullptr;
  std::map<const char*, sqlite3_stmt*> ownCopyStmts_;
  std::uint64_t ownCopyDev_ = 0, ownCopyIno_ = 0;
  unsigned char ownCopyCounter_[4] = {};
  unsigned ownCopySeenCall_ = 0;
  bool ownCopyCurrent_ = false;
  // This process's last commits of the hive, oldest first, each with the bytes it wrote and the
  // file change counters before and after it: what a copy of an earlier commit lacks.
  struct CommitWrites {
    std::uint32_t from = 0, to = 0;
    std::vector<WrittenRange> written;
  };
  std::vector<CommitWrites> commits_;
  std::uint32_t beganAt_ = 0;  // the change counter when the write transaction began
  bool beganAtKnown_ = false;
  std::uint32_t serial_ = 0;  // this open among the process's opens of hives
  // SQLite's own descriptor of the hive file, seen as it opened it; never closed here.
  int sqliteFd_ = -1;
  // The hive file's first page, mapped shared from that descriptor, so the change counter looked
  // at in every call costs no system call; null where it is read through SQLite.
  const volatile unsigned char* header_ = nullptr;
  // What key opens looked up (children by name, keys that exist, stored descriptors), kept for
  // the snapshot connection they were read from and dropped with it: a commit anywhere shows
  // as another connection (or none) before any of it is used again.
  std::unique_ptr<Lookups> lookups_;
  int headerSlot_ = -1;  // its place among the pages the bus-fault handler knows
};


// Maps a SQLite result code to a Windows error.
DWORD WinErrorFromSqlite(int rc);

}  // namespace win::reg
