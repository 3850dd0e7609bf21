#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"

#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Services/ProgramStatisticsSvc/tests/DbTestSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace zvprogst {
namespace {

using test::CliQuery;
using test::DefaultKey;

class StatisticsDatabaseTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return tmp_.path() / "ProgramData" / "Zelvo Software" / "Zelvo Utilities" / "Program Statistics"; }
  fs::path File() const { return Folder() / kDatabaseFileName; }
  CStatisticsDatabase::Location Where() const { return {win::WinPathFromHostPath(Folder()), DefaultKey(), {}}; }

  std::string Value(CStatisticsDatabase& db, const std::string& sql, const std::string& column) {
    SqlRows rows;
    EXPECT_TRUE(db.Query(sql, rows)) << db.LastError();
    return rows.empty() ? std::string("<none>") : rows.front()[column];
  }

  // Writes an older file directly, keyed like the service's (or in the clear).
  void WriteOldFile(const std::string& sql, bool keyed = true) {
    fs::create_directories(Folder());
    fs::permissions(tmp_.path() / "ProgramData", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
    auto key = DefaultKey();
    std::string out = CliQuery(File(), sql, keyed ? &key : nullptr);
    ASSERT_EQ(out, "");
  }

  zelvo::test::TempDir tmp_;
};

