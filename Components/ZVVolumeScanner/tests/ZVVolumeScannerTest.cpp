// The scanner factory, the callbacks' fan-out and the file-system walk over the machine's drives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Components/ZVVolumeScanner/MftscanLinked.h"
#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"
#include "Components/ZVVolumeScanner/tests/ScanFixture.h"
#include "Components/winlayer/NTCommon.h"
#include "Components/winlayer/SysAssert.h"
#include "Platform/core/WinError.h"
#include "Platform/security/Token.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace ZVVolScan;
using zelvo::test::AssertionOf;
using zelvo::test::ScanRecorder;

class VolumeScannerTest : public zelvo::test::MachineTest {};


TEST_F(VolumeScannerTest, FactoryPicksTheBackEndOrRefuses) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  zelvo::test::MakeTree(MachinePath());
  struct Row {
    const char* name;
    const char* mountPoint;
    TZVVolumeScannerAPI api;
    bool made;
    const char* storedMountPoint;
    win::DWORD lastError;  // when not made
    TZVVolumeScannerAPI got = vsaFind;
  } const rows[] = {
      {"a drive letter gets its backslash", "C:", vsaFind, true, "C:\\", 0},
      {"a folder as mount point", "C:\\Tree\\", vsaFind, true, "C:\\Tree\\", 0},
      {"a FAT volume with auto gets the FAT reader", "D:", vsaAuto, true, "D:\\", 0, vsaVFAT},
      {"the FAT reader behind the long prefix", "\\\\?\\D:\\", vsaVFAT, true, "\\\\?\\D:\\", 0, vsaVFAT},
      {"an NTFS volume with auto walks while the NTFS library is missing", "E:", vsaAuto, true, "E:\\", 0},
      {"a missing folder", "C:\\Missing\\", vsaFind, false, "", win::ERROR_PATH_NOT_FOUND},
      {"auto on a missing folder", "C:\\Missing\\", vsaAuto, false, "", win::ERROR_PATH_NOT_FOUND},
      {"the NTFS library, missing", "E:", vsaNTFS, false, "", win::ERROR_MOD_NOT_FOUND},
      {"the FAT reader on an NTFS volume", "E:", vsaVFAT, false, "", win::ERROR_UNRECOGNIZED_VOLUME},
      {"the FAT reader on a folder of a drive", "C:\\Tree\\", vsaVFAT, false, "", win::ERROR_INVALID_NAME},
  };
  for (const Row& row : rows) {
    win::SetLastError(0xDEAD);
    IZVVolumeScannerRef scanner = ZVCreateVolumeScanner(row.mountPoint, nullptr, row.api);
    ASSERT_EQ(scanner != nullptr, row.made) << row.name;
    if (scanner) {
      EXPECT_TRUE(scanner->GetIsValid()) << row.name;
      EXPECT_EQ(scanner->GetScannerAPI(), row.got) << row.name;
      EXPECT_EQ(scanner->GetMountPoint(), row.storedMountPoint) << row.name;
      EXPECT_EQ(scanner->GetCurrentPath(), "") << row.name;
    } else {
      EXPECT_EQ(win::GetLastError(), row.lastError) << row.name;
    }
  }
}

TEST_F(VolumeScannerTest, BrokenContractsRaiseTheAssertionWithUnitAndLine) {
  EXPECT_EQ(AssertionOf([] { ZVCreateVolumeScanner("C", nullptr, vsaFind); }),
            "Assertion fehlges (ZVVolumeScanner, line 61)");
  EXPECT_EQ(AssertionOf([] { ZVCreateVolumeScanner("C:", nullptr, static_cast<TZVVolumeScannerAPI>(4)); }),
            "Assertion fehlges (ZVVolumeScanner, line 115)");
  // The error mode the factory sets while it probes is restored also when it raises.
  win::UINT const mode = win::GetErrorMode();
  AssertionOf([] { ZVCreateVolumeScanner("C:", nullptr, static_cast<TZVVolumeScannerAPI>(9)); });
  EXPECT_EQ(win::GetErrorMode(), mode);
}

