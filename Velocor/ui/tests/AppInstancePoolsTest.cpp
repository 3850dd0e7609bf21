// The single-instance pool: pool names, the instance table's bytes, stale and full tables, the
// message block and the blocks a receiver refuses, and a second start handing over to the first.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/kernel/FileMapping.h"
#include "Platform/ui/WindowMessages.h"
#include "Velocor/ui/ZVAppInstancePools.h"
#include "tools/testsupport/TestSupport.h"

using namespace Velocor;

namespace {

constexpr char kVelocorPath[] = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\VELOCOR.EXE";
constexpr char kVelocorPool[] = "AIP_dbed426b6863c4e39182aa153ef2a50c";

// A look at a pool's table from outside, as another process of the account would have it.
struct TableView {
  std::unique_ptr<TSharedMem> mem;
  explicit TableView(const std::string& name) : mem(TSharedMem::OpenExisting(name, kAIPTableSize)) {}
  win::BYTE* Slot(int i) const { return mem->Buffer() + 8 + i * kAIPSlotSize; }
  win::DWORD InUse() const { return win::ReadLe32(mem->Buffer() + 4); }
};

std::vector<win::BYTE> SlotBytes(win::HWND window, const std::string& path) {
  std::vector<win::BYTE> s(kAIPSlotSize, 0);
  win::WriteLe32(s.data(), kAIPSlotSize);
  win::WriteLe32(s.data() + 4, win::DWORD(reinterpret_cast<std::uintptr_t>(window)));
  win::WriteLe32(s.data() + 8, win::DWORD(getpid()));
  std::vector<win::BYTE> const p = win::Utf8ToUtf16LEBytes(path);
  std::memcpy(s.data() + 12, p.data(), p.size());
  return s;
}

class AppInstancePoolsTest : public zelvo::test::MachineTest {};

}  // namespace

TEST(AppInstancePoolNameTest, NamesComeFromTheLowerCasedKeyOrTheProgramFile) {
  struct Row {
    const char* name;
    const char* key;
    const char* path;
  } const rows[] = {
      {"empty key, program file", "", kVelocorPath},
      {"key as given", "VELOCOR.EXE", "C:\\elsewhere\\other.exe"},
      {"key in other case", "Velocor.exe", ""},
      {"program file in other case", "", "D:\\x\\velocor.exe"},
  };
  for (auto const& r : rows) EXPECT_EQ(AIPPoolName(r.key, r.path), kVelocorPool) << r.name;
  EXPECT_NE(AIPPoolName("linkrit.exe", kVelocorPath), kVelocorPool);
}

TEST(AppInstancePoolNameTest, TheTailIsWhatFollowsTheProgramPath) {
  struct Row {
    const char* raw;
    const char* tail;
  } const rows[] = {
      {"\"C:\\Program Files\\V\\Velocor.exe\" /optimization x", "/optimization x"},
      {"\"C:\\Program Files\\V\\Velocor.exe\"/questionnaire", "/questionnaire"},
      {"\"C:\\Program Files\\V\\Velocor.exe", ""},
      {"C:\\V\\Velocor.exe /performance", "/performance"},
      {"C:\\V\\Velocor.exe", "C:\\V\\Velocor.exe"},
  };
  for (auto const& r : rows) EXPECT_EQ(AIPCommandLineTail(r.raw), r.tail) << r.raw;
}

TEST_F(AppInstancePoolsTest, AStaleSlotIsReusedAndTheTableHoldsTheNewInstance) {
  auto gone = std::make_unique<TZVAppInstancePools>(kVelocorPath, kVelocorPath);
  TAIPPool& first = gone->GetPool("");
  ASSERT_EQ(first.Name(), kVelocorPool);
  ASSERT_FALSE(first.HandleStartup()) << "nobody else runs";
  EXPECT_TRUE(first.Registered());
  // The first instance's window closes without unregistering: its slot stays, invalid.
  ASSERT_TRUE(win::DestroyWindow(gone->ApplicationWindow()));

  TZVAppInstancePools pools(kVelocorPath, "\"" + std::string(kVelocorPath) + "\"");
  TAIPPool& pool = pools.GetPool("velocor.exe");
  std::vector<win::HWND> listed;
  ASSERT_TRUE(pool.GetInstances(listed));
  EXPECT_TRUE(listed.empty());
  ASSERT_FALSE(pool.HandleStartup());

  TableView table(kVelocorPool);
  ASSERT_TRUE(table.mem);
  EXPECT_EQ(win::ReadLe32(table.mem->Buffer()), kAIPTableSize);
  EXPECT_EQ(table.InUse(), 1u);
  std::vector<win::BYTE> const expected = SlotBytes(pools.ApplicationWindow(), kVelocorPath);
  EXPECT_EQ(std::vector<win::BYTE>(table.Slot(0), table.Slot(0) + kAIPSlotSize), expected);
  gone.reset();  // its unregistering leaves the live slot alone
  EXPECT_EQ(win::ReadLe32(table.Slot(0)), kAIPSlotSize);
  ASSERT_TRUE(pool.GetInstances(listed));
  EXPECT_EQ(listed, std::vector<win::HWND>{pools.ApplicationWindow()});
  // Unregistering frees the slot.
  EXPECT_TRUE(pool.UnregisterInstance());
  EXPECT_EQ(win::ReadLe32(table.Slot(0)), 0u);
}

