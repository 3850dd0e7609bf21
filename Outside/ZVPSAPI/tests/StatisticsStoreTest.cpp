// The statistics client's answers, read from a database the service's own code wrote, and its
// flat exports: handles, enumerators, buffers and what a missing file gives.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Outside/ZVPSAPI/ClientObjects.h"
#include "Outside/ZVPSAPI/StatisticsStore.h"
#include "Outside/ZVPSAPI/ZVPSAPI.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/tests/DbTestSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace zvpsapi {
namespace {

// Usage days (SYSTEM rows): 1, 2, 3, 6 and 10 December.
constexpr const char* kFixture =
    "BEGIN IMMEDIATE TRANSACTION;"
    "INSERT INTO Config (Name, Value) VALUES ('FirstRun', '2026-11-01 08:30:00');"
    "INSERT INTO Products (Date, ProductID, StartCounter, RunningTime) VALUES"
    " ('2026-12-01 00:00:00', 'SYSTEM', 1, 86400), ('2026-12-02 00:00:00', 'SYSTEM', 1, 86400),"
    " ('2026-12-03 00:00:00', 'SYSTEM', 1, 86400), ('2026-12-06 00:00:00', 'SYSTEM', 1, 86400),"
    " ('2026-12-10 00:00:00', 'SYSTEM', 1, 86400),"
    " ('2026-12-01 00:00:00', 'M32:Editor', 2, 600), ('2026-12-06 00:00:00', 'M32:Editor', 1, 60),"
    // A day the service was not seen running is no usage day.
    " ('2026-12-08 00:00:00', 'M32:Editor', 4, 60),"
    " ('2026-12-01 00:00:00', 'M64:Viewer', 1, 30),"
    // Running on from an earlier day, not started: used, not started.
    " ('2026-12-10 00:00:00', 'M32:Running', 0, 500);"
    "INSERT INTO StartMenuEntries (ProductID, NrOfEntries, AnalyzeTime, Outdated) VALUES"
    " ('M32:Editor', 1, '2026-12-10 10:00:00', 0), ('M64:Viewer', 2, '2026-12-10 10:00:00', 0),"
    " ('U32:Never', 1, '2026-12-10 10:00:00', 0), ('M32:Guard', 1, '2026-12-10 10:00:00', 0),"
    " ('M32:Gone', 1, '2026-12-01 10:00:00', 1), ('M32:Nothing', 0, '2026-12-10 10:00:00', 0);"
    "INSERT INTO SecurityProducts (ProductID, AnalyzeTime, Outdated) VALUES ('M32:Guard', '2026-12-10 10:00:00', 0);"
    "COMMIT TRANSACTION;";

class StatisticsStoreTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(MachineStoreLocation(location_), 0u);
    host_ = *win::HostPathFromWinPath(location_.file);
  }

  // The fixture, written as the service writes its file (same code, same key, same place).
  void WriteFixture() {
    zvprogst::CStatisticsDatabase db(zvprogst::MachineDatabaseLocation());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    ASSERT_TRUE(db.Execute(kFixture)) << db.LastError();
  }

  static win::FILETIME LocalMidnight(const char* day) {
    return win::FileTimeFromUnixSeconds(zvprogst::ParseTimeText(std::string(day) + " 00:00:00"));
  }

  StoreLocation location_;
  fs::path host_;
};