TEST_F(VolumeScannerTest, WalkReportsEveryFileOnceWithItsFolderAndNoFolderOrLink) {
  auto const files = zelvo::test::MakeTree(MachinePath());
  ScanRecorder recorder;
  auto callbacks = recorder.Callbacks();
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner("C:\\Tree", callbacks, vsaFind);
  ASSERT_TRUE(scanner);
  scanner->RegisterCallbacks(callbacks);  // a second registration changes nothing
  scanner->RegisterCallbacks(nullptr);
  // A callback object with no events is called and does nothing.
  scanner->RegisterCallbacks(ZVCreateVolumeScannerCallbacks(nullptr, nullptr, nullptr));

  // Two scans one after the other each report the whole tree.
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(scanner->ScanVolume()) << run;
    ASSERT_TRUE(recorder.WaitForFinishes(run)) << run;
  }
  ASSERT_TRUE(scanner->AbortScan());
  EXPECT_EQ(recorder.starts, 2);
  EXPECT_EQ(recorder.finishes, 2);
  EXPECT_FALSE(recorder.lastAborted);
  std::map<std::string, int> expectedCounts;
  for (const auto& [name, size] : files) expectedCounts[name] = 2;
  EXPECT_EQ(recorder.items, expectedCounts);
  EXPECT_EQ(recorder.sizes, files);

  // A mount point that is already a long path is walked without a second prefix.
  ScanRecorder longPath;
  IZVVolumeScannerRef prefixed = ZVCreateVolumeScanner("\\\\?\\C:\\Tree\\", longPath.Callbacks(), vsaFind);
  ASSERT_TRUE(prefixed);
  ASSERT_TRUE(prefixed->ScanVolume());
  ASSERT_TRUE(longPath.WaitForFinishes(1));
  EXPECT_EQ(longPath.sizes, files);

  // Revoked once, the callbacks hear nothing more.
  scanner->RevokeCallbacks(callbacks);
  ASSERT_TRUE(scanner->ScanVolume());
  ASSERT_TRUE(scanner->AbortScan());
  EXPECT_EQ(recorder.starts, 2);
}

TEST_F(VolumeScannerTest, AnEmptyVolumeIsAValidEmptyScan) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  fs::path const image = MachinePath() / "empty.img";
  ASSERT_TRUE(zelvo::test::MakeFatImage(image, 16, 16 << 20, "EMPTY"));
  win::VolumeEntry entry;
  entry.source = image.string();
  entry.driveLetter = 'F';
  ASSERT_TRUE(win::AddVolume(entry));
  ScanRecorder recorder;
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner("F:", recorder.Callbacks(), vsaFind);
  ASSERT_TRUE(scanner) << win::GetLastError();
  ASSERT_TRUE(scanner->ScanVolume());
  ASSERT_TRUE(recorder.WaitForFinishes(1));
  EXPECT_EQ(recorder.starts, 1);
  EXPECT_TRUE(recorder.items.empty());
  EXPECT_FALSE(recorder.lastAborted);
}

TEST_F(VolumeScannerTest, AbortStopsTheWalkAndTheFinishSaysAborted) {
  fs::path const many = MachinePath() / "drive_c" / "Many";
  fs::create_directories(many);
  for (int i = 0; i < 200; ++i) std::ofstream(many / ("f" + std::to_string(i))) << i;

  std::promise<void> firstItem;
  std::atomic<bool> aborting{false};
  std::atomic<int> items{0};
  std::atomic<int> finishes{0};
  std::atomic<bool> aborted{false};
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner(
      "C:\\Many\\",
      ZVCreateVolumeScannerCallbacks(nullptr,
                                     [&](const IZVVolumeScannerRef&, const WIN32_FIND_DATAW&) {
                                       if (items++ == 0) firstItem.set_value();
                                       while (!aborting) std::this_thread::yield();
                                     },
                                     [&](const IZVVolumeScannerRef&, bool a) {
                                       aborted = a;
                                       ++finishes;
                                     }),
      vsaFind);
  ASSERT_TRUE(scanner);
  ASSERT_TRUE(scanner->ScanVolume());
  firstItem.get_future().wait();
  aborting = true;
  EXPECT_TRUE(scanner->AbortScan());
  // AbortScan returned after the thread ended: the finish has been heard.
  EXPECT_EQ(finishes, 1);
  EXPECT_TRUE(aborted);
  EXPECT_LT(items, 200);
}

TEST_F(VolumeScannerTest, CallsThatWouldWaitForThemselvesFailOnTheScanThread) {
  zelvo::test::MakeTree(MachinePath());
  std::string abortText;
  bool scanAgain = true;
  int finishes = 0;
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner(
      "C:\\Tree\\",
      ZVCreateVolumeScannerCallbacks(
          [&](const IZVVolumeScannerRef& s) {
            abortText = AssertionOf([&] { s->AbortScan(); });
            scanAgain = s->ScanVolume();
          },
          nullptr, [&](const IZVVolumeScannerRef&, bool) { ++finishes; }),
      vsaFind);
  ASSERT_TRUE(scanner);
  ASSERT_TRUE(scanner->ScanVolume());
  ASSERT_TRUE(scanner->AbortScan());
  EXPECT_EQ(abortText, "Assertion fehlges (ZVVolumeScannerFind, line 199)");
  EXPECT_FALSE(scanAgain);
  EXPECT_EQ(finishes, 1);
}

