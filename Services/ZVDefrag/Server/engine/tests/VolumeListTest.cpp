// The volume list on the machine's volumes: which volumes it takes, rescans, volumes that come
// and go (also in the middle of a job), and subscriptions on every volume.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/VolumeList.h"
#include "Services/ZVDefrag/Server/engine/tests/TestBackend.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zvdefrag::test;
using namespace zelvo::test;
using namespace std::chrono_literals;

namespace {

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

void Ignore(std::uint64_t, IVolume&, std::uint32_t, std::uint32_t) {}

struct VolumeListFixture : ::testing::Test {
  MachineScope machine;
  TestEngines engines;
  void SetUp() override { ASSERT_TRUE(win::EnsureVolumeTable()); }
  std::string Add(const std::string& file, char letter, win::DWORD type, bool floppy = false) {
    fs::path img = machine.path() / file;
    EXPECT_TRUE(MakeFatImage(img, 12, floppy ? 1440u << 10 : 2u << 20, "V"));
    win::VolumeEntry e;
    e.source = img.string();
    e.driveLetter = letter;
    e.driveType = type;
    e.floppy = floppy;
    std::string name;
    EXPECT_TRUE(win::AddVolume(e, &name));
    return name;
  }
  static std::string Letter(const char* root) {
    std::string name;
    EXPECT_TRUE(win::GetVolumeNameForVolumeMountPoint(root, name));
    return name;
  }
};

TEST_F(VolumeListFixture, TakesFixedAndRemovableDisksOnly) {
  std::string usb = Add("usb.img", 'U', win::DRIVE_REMOVABLE);
  std::string floppy = Add("fd.img", 'A', win::DRIVE_REMOVABLE, true);
  std::string cd = Add("cd.iso", 'R', win::DRIVE_CDROM);
  auto list = CVolumeList::GetInstance();
  EXPECT_EQ(list, CVolumeList::GetInstance()) << "one list per process";
  ASSERT_EQ(list->GetCount(), 4u);
  list->LockShared();
  CObjectSharedGuard guard(*list);
  EXPECT_EQ(list->GetVolumeInfo(0)->GetName(), Letter("C:\\"));
  EXPECT_EQ(list->GetVolumeInfo(1)->GetName(), Letter("D:\\"));
  EXPECT_EQ(list->GetVolumeInfo(2)->GetName(), Letter("E:\\"));
  EXPECT_EQ(list->GetVolumeInfo(3)->GetName(), usb);
  EXPECT_NE(list->FindVolume(usb), nullptr);
  EXPECT_EQ(list->FindVolume(floppy), nullptr);
  EXPECT_EQ(list->FindVolume(cd), nullptr);
  EXPECT_EQ(list->FindVolumeInfo(usb)->GetFileSystemName(), "FAT");
}

TEST_F(VolumeListFixture, RescanKeepsVolumesAndRetiresOnlyUnheldOnes) {
  std::string usb = Add("usb.img", 'U', win::DRIVE_REMOVABLE);
  auto list = CVolumeList::GetInstance();
  auto held = list->FindVolume(usb);
  ASSERT_TRUE(held);
  auto d = list->FindVolume(Letter("D:\\"));
  ASSERT_TRUE(d->Subscribe(7, &Ignore, 1));
  ASSERT_TRUE(list->Rescan());
  EXPECT_EQ(list->FindVolume(Letter("D:\\")), d) << "a rescan with no change keeps every object";
  EXPECT_EQ(d->GetEventMask(7, nullptr), 1u) << "and its subscriptions";

  ASSERT_TRUE(held->Subscribe(9, &Ignore, 3));
  ASSERT_TRUE(win::RemoveVolume(usb));
  ASSERT_TRUE(list->Rescan());
  EXPECT_EQ(list->GetCount(), 4u) << "held by a client: stays";
  EXPECT_FALSE(held->IsPresent());
  EXPECT_EQ(held->GetEventMask(0, nullptr), 0u) << "retired: no subscribers";
  held.reset();
  ASSERT_TRUE(list->Rescan());
  EXPECT_EQ(list->GetCount(), 3u);
  EXPECT_EQ(list->FindVolume(usb), nullptr);
}

TEST_F(VolumeListFixture, FollowsVolumesThatComeAndGo) {
  auto list = CVolumeList::GetInstance();
  ASSERT_EQ(list->GetCount(), 3u);
  std::string usb = Add("usb.img", 'U', win::DRIVE_REMOVABLE);
  EXPECT_TRUE(Eventually([&] { return list->FindVolume(usb) != nullptr; })) << "arrival";
  ASSERT_TRUE(win::RemoveVolume(usb));
  EXPECT_TRUE(Eventually([&] { return list->FindVolume(usb) == nullptr; })) << "removal";
}

TEST_F(VolumeListFixture, VolumeThatGoesAwayMidJob) {
  std::string usb = Add("usb.img", 'U', win::DRIVE_REMOVABLE);
  auto script = engines.For(usb);
  script->analyse.untilAborted = true;
  auto list = CVolumeList::GetInstance();
  auto volume = list->FindVolume(usb);
  ASSERT_TRUE(volume);
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  ASSERT_TRUE(Eventually([&] { return volume->GetState() == BackendState_Analysing; }));
  ASSERT_TRUE(win::RemoveVolume(usb));
  // The list retires it: the analysis is aborted and the engine reset.
  // (A rescan clears the present flags before it walks the volumes; its retiring step follows.)
  ASSERT_TRUE(Eventually([&] { return !volume->IsPresent() && volume->GetTargetState() == BackendState_None; }));
  ASSERT_TRUE(Eventually([&] { return volume->GetState() == BackendState_None && script->Log().back() == "reset"; }));
  EXPECT_EQ(script->Log(), (std::vector<std::string>{"open", "analyse", "reset"}));
  volume.reset();
  ASSERT_TRUE(list->Rescan());
  EXPECT_EQ(list->FindVolume(usb), nullptr);
}

TEST_F(VolumeListFixture, SubscribeAndUnsubscribeAll) {
  auto list = CVolumeList::GetInstance();
  EXPECT_FALSE(list->SubscribeAll(5, &Ignore, 0));
  EXPECT_EQ(list->GetLastError(), win::ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(list->SubscribeAll(5, &Ignore, 3));
  for (std::size_t i = 0; i < list->GetCount(); ++i) EXPECT_EQ(list->GetVolume(i)->GetEventMask(5, nullptr), 3u);
  ASSERT_TRUE(list->UnsubscribeAll(5, nullptr, 7));
  for (std::size_t i = 0; i < list->GetCount(); ++i) EXPECT_EQ(list->GetVolume(i)->GetEventMask(5, nullptr), 0u);
}

TEST(VolumeListEmpty, MachineWithoutVolumes) {
  MachineScope machine;
  TestEngines engines;
  ASSERT_TRUE(win::EnsureVolumeTable());
  std::vector<win::VolumeEntry> all;
  ASSERT_TRUE(win::GetVolumeTable(all));
  for (const auto& v : all) ASSERT_TRUE(win::RemoveVolume(v.volumeName));
  auto list = CVolumeList::GetInstance();
  EXPECT_EQ(list->GetCount(), 0u);
  EXPECT_FALSE(list->Rescan());
  EXPECT_EQ(list->GetLastError(), win::ERROR_NO_MORE_FILES);
  EXPECT_FALSE(list->SubscribeAll(1, &Ignore, 1));
  EXPECT_EQ(list->GetLastError(), win::ERROR_NOT_FOUND);
}

}  // namespace