// Other programs and `zelvo-machine windows` find the instance by the application window's
// class and title; before the program names itself, the title is its file's name.
TEST_F(AppInstancePoolsTest, TheApplicationWindowIsFoundByItsClassAndTitle) {
  TZVAppInstancePools pools(kVelocorPath, kVelocorPath);
  std::string className, title;
  EXPECT_EQ(win::GetClassName(pools.ApplicationWindow(), className), 12);
  EXPECT_EQ(className, "TApplication");
  win::GetWindowText(pools.ApplicationWindow(), title);
  EXPECT_EQ(title, "VELOCOR");
  EXPECT_EQ(win::FindWindow("tapplication", "Velocor"), pools.ApplicationWindow());
}

TEST_F(AppInstancePoolsTest, AFullTableOf128ValidSlotsTakesNoMore) {
  TZVAppInstancePools pools(kVelocorPath, kVelocorPath);
  TAIPPool& pool = pools.GetPool("");
  std::vector<win::HWND> others;
  for (int i = 0; i < 127; ++i) others.push_back(win::CreateWindowHandle([](win::HWND, win::UINT, win::WPARAM,
                                                                           win::LPARAM) -> win::LRESULT { return 0; }));
  // The table exists once one instance registered; the others are written in as their processes would.
  ASSERT_TRUE(pool.RegisterInstance());
  ASSERT_TRUE(pool.UnregisterInstance());
  TableView table(kVelocorPool);
  ASSERT_TRUE(table.mem);
  for (int i = 0; i < 127; ++i) {
    auto const s = SlotBytes(others[i], "C:\\other.exe");
    std::memcpy(table.Slot(i), s.data(), s.size());
  }
  win::WriteLe32(table.mem->Buffer() + 4, 127);
  EXPECT_TRUE(pool.RegisterInstance()) << "the 128th slot";
  EXPECT_EQ(table.InUse(), 128u);
  std::vector<win::HWND> listed;
  ASSERT_TRUE(pool.GetInstances(listed));
  EXPECT_EQ(listed.size(), 128u);

  TZVAppInstancePools late(kVelocorPath, kVelocorPath);
  EXPECT_FALSE(late.GetPool("").RegisterInstance()) << "no 129th";
  // A count past 128 written by anyone is read as 128.
  win::WriteLe32(table.mem->Buffer() + 4, 100000);
  ASSERT_TRUE(pool.GetInstances(listed));
  EXPECT_EQ(listed.size(), 128u);
  win::DestroyWindow(others[5]);
  EXPECT_TRUE(late.GetPool("").RegisterInstance()) << "a stale slot frees a place";
  for (win::HWND w : others) win::DestroyWindow(w);
}