TEST_F(StatisticsStoreTest, AnswersFromTheServiceDatabase) {
  WriteFixture();
  auto dec = [](int day) { return 46356.0 + day; };  // 1 December 2026 is day 46357
  CStatisticsStore store;
  ASSERT_EQ(store.Open(location_), 0u) << store.LastError();

  auto first = store.FirstDate();
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(*first, 46327.0 + 8.5 / 24.0);

  struct DaysRow {
    const char* name;
    double from, to;
    int days;
  };
  for (const DaysRow& row : {DaysRow{"every day", dec(1), dec(31), 5}, DaysRow{"both ends count", dec(2) + 0.7, dec(6), 3},
                             DaysRow{"one day", dec(10) + 0.99, dec(10), 1}, DaysRow{"reversed", dec(10), dec(1), 0},
                             DaysRow{"before the first", dec(-40), dec(0), 0}}) {
    auto n = store.CountUsageDays(row.from, row.to);
    ASSERT_TRUE(n) << row.name;
    EXPECT_EQ(*n, row.days) << row.name;
  }

  struct StartRow {
    const char* product;
    std::uint32_t count, days;
    const char* last;  // nullptr: never started
  };
  for (const StartRow& row : {StartRow{"M32:Editor", 7, 3, "2026-12-08"}, StartRow{"M64:Viewer", 1, 1, "2026-12-01"},
                              StartRow{"M32:Running", 0, 0, nullptr}, StartRow{"U32:Unknown", 0, 0, nullptr},
                              StartRow{"m32:editor", 0, 0, nullptr}}) {
    auto s = store.StartStatistics(row.product);
    ASSERT_TRUE(s) << row.product;
    EXPECT_EQ(s->startCount, row.count) << row.product;
    EXPECT_EQ(s->daysStarted, row.days) << row.product;
    const std::uint64_t expected = row.last ? win::FileTimeToUInt64(LocalMidnight(row.last)) : 0;
    EXPECT_EQ(win::FileTimeToUInt64(s->lastStart), expected) << row.product;
  }

  struct UnusedRow {
    int dayLimit;
    std::vector<std::string> ids;
  };
  // Editor's last start on a usage day is 6 December, Viewer's 1 December; Guard is a security
  // product, Gone's entries are outdated, Nothing has none, and Running has no Start menu entry.
  for (const UnusedRow& row :
       {UnusedRow{1, {"M32:Editor", "M64:Viewer", "U32:Never"}}, UnusedRow{2, {"M64:Viewer", "U32:Never"}},
        UnusedRow{4, {"M64:Viewer", "U32:Never"}}, UnusedRow{5, {"U32:Never"}}, UnusedRow{60, {"U32:Never"}}}) {
    auto ids = store.UnusedPrograms(row.dayLimit);
    ASSERT_TRUE(ids) << row.dayLimit;
    EXPECT_EQ(*ids, row.ids) << "DayLimit " << row.dayLimit;
  }

  struct UsageRow {
    const char* product;
    int days, value;
  };
  for (const UsageRow& row : {UsageRow{"M32:Editor", 20, 2}, UsageRow{"M32:Editor", 2, 1}, UsageRow{"M32:Editor", 1, 0},
                              UsageRow{"M32:Running", 20, 1}, UsageRow{"U32:Never", 20, 0}}) {
    auto v = store.UsageValue(row.product, row.days);
    ASSERT_TRUE(v) << row.product;
    EXPECT_EQ(*v, row.value) << row.product << " over " << row.days;
  }
}

