// The scanner list: registrations reach every scanner, starts and aborts are counted, and a
// callback reading the list never waits for a caller that waits for its scan.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Components/ZVVolumeScanner/ZVVolumeScannerBase.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerList.h"
#include "Components/ZVVolumeScanner/tests/ScanFixture.h"
#include "Components/winlayer/SysAssert.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace ZVVolScan;
using zelvo::test::ScanRecorder;

// A scanner that scans nothing: it answers ScanVolume and AbortScan as told and counts the calls.
class FakeScanner final : public TZVVolumeScannerBase {
 public:
  FakeScanner(bool starts, bool aborts, bool valid = true) : TZVVolumeScannerBase(vsaFind, "Z:\\"), starts_(starts), aborts_(aborts) {
    if (!valid) Invalidate();
  }
  std::string GetCurrentPath() const override { return ""; }
  bool ScanVolume() override {
    ++scans;
    return starts_;
  }
  bool AbortScan() override {
    ++aborts;
    return aborts_;
  }
  int scans = 0, aborts = 0;

 private:
  bool const starts_, aborts_;
};

class VolumeScannerListTest : public zelvo::test::MachineTest {};

TEST_F(VolumeScannerListTest, AddKeepsOneEntryPerScannerAndRefusesInvalidOnes) {
  IZVVolumeScannerListRef list = ZVCreateVolumeScannerList();
  auto a = std::make_shared<FakeScanner>(true, true), b = std::make_shared<FakeScanner>(true, true);
  EXPECT_EQ(list->Add(a), 0);
  EXPECT_EQ(list->Add(b), 1);
  EXPECT_EQ(list->Add(a), 0);
  EXPECT_EQ(list->Add(nullptr), -1);
  EXPECT_EQ(list->Add(std::make_shared<FakeScanner>(true, true, false)), -1);
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetItem(1), b);
  EXPECT_EQ(list->GetItem(2), nullptr);
  EXPECT_EQ(list->GetItem(-1), nullptr);

  std::vector<IZVVolumeScannerRef> seen;
  {
    auto e = list->GetEnumerator();
    while (e->MoveNext()) seen.push_back(e->GetCurrent());
    try {
      e->GetCurrent();
      ADD_FAILURE() << "GetCurrent after the end";
    } catch (const winlayer::EAssertionFailed& x) {
      EXPECT_STREQ(x.what(), "Assertion fehlges (ZVVolumeScannerList, line 129)");
    }
  }
  EXPECT_EQ(seen, (std::vector<IZVVolumeScannerRef>{a, b}));
  EXPECT_FALSE(ZVCreateVolumeScannerList()->GetEnumerator()->MoveNext());
}

TEST_F(VolumeScannerListTest, ScanAndAbortAskEveryScannerAndCountTheAnswers) {
  IZVVolumeScannerListRef list = ZVCreateVolumeScannerList();
  std::vector<std::shared_ptr<FakeScanner>> fakes = {std::make_shared<FakeScanner>(true, true),
                                                     std::make_shared<FakeScanner>(false, false),
                                                     std::make_shared<FakeScanner>(true, true)};
  for (const auto& f : fakes) list->Add(f);
  EXPECT_EQ(list->ScanVolume(), 2);
  EXPECT_FALSE(list->AbortScan());
  for (const auto& f : fakes) {
    EXPECT_EQ(f->scans, 1);
    EXPECT_EQ(f->aborts, 1);
  }
}

// Callbacks registered before and after a scanner is added reach its items, each once; revoked
// ones are gone from every scanner.
TEST_F(VolumeScannerListTest, CallbacksOfTheListReachEveryScannersFiles) {
  auto const tree = zelvo::test::MakeTree(MachinePath());
  fs::create_directories(MachinePath() / "drive_c" / "Other");
  std::ofstream(MachinePath() / "drive_c" / "Other" / "other.txt") << "abc";

  IZVVolumeScannerListRef list = ZVCreateVolumeScannerList();
  ScanRecorder early, late;
  auto earlyCallbacks = early.Callbacks(), lateCallbacks = late.Callbacks();
  list->RegisterCallbacks(earlyCallbacks);
  ASSERT_EQ(list->Add(ZVCreateVolumeScanner("C:\\Tree\\", nullptr, vsaFind)), 0);
  list->RegisterCallbacks(lateCallbacks);
  list->RegisterCallbacks(lateCallbacks);
  ASSERT_EQ(list->Add(ZVCreateVolumeScanner("C:\\Other\\", earlyCallbacks, vsaFind)), 1);

  ASSERT_EQ(list->ScanVolume(), 2);
  ASSERT_TRUE(early.WaitForFinishes(2));
  ASSERT_TRUE(late.WaitForFinishes(2));
  ASSERT_TRUE(list->AbortScan());
  std::map<std::string, int> expected = {{"other.txt", 1}};
  for (const auto& [name, size] : tree) expected[name] = 1;
  EXPECT_EQ(early.items, expected);
  EXPECT_EQ(late.items, expected);

  list->RevokeCallbacks(earlyCallbacks);
  ASSERT_EQ(list->ScanVolume(), 2);
  ASSERT_TRUE(late.WaitForFinishes(4));
  ASSERT_TRUE(list->AbortScan());
  EXPECT_EQ(early.finishes, 2);
}

// While a scan runs, another thread registers callbacks on the list (and so waits for that
// scan); the scan's callback reads the list meanwhile. Neither waits for the other.
TEST_F(VolumeScannerListTest, CallbackReadingTheListDoesNotDeadlockWithARegistration) {
  zelvo::test::MakeTree(MachinePath());
  IZVVolumeScannerListRef list = ZVCreateVolumeScannerList();
  std::promise<void> inItem, registrationWaiting;
  std::shared_future<void> goOn = registrationWaiting.get_future().share();
  int readCount = -1, enumerated = 0;
  bool first = true;
  list->RegisterCallbacks(ZVCreateVolumeScannerCallbacks(
      nullptr,
      [&](const IZVVolumeScannerRef&, const WIN32_FIND_DATAW&) {
        if (!first) return;
        first = false;
        inItem.set_value();
        goOn.wait();
        readCount = list->GetCount();
        auto e = list->GetEnumerator();
        while (e->MoveNext()) ++enumerated;
      },
      nullptr));
  ASSERT_EQ(list->Add(ZVCreateVolumeScanner("C:\\Tree\\", nullptr, vsaFind)), 0);
  ASSERT_EQ(list->ScanVolume(), 1);
  inItem.get_future().wait();
  ScanRecorder other;
  auto registration = std::async(std::launch::async, [&] { list->RegisterCallbacks(other.Callbacks()); });
  // Give the registration the moment it needs to reach the scanner's lock; the outcome does not
  // depend on it, only whether the read below meets a waiting writer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  registrationWaiting.set_value();
  ASSERT_EQ(registration.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(list->AbortScan());
  EXPECT_EQ(readCount, 1);
  EXPECT_EQ(enumerated, 1);
}

}  // namespace
