// The NTFS back end, over the NTFS scanning library linked in and over a fake of it.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Components/ZVVolumeScanner/MftscanLibrary.h"
#include "Components/ZVVolumeScanner/MftscanLinked.h"
#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerNTFS.h"
#include "Components/ZVVolumeScanner/tests/ScanFixture.h"
#include "Components/winlayer/SysAssert.h"
#include "Platform/core/Strings.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace ZVVolScan;
using zelvo::test::AssertionOf;
using zelvo::test::ScanRecorder;

class NtfsScannerTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win::EnsureVolumeTable());
    SetMftscanLibrary(&kLinkedMftscan);
  }
  void TearDown() override {
    SetMftscanLibrary(nullptr);
    MachineTest::TearDown();
  }
};

// A callback object that says when it is let go: the scanner drops its callbacks as it ends.
class DropWatch final : public IZVVolumeScannerCallbacks {
 public:
  explicit DropWatch(std::promise<std::thread::id>& dropped) : dropped_(dropped) {}
  ~DropWatch() override { dropped_.set_value(std::this_thread::get_id()); }
  void OnStart(const IZVVolumeScannerRef&) override {}
  void OnItem(const IZVVolumeScannerRef&, const WIN32_FIND_DATAW&) override {}
  void OnFinish(const IZVVolumeScannerRef&, bool) override {}

 private:
  std::promise<std::thread::id>& dropped_;
};

// Auto picks the library for E:, which lists the files fls lists (folders reach no callback).
TEST_F(NtfsScannerTest, AutoPicksTheLibraryAndListsAsFlsDoes) {
  ScanRecorder recorder;
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner("E:", recorder.Callbacks(), vsaAuto);
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->GetScannerAPI(), vsaNTFS);
  EXPECT_EQ(scanner->GetMountPoint(), "E:\\");
  ASSERT_TRUE(scanner->ScanVolume());
  ASSERT_TRUE(recorder.WaitForFinishes(1));
  ASSERT_TRUE(scanner->AbortScan());
  EXPECT_FALSE(recorder.lastAborted);

  std::map<std::string, std::uint64_t> expected;
  for (const auto& [folder, entries] :
       zelvo::test::FlsListing(MachinePath() / "storage" / "volume_e.img"))
    for (const auto& e : entries)
      if (!e.folder) expected[folder.empty() ? e.name : folder + "\\" + e.name] = e.size;
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(recorder.sizes, expected);
  for (const auto& [path, count] : recorder.items) EXPECT_EQ(count, 1) << path;
}

TEST_F(NtfsScannerTest, VolumesTheLibraryRefusesGetNoScannerOrTheWalk) {
  struct Row {
    const char* name;
    const char* mountPoint;
    TZVVolumeScannerAPI api;
    int gotApi;  // 0: none
  } const rows[] = {
      {"a FAT volume through the library", "D:", vsaNTFS, 0},
      {"a folder drive through the library", "C:", vsaNTFS, 0},
      {"a FAT volume with auto", "D:", vsaAuto, vsaVFAT},
      {"a folder drive with auto", "C:", vsaAuto, vsaFind},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IZVVolumeScannerRef scanner;
    EXPECT_EQ(AssertionOf([&] { scanner = ZVCreateVolumeScanner(row.mountPoint, nullptr, row.api); }), "");
    EXPECT_EQ(scanner ? int(scanner->GetScannerAPI()) : 0, row.gotApi);
  }
  // An empty NTFS volume is a whole scan with nothing in it.
  const auto image = MachinePath() / "empty.img";
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(image, 16u << 20, "EMPTY"));
  win::VolumeEntry entry;
  entry.source = image.string();
  entry.driveLetter = 'T';
  ASSERT_TRUE(win::AddVolume(entry));
  ScanRecorder recorder;
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner("T:\\", recorder.Callbacks(), vsaNTFS);
  ASSERT_TRUE(scanner);
  ASSERT_TRUE(scanner->ScanVolume());
  ASSERT_TRUE(recorder.WaitForFinishes(1));
  EXPECT_EQ(recorder.starts, 1);
  EXPECT_FALSE(recorder.lastAborted);
  EXPECT_TRUE(recorder.items.empty());
}

// A callback that raises cuts the scan short (finish aborted) and leaves the scanner's lock
// free: another thread registers at once, and the next scan runs whole.
TEST_F(NtfsScannerTest, ARaisingCallbackLeavesNoLockHeld) {
  ScanRecorder recorder;
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner("E:\\", recorder.Callbacks(), vsaNTFS);
  ASSERT_TRUE(scanner);
  bool raise = true;
  auto raiser = ZVCreateVolumeScannerCallbacks(nullptr, [&](const IZVVolumeScannerRef&, const WIN32_FIND_DATAW&) {
    if (raise) throw std::runtime_error("a callback fails");
  }, nullptr);
  scanner->RegisterCallbacks(raiser);
  ASSERT_TRUE(scanner->ScanVolume());
  ASSERT_TRUE(recorder.WaitForFinishes(1));
  EXPECT_TRUE(recorder.lastAborted);
  ASSERT_TRUE(scanner->AbortScan());
  std::thread([&] { scanner->RevokeCallbacks(raiser); }).join();
  raise = false;
  ASSERT_TRUE(scanner->ScanVolume());
  ASSERT_TRUE(recorder.WaitForFinishes(2));
  EXPECT_FALSE(recorder.lastAborted);
}