TEST_F(StatisticsStoreTest, NoFileGivesNoStatisticsAndMakesNone) {
  const fs::path folder = host_.parent_path();
  const bool folderThere = fs::exists(folder);
  CStatisticsStore store;
  EXPECT_EQ(store.Open(location_), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(host_));
  std::uint32_t handle = 0xDEAD;
  EXPECT_EQ(ZVPSCreateProgramStatisticsManager(ZVPS_VERSION, &handle), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(handle, 0u);
  std::uint32_t enumerator = 0xDEAD;
  EXPECT_EQ(ZVPSGetUnusedPrograms(30, 0, &enumerator), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(enumerator, 0u);
  EXPECT_FALSE(fs::exists(host_));
  EXPECT_EQ(fs::exists(folder), folderThere);
}

TEST_F(StatisticsStoreTest, AFileOfAnotherKeyIsRefusedAndLeftAlone) {
  WriteFixture();
  const std::string bytes = zvprogst::test::FileBytes(host_);
  StoreLocation other = location_;
  other.key.fill(0x42);
  CStatisticsStore store;
  EXPECT_EQ(store.Open(other), win::ERROR_INVALID_DATA);
  EXPECT_NE(store.LastError().find("cannot be read"), std::string::npos) << store.LastError();
  EXPECT_FALSE(store.FirstDate());
  EXPECT_EQ(zvprogst::test::FileBytes(host_), bytes);
}

// A standard user reads what the last aggregation wrote, and nothing it does through the client
// or through SQLite itself changes the file.
TEST_F(StatisticsStoreTest, AStandardUserReadsAndCannotChangeTheFile) {
  if (zelvo::test::ChildRole() == "standard-user") {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      std::exit(2);
    std::uint32_t handle = 0;
    if (ZVPSCreateProgramStatisticsManager(ZVPS_VERSION, &handle) != 0 || handle == 0) std::exit(3);
    ZVPS_PROGRAM_STATISTICS stats{20, 0, {}, 0};
    if (ZVPSGetProgramStatistics(handle, 7, u"M32:Editor", 0, 0, &stats) != 0 || stats.StartCount != 7) std::exit(4);
    ZVPSCloseProgramStatisticsManager(handle);
    zvprogst::CStatisticsDatabase writer(zvprogst::MachineDatabaseLocation());
    if (writer.Open() == 0 && writer.Execute("DELETE FROM Products;")) std::exit(5);
    std::exit(0);
  }
  WriteFixture();
  struct stat before {};
  ASSERT_EQ(::stat(host_.c_str(), &before), 0);
  const std::string bytes = zvprogst::test::FileBytes(host_);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  struct stat after {};
  ASSERT_EQ(::stat(host_.c_str(), &after), 0);
  EXPECT_EQ(zvprogst::test::FileBytes(host_), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(StatisticsStoreTest, FlatExportsKeepTheirHandlesAndBuffers) {
  WriteFixture();
  std::uint32_t manager = 0;
  ASSERT_EQ(ZVPSCreateProgramStatisticsManager(ZVPS_VERSION, &manager), 0u);
  ASSERT_NE(manager, 0u);
  ZVPS_PROGRAM_STATISTICS stats{20, 0, {}, 0};
  struct CallRow {
    const char* name;
    std::uint32_t handle, kind, size;
    const char16_t* product;
    std::uint32_t result;
  };
  for (const CallRow& row : {CallRow{"kind 7", manager, 7, 20, u"M32:Editor", 0},
                             CallRow{"another kind", manager, 3, 20, u"M32:Editor", win::ERROR_NOT_SUPPORTED},
                             CallRow{"short record", manager, 7, 16, u"M32:Editor", win::ERROR_INVALID_PARAMETER},
                             CallRow{"no product", manager, 7, 20, nullptr, win::ERROR_INVALID_PARAMETER},
                             CallRow{"empty product", manager, 7, 20, u"", win::ERROR_INVALID_PARAMETER},
                             CallRow{"not a handle", manager + 1, 7, 20, u"M32:Editor", win::ERROR_INVALID_HANDLE}}) {
    stats = {row.size, 0, {}, 0};
    EXPECT_EQ(ZVPSGetProgramStatistics(row.handle, row.kind, row.product, 0, 0, &stats), row.result) << row.name;
  }
  stats = {20, 0, {}, 0};
  ASSERT_EQ(ZVPSGetProgramStatistics(manager, 7, u"M32:Editor", 0, 0, &stats), 0u);
  EXPECT_EQ(stats.StartCount, 7u);
  EXPECT_EQ(win::FileTimeToUInt64(stats.LastUsed), win::FileTimeToUInt64(LocalMidnight("2026-12-08")));
  ZVPSCloseProgramStatisticsManager(manager);
  EXPECT_EQ(ZVPSGetProgramStatistics(manager, 7, u"M32:Editor", 0, 0, &stats), win::ERROR_INVALID_HANDLE);

  std::uint32_t list = 0;
  ASSERT_EQ(ZVPSGetUnusedPrograms(60, 0, &list), 0u);
  char16_t buffer[261];
  std::uint32_t size = 260;
  EXPECT_EQ(ZVPSProgramEnumeratorGetCurrent(list, buffer, &size), win::ERROR_NO_MORE_ITEMS);  // before the first
  std::vector<std::u16string> seen;
  for (int pass = 0; pass < 2; ++pass) {
    while (ZVPSProgramEnumeratorMoveNext(list) == 0) {
      size = 260;
      ASSERT_EQ(ZVPSProgramEnumeratorGetCurrent(list, buffer, &size), 0u);
      seen.emplace_back(buffer, size);
      EXPECT_EQ(buffer[size], u'\0');
    }
    EXPECT_EQ(ZVPSProgramEnumeratorMoveNext(list), win::ERROR_NO_MORE_ITEMS);
    size = 260;
    EXPECT_EQ(ZVPSProgramEnumeratorGetCurrent(list, buffer, &size), win::ERROR_NO_MORE_ITEMS);  // past the last
    ZVPSProgramEnumeratorReset(list);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"U32:Never", u"U32:Never"}));
  ASSERT_EQ(ZVPSProgramEnumeratorMoveNext(list), 0u);
  size = 9;
  char16_t small[9] = {u'x'};
  EXPECT_EQ(ZVPSProgramEnumeratorGetCurrent(list, small, &size), win::ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);  // "U32:Never" and its terminator
  EXPECT_EQ(small[0], u'x');
  ZVPSProgramEnumeratorClose(list);
  EXPECT_EQ(ZVPSProgramEnumeratorMoveNext(list), win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(ZVPSGetUnusedPrograms(0, 0, &list), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ZVPSCreateProgramStatisticsManager(2, &manager), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ZVPSGetProgramGUIStatistics(manager, u"M32:Editor", nullptr), win::ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(StatisticsStoreTest, ThePrefetchDateIsTheOldestPrefetchFile) {
  const fs::path prefetch = MachinePath() / "drive_c" / "Windows" / "Prefetch";
  fs::remove_all(prefetch);
  win::FILETIME date{};
  EXPECT_EQ(ZVPSGetPrefetchDate(&date), win::ERROR_FILE_NOT_FOUND);
  fs::create_directories(prefetch / "Old folder");
  auto touch = [&](const fs::path& file, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
  };
  for (auto [name, seconds] : {std::pair{"NOTEPAD.EXE-1A2B3C4D.pf", 1700000000}, {"CALC.EXE-00000001.pf", 1600000000},
                               {"Layout.ini", 1650000000}}) {
    std::ofstream(prefetch / name) << "x";
    touch(prefetch / name, seconds);
  }
  // Neither a folder nor a link counts, however old.
  touch(prefetch / "Old folder", 1000000000);
  fs::create_symlink("/etc/hostname", prefetch / "LINK.pf");
  touch(prefetch / "LINK.pf", 1100000000);
  ASSERT_EQ(ZVPSGetPrefetchDate(&date), 0u);
  EXPECT_EQ(win::UnixSecondsFromFileTime(date), 1600000000);
  EXPECT_EQ(ZVPSGetPrefetchDate(nullptr), win::ERROR_INVALID_PARAMETER);
}

// The COM object answers as the flat calls do, and its manager handle works with them.
TEST_F(StatisticsStoreTest, TheObjectAnswersThroughItsInterfaces) {
  win::ComPtr<win::IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLASS_ZelvoProgramStatistics, win::IID_IClassFactory, factory.put()), win::S_OK);
  win::ComPtr<IZelvoProgramStatisticsStdCall> none;
  // No statistics file, no object.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IZelvoProgramStatistics, none.put()),
            win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(none);
  EXPECT_EQ(DllCanUnloadNow(), win::S_OK);

  WriteFixture();
  win::ComPtr<IZelvoProgramStatisticsStdCall> stats;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IZelvoProgramStatistics, stats.put()), win::S_OK);
  EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);
  double date = 0;
  ASSERT_EQ(stats->GetFirstDate(&date), win::S_OK);
  EXPECT_DOUBLE_EQ(date, 46327.0 + 8.5 / 24.0);
  ASSERT_EQ(stats->GetLastDate(&date), win::S_OK);
  EXPECT_DOUBLE_EQ(date, 46366.0);  // 10 December
  std::int32_t days = 0;
  ASSERT_EQ(stats->CountUsageDays(46357.0, 46366.0, &days), win::S_OK);
  EXPECT_EQ(days, 5);
  std::uint32_t handle = 0;
  ASSERT_EQ(stats->GetManagerHandle(&handle), win::S_OK);
  ZVPS_PROGRAM_STATISTICS record{20, 0, {}, 0};
  ASSERT_EQ(ZVPSGetProgramStatistics(handle, 7, u"M64:Viewer", 0, 0, &record), 0u);
  EXPECT_EQ(record.StartCount, 1u);

  IZelvoProgramsStdCall* rawPrograms = nullptr;
  ASSERT_EQ(stats->GetPrograms(&rawPrograms), win::S_OK);
  auto programs = win::ComPtr<IZelvoProgramsStdCall>::Attach(rawPrograms);
  IZelvoProgramListStdCall* rawList = nullptr;
  ASSERT_EQ(programs->GetUnusedPrograms(4, &rawList), win::S_OK);
  auto unused = win::ComPtr<IZelvoProgramListStdCall>::Attach(rawList);
  std::int32_t count = 0;
  ASSERT_EQ(unused->GetCount(&count), win::S_OK);
  ASSERT_EQ(count, 2);
  char16_t* text = nullptr;
  ASSERT_EQ(unused->GetItem(1, &text), win::S_OK);
  EXPECT_EQ(std::u16string(text), u"U32:Never");
  win::CoTaskMemFree(text);
  EXPECT_EQ(unused->GetItem(2, &text), win::E_INVALIDARG);
  EXPECT_EQ(programs->GetUnusedPrograms(0, &rawList), win::E_INVALIDARG);

  win::ComPtr<IZelvoProgramUsageInfoStdCall> usage;
  ASSERT_EQ(stats->QueryInterface(IID_IZelvoProgramUsageInfo, reinterpret_cast<void**>(usage.put())), win::S_OK);
  std::int32_t value = -1;
  ASSERT_EQ(usage->GetUsageValue(u"M32:Editor", 20, &value), win::S_OK);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(usage->GetUsageValue(nullptr, 20, &value), win::E_INVALIDARG);
  win::ComPtr<IZelvoProgramInfoStdCall> info;
  EXPECT_EQ(stats->QueryInterface(IID_IZelvoProgramInfo, reinterpret_cast<void**>(info.put())), win::E_NOINTERFACE);

  stats.reset();
  programs.reset();
  unused.reset();
  EXPECT_EQ(DllCanUnloadNow(), win::S_FALSE);  // the usage interface is the same object
  usage.reset();
  EXPECT_EQ(DllCanUnloadNow(), win::S_OK);
  // The object's manager handle went with it.
  EXPECT_EQ(ZVPSGetProgramStatistics(handle, 7, u"M64:Viewer", 0, 0, &record), win::ERROR_INVALID_HANDLE);
}

TEST(StatisticsDates, DayKeysAndDateTimes) {
  struct Row {
    const char* text;
    double value;
  };
  for (const Row& row : {Row{"1899-12-30 00:00:00", 0.0}, Row{"2026-12-01 00:00:00", 46357.0},
                         Row{"2026-12-01 18:00:00", 46357.75}, Row{"2000-02-29", 36585.0}}) {
    auto value = DateTimeFromText(row.text);
    ASSERT_TRUE(value) << row.text;
    EXPECT_DOUBLE_EQ(*value, row.value) << row.text;
    EXPECT_EQ(DayKeyFromDateTime(std::floor(row.value) + 0.5), std::string(row.text).substr(0, 10) + " 00:00:00") << row.text;
  }
  for (const char* bad : {"", "yesterday", "2026-13-01 00:00:00", "2026-12-01 00:00:00 and more"})
    EXPECT_FALSE(DateTimeFromText(bad)) << bad;
  for (double bad : {-1.0, 1e300, std::nan("")}) EXPECT_EQ(DayKeyFromDateTime(bad), "") << bad;
}

}  // namespace
}  // namespace zvpsapi