// Callbacks that raise: the scan still finishes once, the lock is left (another thread can
// register and a second scan runs), and a raise in an item cuts the listing, reported aborted.
TEST_F(VolumeScannerTest, RaisingCallbacksNeverLeaveTheLockHeld) {
  zelvo::test::MakeTree(MachinePath());
  struct Row {
    const char* name;
    bool inStart, inItem, inFinish;
    bool reportedAborted;
  } const rows[] = {
      {"start raises", true, false, false, true},
      {"item raises", false, true, false, true},
      {"finish raises", false, false, true, false},
  };
  for (const Row& row : rows) {
    ScanRecorder recorder;
    IZVVolumeScannerRef scanner = ZVCreateVolumeScanner("C:\\Tree\\", nullptr, vsaFind);
    ASSERT_TRUE(scanner) << row.name;
    scanner->RegisterCallbacks(ZVCreateVolumeScannerCallbacks(
        [&](const IZVVolumeScannerRef&) {
          if (row.inStart) throw std::runtime_error("start");
        },
        [&](const IZVVolumeScannerRef&, const WIN32_FIND_DATAW&) {
          if (row.inItem) throw std::runtime_error("item");
        },
        [&](const IZVVolumeScannerRef&, bool) {
          if (row.inFinish) throw std::runtime_error("finish");
        }));
    scanner->RegisterCallbacks(recorder.Callbacks());  // after the raising one: still called
    ASSERT_TRUE(scanner->ScanVolume()) << row.name;
    ASSERT_TRUE(recorder.WaitForFinishes(1)) << row.name;
    EXPECT_EQ(recorder.lastAborted, row.reportedAborted) << row.name;
    auto registered = std::async(std::launch::async, [&] { scanner->RegisterCallbacks(recorder.Callbacks()); });
    ASSERT_EQ(registered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << row.name << ": lock held";
    ASSERT_TRUE(scanner->ScanVolume()) << row.name;
    ASSERT_TRUE(recorder.WaitForFinishes(2)) << row.name;
    EXPECT_TRUE(scanner->AbortScan()) << row.name;
  }
}

TEST_F(VolumeScannerTest, LastReferenceDroppedInTheFinishEndsTheScannerOnItsThread) {
  zelvo::test::MakeTree(MachinePath());
  auto held = std::make_shared<IZVVolumeScannerRef>();
  std::promise<void> finished;
  *held = ZVCreateVolumeScanner(
      "C:\\Tree\\",
      ZVCreateVolumeScannerCallbacks(nullptr, nullptr,
                                     [held, &finished](const IZVVolumeScannerRef&, bool) {
                                       held->reset();
                                       finished.set_value();
                                     }),
      vsaFind);
  ASSERT_TRUE(*held);
  std::weak_ptr<IZVVolumeScanner> watch = *held;
  ASSERT_TRUE((*held)->ScanVolume());
  held.reset();  // the callbacks keep the last user reference
  finished.get_future().wait();
  for (int i = 0; i < 6000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.expired());
}

TEST_F(VolumeScannerTest, BackupPrivilegeIsOnForTheScanOnlyAndSwitchedBack) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  zelvo::test::MakeTree(MachinePath());
  SetMftscanLibrary(&kLinkedMftscan);
  struct Row {
    const char* name;
    const char* mountPoint;
    TZVVolumeScannerAPI api;
    std::size_t items;  // 0: any number but none
  } const rows[] = {{"the walk", "C:\\Tree\\", vsaFind, 5}, {"the NTFS library", "E:\\", vsaNTFS, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(winlayer::EnablePrivilege(win::SE_BACKUP_NAME, false));
    bool duringScan = false;
    ScanRecorder recorder;
    IZVVolumeScannerRef scanner = ZVCreateVolumeScanner(row.mountPoint, recorder.Callbacks(), row.api);
    ASSERT_TRUE(scanner);
    scanner->RegisterCallbacks(ZVCreateVolumeScannerCallbacks(
        [&](const IZVVolumeScannerRef&) { duringScan = winlayer::IsPrivilegeEnabled(win::SE_BACKUP_NAME); }, nullptr,
        nullptr));
    ASSERT_TRUE(scanner->ScanVolume());
    ASSERT_TRUE(recorder.WaitForFinishes(1));
    ASSERT_TRUE(scanner->AbortScan());
    EXPECT_TRUE(duringScan);
    EXPECT_FALSE(winlayer::IsPrivilegeEnabled(win::SE_BACKUP_NAME));
    if (row.items != 0) {
      EXPECT_EQ(recorder.items.size(), row.items);
    } else {
      EXPECT_FALSE(recorder.items.empty());
    }
  }
  SetMftscanLibrary(nullptr);
}

}  // namespace