// The last reference goes inside OnFinish: the scanner ends on the scan thread, which is not
// waited for, and lets its callbacks go there.
TEST_F(NtfsScannerTest, LastReferenceDroppedInOnFinish) {
  std::promise<std::thread::id> dropped;
  auto held = std::make_shared<IZVVolumeScannerRef>();
  std::thread::id scanThread;
  *held = ZVCreateVolumeScanner("E:\\", ZVCreateVolumeScannerCallbacks(nullptr, nullptr,
                                                                       [held, &scanThread](const IZVVolumeScannerRef&, bool) {
                                                                         scanThread = std::this_thread::get_id();
                                                                         held->reset();
                                                                       }),
                                vsaNTFS);
  ASSERT_TRUE(*held);
  (*held)->RegisterCallbacks(std::make_shared<DropWatch>(dropped));
  ASSERT_TRUE((*held)->ScanVolume());
  EXPECT_EQ(dropped.get_future().get(), scanThread);
}

// ---- over a fake library

struct Fake {
  std::uint32_t mountAnswer = 0;
  MftscanHandle createAnswer = 7;
  MftscanStartCallback start = nullptr;
  MftscanItemCallback item = nullptr;
  MftscanFinishCallback finish = nullptr;
  void* data = nullptr;
  std::vector<win::WIN32_FIND_DATAW> items;
  const win::WIN32_FIND_DATAW* delivering = nullptr;
  std::thread run;
};
Fake* gFake = nullptr;

win::WIN32_FIND_DATAW FakeItem(const std::u16string& name, win::DWORD attributes) {
  win::WIN32_FIND_DATAW item{};
  item.dwFileAttributes = attributes;
  item.nFileSizeLow = 5;
  std::copy(name.begin(), name.end(), item.cFileName);
  return item;
}

const TMftscanLibrary kFake{
    [] { return gFake->createAnswer; },
    [](MftscanHandle, MftscanStartCallback c, void* d) { gFake->start = c, gFake->data = d; return 0u; },
    [](MftscanHandle, MftscanItemCallback c, void*) { gFake->item = c; return 0u; },
    [](MftscanHandle, MftscanFinishCallback c, void*) { gFake->finish = c; return 0u; },
    [](MftscanHandle, const char16_t*) { return gFake->mountAnswer; },
    [](MftscanHandle h) {
      gFake->run = std::thread([h] {
        gFake->start(h, gFake->data);
        for (const auto& item : gFake->items) {
          gFake->delivering = &item;
          gFake->item(h, &item, gFake->data);
        }
        gFake->delivering = nullptr;
        gFake->finish(h, false, gFake->data);
      });
      return 0u;
    },
    [](MftscanHandle) {
      if (gFake->run.joinable() && gFake->run.get_id() != std::this_thread::get_id()) gFake->run.join();
      return 0u;
    },
    [](const win::WIN32_FIND_DATAW* item, char16_t** path) {
      if (item != gFake->delivering) return 87u;
      *path = new char16_t[4]{u'S', u'u', u'b', 0};
      return 0u;
    },
    [](char16_t* text) { delete[] text; },
    [](MftscanHandle) {
      if (gFake->run.joinable() && gFake->run.get_id() != std::this_thread::get_id()) gFake->run.join();
    }};

class NtfsScannerFakeTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    gFake = &fake;
    SetMftscanLibrary(&kFake);
  }
  void TearDown() override {
    SetMftscanLibrary(nullptr);
    if (fake.run.joinable()) fake.run.join();
    gFake = nullptr;
    MachineTest::TearDown();
  }
  Fake fake;
};

TEST_F(NtfsScannerFakeTest, TheLibrarysAnswersDecideValidityAndAssertions) {
  struct Row {
    const char* name;
    MftscanHandle created;
    std::uint32_t mountAnswer;
    bool valid;
    const char* assertion;
  } const rows[] = {
      {"accepted", 7, 0, true, ""},
      {"not an NTFS volume: quietly invalid", 7, 31, false, ""},
      {"any other refusal", 7, 5, false, "Assertion fehlges (ZVVolumeScannerNTFS, line 129)"},
      {"no library object", 0, 0, false, "Assertion fehlges (ZVVolumeScannerNTFS, line 117)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.createAnswer = row.created;
    fake.mountAnswer = row.mountAnswer;
    std::shared_ptr<TZVVolumeScannerNTFS> scanner;
    EXPECT_EQ(AssertionOf([&] { scanner = TZVVolumeScannerNTFS::Create("E:\\"); }), row.assertion);
    if (!scanner) continue;
    EXPECT_EQ(scanner->GetIsValid(), row.valid);
    if (!row.valid) {
      EXPECT_TRUE(scanner->AbortScan()) << "no library object: nothing runs";
      EXPECT_FALSE(scanner->ScanVolume());
    }
  }
}

// Items with an empty name and folders reach no callback; the path of the item being reported
// comes from the library with a backslash after it, and asking outside an item fails.
TEST_F(NtfsScannerFakeTest, ItemsAndTheirPaths) {
  fake.items = {FakeItem(u"", 0x20), FakeItem(u"folder", win::FILE_ATTRIBUTE_DIRECTORY), FakeItem(u"file.txt", 0x20)};
  ScanRecorder recorder;
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner("E:\\", recorder.Callbacks(), vsaNTFS);
  ASSERT_TRUE(scanner);
  ASSERT_TRUE(scanner->ScanVolume());
  ASSERT_TRUE(recorder.WaitForFinishes(1));
  ASSERT_TRUE(scanner->AbortScan());
  EXPECT_EQ(recorder.items, (std::map<std::string, int>{{"Sub\\file.txt", 1}}));
  EXPECT_EQ(AssertionOf([&] { scanner->GetCurrentPath(); }), "Assertion fehlges (ZVVolumeScannerNTFS, line 144)");
}

}  // namespace