TEST_F(AppInstancePoolsTest, TheMessageBlockForAbcIs528Bytes) {
  TZVAppInstancePools pools(kVelocorPath, kVelocorPath);
  TAIPPool& pool = pools.GetPool("");
  std::vector<win::BYTE> seen;
  win::LPARAM seenSize = 0;
  win::HWND receiver = win::CreateWindowHandle([&](win::HWND, win::UINT m, win::WPARAM wp, win::LPARAM lp) {
    if (m != pool.Message()) return win::LRESULT(0);
    seenSize = lp;
    auto block = TSharedMem::OpenExisting("ZVAIP_MEM_" + std::to_string(wp), win::DWORD(lp));
    if (block) seen.assign(block->Buffer(), block->Buffer() + lp);
    return win::LRESULT(kAIPNotHandled);
  });
  ASSERT_TRUE(pool.SendAIPMessage({AIP_MESSAGE_ID_HANDLECOMMANDLINE, AIPCommandLineData("abc")}, {receiver}));
  ASSERT_EQ(seenSize, 528);
  ASSERT_EQ(seen.size(), 528u);
  EXPECT_EQ(win::ReadLe32(seen.data()), 520u);
  std::vector<win::BYTE> const id = win::Utf8ToUtf16LEBytes(AIP_MESSAGE_ID_HANDLECOMMANDLINE, true);
  EXPECT_EQ(std::vector<win::BYTE>(seen.begin() + 4, seen.begin() + 4 + id.size()), id);
  EXPECT_TRUE(std::all_of(seen.begin() + 4 + id.size(), seen.begin() + 516, [](win::BYTE b) { return b == 0; }));
  EXPECT_EQ(win::ReadLe32(seen.data() + 516), 8u);
  EXPECT_EQ(std::vector<win::BYTE>(seen.begin() + 520, seen.end()),
            (std::vector<win::BYTE>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  win::DestroyWindow(receiver);

  // The pool's own window takes it: the command line is stored.
  ASSERT_TRUE(pool.SendAIPMessage({AIP_MESSAGE_ID_HANDLECOMMANDLINE, AIPCommandLineData("/performance")},
                                  {pools.ApplicationWindow()}));
  EXPECT_EQ(pool.CommandLine(), "/performance");
}

TEST_F(AppInstancePoolsTest, MalformedBlocksAreIgnored) {
  TZVAppInstancePools pools(kVelocorPath, kVelocorPath);
  TAIPPool& pool = pools.GetPool("");
  ASSERT_NE(pool.Message(), 0u);
  auto block = [](std::size_t size) {
    std::vector<win::BYTE> b(size, 0);
    win::WriteLe32(b.data(), 520);
    auto const id = win::Utf8ToUtf16LEBytes(AIP_MESSAGE_ID_HANDLECOMMANDLINE, true);
    std::memcpy(b.data() + 4, id.data(), id.size());
    win::WriteLe32(b.data() + 516, win::DWORD(size - 520));
    for (std::size_t i = 520; i + 1 < size; i += 2) b[i] = 'x';
    return b;
  };
  struct Row {
    const char* name;
    std::vector<win::BYTE> bytes;  // empty: no block at all
    win::LPARAM lParam;
    win::WPARAM number;
  };
  std::vector<Row> rows;
  rows.push_back({"no block", {}, 528, 11});
  {
    auto b = block(528);
    win::WriteLe32(b.data(), 519);
    rows.push_back({"header 519", b, 528, 12});
  }
  {
    auto b = block(528);
    for (std::size_t i = 4; i < 516; i += 2) b[i] = 'A';  // 256 characters, no terminator
    rows.push_back({"identifier without end", b, 528, 13});
  }
  {
    auto b = block(528);
    win::WriteLe32(b.data() + 516, 9);
    rows.push_back({"data past the given size", b, 528, 14});
  }
  {
    auto b = block(528);
    win::WriteLe32(b.data() + 516, 0xFFFFFFF8u);
    rows.push_back({"data size wraps", b, 528, 15});
  }
  rows.push_back({"size below the header", block(528), 519, 16});
  rows.push_back({"size past the block", block(528), 1 << 20, 17});
  rows.push_back({"number no sender draws", block(528), 528, 0x80000000u});
  std::vector<std::unique_ptr<TSharedMem>> held;
  for (auto const& r : rows) {
    if (!r.bytes.empty()) {
      held.push_back(std::make_unique<TSharedMem>("ZVAIP_MEM_" + std::to_string(r.number), r.bytes.size()));
      std::memcpy(held.back()->Buffer(), r.bytes.data(), r.bytes.size());
    }
    EXPECT_EQ(win::SendMessage(pools.ApplicationWindow(), pool.Message(), r.number, r.lParam), 0) << r.name;
    EXPECT_EQ(pool.CommandLine(), "") << r.name;
  }
  // The same block well formed is taken.
  held.push_back(std::make_unique<TSharedMem>("ZVAIP_MEM_20", 528));
  auto const good = block(528);
  std::memcpy(held.back()->Buffer(), good.data(), good.size());
  EXPECT_EQ(win::SendMessage(pools.ApplicationWindow(), pool.Message(), 20, 528), kAIPNotHandled);
  EXPECT_EQ(pool.CommandLine(), "xxxx");
}

// A second start, in another process, finds the first: it hands over its tail, asks for the
// front and ends 0; the first stores the tail.
TEST_F(AppInstancePoolsTest, ASecondStartHandsItsTailToTheFirst) {
  if (zelvo::test::ChildRole() == "second") {
    TZVAppInstancePools pools(kVelocorPath, "\"" + std::string(kVelocorPath) + "\" /optimization more");
    std::_Exit(pools.GetPool("").HandleStartup() ? 0 : 1);
  }
  TZVAppInstancePools pools(kVelocorPath, "C:\\Zelvo\\VELOCOR.EXE");
  int raised = 0;
  pools.SetOnRaise([&] { ++raised; });
  TAIPPool& pool = pools.GetPool("");
  ASSERT_FALSE(pool.HandleStartup());
  EXPECT_EQ(pool.CommandLine(), "C:\\Zelvo\\VELOCOR.EXE") << "an unquoted path without a blank stays whole";
  auto child = std::async(std::launch::async, [] {
    return zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "second");
  });
  while (child.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) win::ServeWindowMessages(20);
  win::ServeWindowMessages(0);
  EXPECT_EQ(child.get(), 0);
  EXPECT_EQ(pool.CommandLine(), "/optimization more");
  EXPECT_EQ(raised, 1);
}