TEST_F(StatisticsDatabaseTest, FirstOpenCreatesAKeyedFileAtTheCurrentVersion) {
  CStatisticsDatabase db(Where());
  mode_t umaskBefore = umask(077);  // a strict umask must not close the folders to readers
  win::DWORD opened = db.Open();
  umask(umaskBefore);
  ASSERT_EQ(opened, 0u) << db.LastError();
  EXPECT_EQ(db.GetConfigValue("DBVersion", ""), "1005");
  for (const char* table : {"Config", "Applications", "MemDB.MemApplications", "MemDB.ActiveApps", "ExeFiles",
                            "Products", "SecurityProducts", "StartMenuEntries"}) {
    SqlRows rows;
    EXPECT_TRUE(db.Query(std::string("SELECT * FROM ") + table, rows)) << db.LastError();
  }
  ASSERT_TRUE(db.SetConfigValue(std::string("it's \"quoted\"; DROP TABLE Config;--"), "FirstRun"));
  db.Close();

  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (fs::path level = Folder(); level != tmp_.path(); level = level.parent_path()) {
    ASSERT_EQ(stat(level.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << level;
  }

  // Outside readers: without the key the file is not a database; with it, it reads.
  EXPECT_NE(CliQuery(File(), "SELECT Value FROM Config;", nullptr).find("not a database"), std::string::npos);
  auto key = DefaultKey();
  EXPECT_EQ(CliQuery(File(), "SELECT Value FROM Config WHERE Name='FirstRun';", &key),
            "it's \"quoted\"; DROP TABLE Config;--\n");
  std::ifstream raw(File(), std::ios::binary);
  std::string head(16, '\0');
  raw.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
}

TEST_F(StatisticsDatabaseTest, ReopeningKeepsRowsAndNeverTakesTheFileForDamaged) {
  {
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    ASSERT_TRUE(db.Execute("INSERT INTO Products (Date, ProductID, StartCounter, RunningTime) VALUES (?1, ?2, ?3, ?4)",
                           {std::string("2026-12-14 00:00:00"), std::string("M32:Tool"), std::int64_t{3}, std::int64_t{42}}));
    ASSERT_TRUE(db.Execute("INSERT INTO MemDB.ActiveApps (Exe, Started, ProcID, Resumed) VALUES ('x', 'y', 1, 0)"));
  }
  for (int restart = 0; restart < 3; ++restart) {
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    EXPECT_EQ(Value(db, "SELECT StartCounter FROM Products WHERE ProductID='M32:Tool'", "StartCounter"), "3");
    EXPECT_EQ(Value(db, "SELECT COUNT(*) AS n FROM ActiveApps", "n"), "0");  // in memory only
  }
  for (const auto& entry : fs::directory_iterator(Folder()))
    EXPECT_EQ(entry.path().filename().string().find("corrupted"), std::string::npos) << entry.path();
}

TEST_F(StatisticsDatabaseTest, ExecuteAndConfigBasics) {
  CStatisticsDatabase db(Where());
  EXPECT_FALSE(db.Execute("SELECT 1"));
  EXPECT_EQ(db.LastError(), "Database not opened");
  ASSERT_EQ(db.Open(), 0u);
  EXPECT_EQ(db.Open(), 0u);  // idempotent
  EXPECT_FALSE(db.Execute("SELEKT 1"));
  EXPECT_EQ(db.LastError().rfind("SQL Error: ", 0), 0u);
  EXPECT_NE(db.LastError().find("; when executing SQL: SELEKT 1"), std::string::npos);
  EXPECT_EQ(db.GetConfigValue("Missing", "dflt"), "dflt");
  EXPECT_EQ(db.GetConfigValue("", "dflt"), "dflt");
  EXPECT_TRUE(db.SetConfigValue(std::string("v"), "K"));
  EXPECT_EQ(db.GetConfigValue("K", ""), "v");
  EXPECT_TRUE(db.SetConfigValue(std::nullopt, "K"));
  EXPECT_EQ(db.GetConfigValue("K", "gone"), "gone");
  EXPECT_FALSE(db.SetConfigValue(std::string("v"), ""));
}

// Old schemas as earlier versions of the service left them.
std::string OldSchema(int version) {
  bool resumed = version >= 1000;
  std::string r = resumed ? ", Resumed INTEGER(1)" : "";
  std::string sql =
      "CREATE TABLE Config (Name TEXT UNIQUE PRIMARY KEY, Value TEXT);"
      "INSERT INTO Config VALUES ('DBVersion', '" + std::to_string(version) + "');"
      "CREATE TABLE Applications (id INTEGER PRIMARY KEY AUTOINCREMENT, Exe TEXT, Started DATE, Ended DATE, State INTEGER" + r + ");"
      "INSERT INTO Applications (Exe, Started, Ended, State) VALUES ('\\device\\harddiskvolume1\\a.exe', '2026-01-05 10:00:00', '2026-01-05 10:01:00', 0);"
      "CREATE TABLE Products (Date DATE, ProductID TEXT, StartCounter INTEGER, RunningTime INTEGER, GUIActivateCount INTEGER,"
      " GUIIdleFocusTime INTEGER, GUIVisibleTime INTEGER, GUIAvgScreenCoverage INTEGER);"
      "CREATE UNIQUE INDEX Product_Date ON Products (Date, ProductID);"
      "INSERT INTO Products (Date, ProductID, StartCounter, RunningTime) VALUES ('2026-01-05 00:00:00', 'M32:Tool', 3, 120);"
      "INSERT INTO Products (Date, ProductID, StartCounter, RunningTime) VALUES ('2026-01-05 00:00:00', 'M32:Windows XP Service Pack', 1, 9);"
      "CREATE TABLE SecurityProducts (ProductID TEXT UNIQUE PRIMARY KEY, AnalyzeTime DATE, Outdated INTEGER(1));"
      "CREATE TABLE StartMenuEntries (ProductID TEXT UNIQUE PRIMARY KEY, NrOfEntries INTEGER, AnalyzeTime DATE, Outdated INTEGER(1));"
      "INSERT INTO StartMenuEntries VALUES ('M32:Tool', 2, '2026-01-05 00:00:00', 0);";
  sql += (version >= 1001 && version < 1003)
             ? "CREATE TABLE ExeFiles (Exe TEXT UNIQUE PRIMARY KEY, ProductID TEXT, AnalyzeTime DATE, CacheTime DATE);"
             : "CREATE TABLE ExeFiles (Exe TEXT UNIQUE PRIMARY KEY, ProductID TEXT, AnalyzeTime DATE);";
  sql += "INSERT INTO ExeFiles (Exe, ProductID, AnalyzeTime) VALUES ('\\device\\harddiskvolume1\\a.exe', 'M32:Tool', '2026-01-05 00:00:00');";
  if (version < 1004)
    sql += "CREATE TABLE ActiveApps (id INTEGER PRIMARY KEY AUTOINCREMENT, Exe TEXT, Started DATE, ProcID INTEGER" + r + ");";
  return sql;
}

TEST_F(StatisticsDatabaseTest, EveryOlderVersionUpgradesWithItsDataKept) {
  for (int version : {1, 1000, 1001, 1002, 1003, 1004}) {
    SCOPED_TRACE(version);
    fs::remove_all(tmp_.path() / "ProgramData");
    WriteOldFile(OldSchema(version));
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    EXPECT_EQ(db.GetConfigValue("DBVersion", ""), "1005");
    EXPECT_EQ(Value(db, "SELECT RunningTime FROM Products WHERE ProductID='M32:Tool'", "RunningTime"), "120");
    EXPECT_EQ(Value(db, "SELECT COUNT(*) AS n FROM Products WHERE ProductID LIKE '%Service Pack'", "n"), "0");
    EXPECT_EQ(Value(db, "SELECT Exe, Resumed FROM Applications", "Resumed"), "");
    EXPECT_EQ(Value(db, "SELECT NrOfEntries FROM StartMenuEntries", "NrOfEntries"), "2");
    // The executable cache is rebuilt from 1003 on (its rows are only a cache).
    EXPECT_EQ(Value(db, "SELECT COUNT(*) AS n FROM ExeFiles", "n"), version < 1003 ? "0" : "1");
    EXPECT_EQ(Value(db, "SELECT COUNT(*) AS n FROM main.sqlite_master WHERE name='ActiveApps'", "n"), "0");
    // One program's days are found without reading every program's.
    EXPECT_EQ(Value(db, "SELECT COUNT(*) AS n FROM main.sqlite_master WHERE name='Product_ID'", "n"), "1");
    SqlRows rows;
    EXPECT_TRUE(db.Query("SELECT Resumed FROM ActiveApps", rows)) << db.LastError();
  }
}

// Any local user may read the file, and a reader keeps its lock for as long as it reads; the
// service's worker writes while another connection opens. The open must wait for either, also
// in the middle of an upgrade and of creating missing tables.
TEST_F(StatisticsDatabaseTest, AnotherConnectionHoldingTheFileDoesNotFailTheOpen) {
  struct Case {
    const char* holder;
    bool olderFile;  // the open upgrades it and creates a missing table
    const char* hold;
  } cases[] = {{"reader", true, "BEGIN; SELECT COUNT(*) FROM Config;"},
               {"writer", true, "BEGIN IMMEDIATE; UPDATE Config SET Value=Value WHERE Name='DBVersion';"},
               {"writer", false, "BEGIN IMMEDIATE; DELETE FROM Products WHERE 0;"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + (c.olderFile ? ", older file" : ", current file"));
    if (c.olderFile) {
      fs::remove_all(tmp_.path() / "ProgramData");
      WriteOldFile(OldSchema(1004) + "DROP TABLE Applications;");
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(File().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::string script = test::KeyPragma(DefaultKey()) + c.hold;
    ASSERT_EQ(sqlite3_exec(other, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    std::thread release([other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    });
    CStatisticsDatabase db(Where());
    EXPECT_EQ(db.Open(), 0u) << db.LastError();
    release.join();
    sqlite3_close(other);
    EXPECT_EQ(db.GetConfigValue("DBVersion", ""), "1005");
    SqlRows rows;
    EXPECT_TRUE(db.Query("SELECT * FROM Applications", rows)) << db.LastError();
  }
}

TEST_F(StatisticsDatabaseTest, NewerVersionsUpToTheLimitAreAccepted) {
  WriteOldFile(OldSchema(1004) + "UPDATE Config SET Value='2500' WHERE Name='DBVersion';");
  {
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    EXPECT_EQ(db.GetConfigValue("DBVersion", ""), "2500");
  }
  fs::remove_all(tmp_.path() / "ProgramData");
  WriteOldFile(OldSchema(1004) + "UPDATE Config SET Value='3000' WHERE Name='DBVersion';");
  CStatisticsDatabase db(Where());
  EXPECT_EQ(db.Open(), 13u);
  EXPECT_EQ(db.LastError(), "Database version is newer then expected!");
  EXPECT_FALSE(db.IsOpen());
}

TEST_F(StatisticsDatabaseTest, AnUnencryptedOlderFileIsUsedAsItIs) {
  WriteOldFile(OldSchema(1), /*keyed=*/false);
  CStatisticsDatabase db(Where());
  ASSERT_EQ(db.Open(), 0u) << db.LastError();
  EXPECT_EQ(db.GetConfigValue("DBVersion", ""), "1005");
  db.Close();
  EXPECT_EQ(CliQuery(File(), "SELECT Value FROM Config WHERE Name='DBVersion';", nullptr), "1005\n");
}

TEST_F(StatisticsDatabaseTest, ADamagedFileIsRenamedAsideWithItsJournal) {
  fs::create_directories(Folder());
  { std::ofstream(File(), std::ios::binary) << std::string(4096, 'Z'); }
  // A journal the library does not play back (its header is zeroed) must not stay behind for the
  // new file: it belongs to the damaged one.
  { std::ofstream(File().string() + "-journal", std::ios::binary) << std::string(512, '\0'); }
  CStatisticsDatabase db(Where());
  ASSERT_EQ(db.Open(), 0u) << db.LastError();
  EXPECT_EQ(db.GetConfigValue("DBVersion", ""), "1005");
  int aside = 0, journals = 0;
  for (const auto& entry : fs::directory_iterator(Folder())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("ProgramStatistics.zvdb.corrupted.", 0) != 0) continue;
    if (name.size() >= 8 && name.compare(name.size() - 8, 8, "-journal") == 0) {
      ++journals;
      EXPECT_EQ(fs::file_size(entry.path()), 512u);
    } else {
      ++aside;
      EXPECT_EQ(name.size(), std::string("ProgramStatistics.zvdb.corrupted.20261214093000").size());
      EXPECT_EQ(fs::file_size(entry.path()), 4096u);
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(journals, 1);
  EXPECT_NE(db.LastWarning().find("not a database"), std::string::npos) << db.LastWarning();
  EXPECT_FALSE(fs::exists(File().string() + "-journal"));
}

// Nothing the service cannot read stops it or is lost: the file goes aside whole with its
// journal, the warning says what was wrong with it, and the new file is a working database.
TEST_F(StatisticsDatabaseTest, AFileItCannotUseIsSetAsideWithTheCause) {
  for (const auto& c : test::UnusableFiles()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "ProgramData");
    auto [bytes, journal] = test::PlantUnusableFile(Folder(), c);
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    EXPECT_NE(db.LastWarning().find(c.cause), std::string::npos) << db.LastWarning();
    EXPECT_NE(db.LastWarning().find(win::WinPathFromHostPath(File()) + ".corrupted."), std::string::npos) << db.LastWarning();
    EXPECT_EQ(db.GetConfigValue("DBVersion", ""), "1005");
    EXPECT_TRUE(db.Execute("INSERT INTO Applications (Exe, Started, Ended, State) VALUES ('x', 'y', 'z', 0)"))
        << db.LastError();
    db.Close();
    int count = 0;
    auto aside = test::SetAside(Folder(), &count);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(aside.first == bytes) << aside.first.size() << " bytes aside, " << bytes.size() << " planted";
    EXPECT_EQ(aside.second, journal);
    EXPECT_FALSE(fs::exists(File().string() + "-journal"));
    // The next open finds a good file and sets nothing aside.
    CStatisticsDatabase again(Where());
    ASSERT_EQ(again.Open(), 0u) << again.LastError();
    EXPECT_EQ(again.LastWarning(), "");
    EXPECT_EQ(Value(again, "SELECT COUNT(*) AS n FROM Applications", "n"), "1");
  }
}

TEST_F(StatisticsDatabaseTest, LinksAndFoldersOthersMayWriteAreRefused) {
  fs::path elsewhere = tmp_.path() / "elsewhere.db";
  { std::ofstream(elsewhere) << "precious"; }
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"file link", [&] { fs::create_directories(Folder()); fs::create_symlink(elsewhere, File()); }},
      {"journal link", [&] { fs::create_directories(Folder()); fs::create_symlink(elsewhere, File().string() + "-journal"); }},
      {"folder link",
       [&] {
         fs::create_directories(Folder().parent_path());
         fs::create_directory(tmp_.path() / "target");
         fs::create_directory_symlink(tmp_.path() / "target", Folder());
       }},
      {"file others may write",
       [&] {
         fs::create_directories(Folder());
         { std::ofstream(File()) << ""; }
         fs::permissions(File(), fs::perms::others_write, fs::perm_options::add);
       }},
      {"open folder",
       [&] {
         fs::create_directories(Folder());
         fs::permissions(Folder().parent_path(), fs::perms::others_write, fs::perm_options::add);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "ProgramData");
    fs::remove_all(tmp_.path() / "target");
    c.plant();
    CStatisticsDatabase db(Where());
    EXPECT_EQ(db.Open(), win::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(db.LastError().empty());
    EXPECT_FALSE(db.IsOpen());
  }
  std::ifstream in(elsewhere);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

// What a stop could not write to the database waits in the service's own file and comes back
// once: also when that file outlives the write that took its runs (a crash between the two), and
// never from a file another account could have written.
TEST_F(StatisticsDatabaseTest, RunsKeptAsideComeBackOnce) {
  auto count = [this](CStatisticsDatabase& db, const char* table) {
    return Value(db, std::string("SELECT COUNT(*) AS n FROM ") + table, "n");
  };
  fs::path pending;
  {
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    ASSERT_TRUE(db.Execute("INSERT INTO MemApplications (Exe, Started, Ended, State, Resumed) VALUES"
                           " ('a', '2026-01-01 10:00:00', '2026-01-01 10:00:05', 0, 0),"
                           " ('b', '2026-01-01 10:00:00', '2026-01-01 11:00:00', 1, 1)"));
    ASSERT_EQ(db.KeepPendingRuns(), 0u) << db.LastError();
    pending = db.PendingFile();
  }
  struct stat st {};
  ASSERT_EQ(lstat(pending.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path saved = tmp_.path() / "saved";
  fs::copy_file(pending, saved);
  {
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    EXPECT_EQ(count(db, "MemApplications"), "2");
    EXPECT_EQ(db.CommitMemoryRuns(), 0u) << db.LastError();
    EXPECT_EQ(Value(db, "SELECT group_concat(Exe || State || Resumed) AS r FROM Applications", "r"), "a00,b11");
  }
  EXPECT_FALSE(fs::exists(pending));

  fs::copy_file(saved, pending);  // as a crash right after the write would have left it
  {
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    EXPECT_EQ(count(db, "MemApplications"), "0");
    EXPECT_EQ(count(db, "Applications"), "2");
  }
  EXPECT_FALSE(fs::exists(pending));

  for (int foreign = 0; foreign < 2; ++foreign) {
    SCOPED_TRACE(foreign ? "another account's file" : "a file others may read");
    fs::remove(pending);
    fs::copy_file(saved, pending);
    if (foreign)
      ASSERT_EQ(lchown(pending.c_str(), 65534, 65534), 0);
    else
      fs::permissions(pending, fs::perms::others_read, fs::perm_options::add);
    CStatisticsDatabase db(Where());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    EXPECT_NE(db.LastWarning().find("not a private file"), std::string::npos) << db.LastWarning();
    EXPECT_EQ(count(db, "MemApplications"), "0");
  }
}

}  // namespace
}  // namespace zvprogst
