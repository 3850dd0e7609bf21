// The cache folder: its listing and its clean-up, which stays inside the cache.
#include <set>

#include "Components/ZVOpera/ZVOpera.h"
#include "Components/ZVOpera/tests/OperaFixture.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"

namespace ZVOpera::test {
namespace {

class OperaCacheTest : public OperaTest {
 protected:
  void SetUp() override {
    OperaTest::SetUp();
    Put(Prefs(), "[Install]\r\nNewest Used Version=950\r\n");
    Put(cache_ + "opr001.tmp", "12345");
    Put(cache_ + "sesn\\opr002.tmp", "1234567890");
    Put(cache_ + "dcache4.url", "");
    opera_.Init();
  }
  std::set<std::string> Listed() const {
    std::set<std::string> out;
    for (int i = 0; i < opera_.GetCache()->Items.Count(); ++i)
      out.insert(opera_.GetCache()->Items.Get(i).Path + opera_.GetCache()->Items.Get(i).FileName);
    return out;
  }
  const std::string cache_ = std::string(kProfile) + "cache4\\";
  TZVOpera opera_;
};

TEST_F(OperaCacheTest, LoadListsTheFilesBelowTheCache) {
  TZVOpera_Cache& cache = *opera_.GetCache();
  std::string dir;
  cache.GetDirectory(dir);
  EXPECT_EQ(dir, cache_);
  EXPECT_EQ(cache.GetFileCount(), 0);  // nothing before Load
  cache.Load();
  EXPECT_EQ(Listed(), (std::set<std::string>{cache_ + "opr001.tmp", cache_ + "sesn\\opr002.tmp", cache_ + "dcache4.url"}));
  EXPECT_EQ(cache.GetFileCount(), 3);
  EXPECT_EQ(cache.GetSize(), 15);

  // "Cache Directory4" wins when its folder exists, and is kept as it is when nothing exists.
  Put("C:\\OperaCache\\a.tmp", "1");
  ASSERT_TRUE(cache.SetDirectory("C:\\OperaCache"));
  cache.GetDirectory(dir);
  EXPECT_EQ(dir, "C:\\OperaCache");
  cache.Load();
  EXPECT_EQ(Listed(), (std::set<std::string>{"C:\\OperaCache\\a.tmp"}));
  win::SetLastError(0);
  EXPECT_FALSE(cache.SetDirectory("C:\\Missing"));
  fs::remove_all(Host("C:\\OperaCache"));
  fs::remove_all(Host(cache_));
  cache.GetDirectory(dir);
  EXPECT_EQ(dir, "C:\\OperaCache");
  cache.Load();
  EXPECT_EQ(cache.GetFileCount(), 0);
}

TEST_F(OperaCacheTest, ClearDeletesWhatLoadListedWithItsEvents) {
  TZVOpera_Cache& cache = *opera_.GetCache();
  std::vector<std::string> events;
  cache.OnStartCleanup = [&](std::int64_t n) { events.push_back("start " + std::to_string(n)); };
  cache.OnCleanup = [&](const std::string& f) { events.push_back(f); };
  cache.OnFinishCleanup = [&] { events.push_back("finish"); };

  // Nothing listed: no events, nothing deleted.
  EXPECT_TRUE(cache.Clear());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(fs::exists(Host(cache_ + "opr001.tmp")));

  cache.Load();
  Put(cache_ + "later.tmp", "x");  // not listed, so it stays
  // A file held open without delete sharing cannot go; it stays listed.
  win::HANDLE held = win::CreateFile(cache_ + "dcache4.url", win::FILE_GENERIC_READ, win::FILE_SHARE_READ,
                                     win::OPEN_EXISTING, 0);
  ASSERT_NE(held, win::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(cache.Clear());
  win::CloseHandle(held);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.front(), "start 3");
  EXPECT_EQ(events.back(), "finish");
  EXPECT_EQ(std::set<std::string>(events.begin() + 1, events.end() - 1),
            (std::set<std::string>{cache_ + "opr001.tmp", cache_ + "sesn\\opr002.tmp", cache_ + "dcache4.url"}));
  EXPECT_EQ(Listed(), (std::set<std::string>{cache_ + "dcache4.url"}));
  EXPECT_FALSE(fs::exists(Host(cache_ + "opr001.tmp")));
  EXPECT_FALSE(fs::exists(Host(cache_ + "sesn\\opr002.tmp")));
  EXPECT_TRUE(fs::exists(Host(cache_ + "later.tmp")));
  EXPECT_TRUE(fs::exists(Host(cache_ + "sesn")));  // folders stay
  EXPECT_TRUE(cache.Clear());
  EXPECT_EQ(cache.GetFileCount(), 0);
}

// Links planted in the cache lead nowhere: a link to a file outside survives with its target, a
// linked folder is not walked, and a folder swapped for a link after Load is not entered.
TEST_F(OperaCacheTest, ClearFollowsNoLinkOutOfTheCache) {
  Put("C:\\Outside\\precious.txt", "keep");
  Put("C:\\Outside\\sesn\\opr002.tmp", "keep too");
  fs::create_symlink(Host("C:\\Outside\\precious.txt"), Host(cache_ + "link.tmp"));
  fs::create_directory_symlink(Host("C:\\Outside"), Host(cache_ + "linkdir"));
  TZVOpera_Cache& cache = *opera_.GetCache();
  cache.Load();
  EXPECT_EQ(Listed(), (std::set<std::string>{cache_ + "opr001.tmp", cache_ + "sesn\\opr002.tmp", cache_ + "dcache4.url"}));

  // After Load, "sesn" becomes a link to a folder outside that holds a file of the same name;
  // and an item put in by hand names a file outside.
  fs::remove_all(Host(cache_ + "sesn"));
  fs::create_directory_symlink(Host("C:\\Outside\\sesn"), Host(cache_ + "sesn"));
  cache.Items.Put(2, {"C:\\Outside\\", "precious.txt", 4});
  EXPECT_FALSE(cache.Clear());
  EXPECT_EQ(Bytes("C:\\Outside\\precious.txt"), "keep");
  EXPECT_EQ(Bytes("C:\\Outside\\sesn\\opr002.tmp"), "keep too");
  EXPECT_TRUE(fs::is_symlink(Host(cache_ + "link.tmp")));
  EXPECT_TRUE(fs::is_symlink(Host(cache_ + "linkdir")));
  EXPECT_EQ(Listed().size(), 2u);  // the two it would not delete
}

// A cache folder set to a drive's root, a special folder or a folder holding one is never emptied.
TEST_F(OperaCacheTest, ClearRefusesRootsAndSpecialFolders) {
  std::string profile;
  win::ExpandEnvironmentStrings("%USERPROFILE%", profile);
  Put(profile + "\\Documents\\letter.txt", "mine");
  Put("C:\\Users\\Public\\Documents\\shared.txt", "ours");
  const std::string rows[] = {"C:\\", profile, profile + "\\..", "C:\\Users\\Public\\Documents", "C:\\Windows\\System32",
                              "C:\\Program Files"};
  TZVOpera_Cache& cache = *opera_.GetCache();
  bool events = false;
  cache.OnStartCleanup = [&](std::int64_t) { events = true; };
  for (const std::string& dir : rows) {
    ASSERT_TRUE(opera_.Prefs->UserPrefs->SetCacheDirectory4(dir)) << dir;
    cache.Load();
    const auto listed = cache.GetFileCount();
    if (listed == 0) continue;  // an empty folder on this machine has nothing to refuse
    win::SetLastError(0);
    EXPECT_FALSE(cache.Clear()) << dir;
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED) << dir;
    EXPECT_EQ(cache.GetFileCount(), listed) << dir;
    EXPECT_FALSE(events) << dir;
  }
  EXPECT_EQ(Bytes(profile + "\\Documents\\letter.txt"), "mine");
  EXPECT_EQ(Bytes("C:\\Users\\Public\\Documents\\shared.txt"), "ours");
  EXPECT_TRUE(fs::exists(Host(cache_ + "opr001.tmp")));
}

}  // namespace
}  // namespace ZVOpera::test
