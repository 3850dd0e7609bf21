#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Outside/Mftscan/MftRecords.h"
#include "Outside/Mftscan/Mftscan.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"

namespace mftscan {
int FuzzMftChunk(const std::uint8_t* data, std::size_t size);
}

using namespace win;
using namespace zelvo::test;
namespace fs = std::filesystem;

namespace {

std::u16string U16(const std::string& s) { return Utf8ToUtf16(s); }

std::string UtcText(const FILETIME& ft) {
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(ft, st)) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  return text;
}

// What one run delivered, recorded by the three callbacks (user data: the recorder). Hooks let
// a test act from inside a callback.
struct Recorder {
  MftscanHandle handle = 0;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;  // "start", "item", "finish", "finish aborted"
  std::set<std::thread::id> threads;
  std::map<std::string, ToolEntry> items;  // "folder\name" (no folder at the root)
  std::map<std::string, std::string> alternates;
  std::function<void(const WIN32_FIND_DATAW&)> onItem;
  std::function<void()> onFinish;

  void Note(const std::string& event) {
    std::lock_guard guard(lock);
    events.push_back(event);
    threads.insert(std::this_thread::get_id());
  }
  static void Start(MftscanHandle h, void* self) {
    auto* r = static_cast<Recorder*>(self);
    EXPECT_EQ(h, r->handle);
    r->Note("start");
  }
  static void Item(MftscanHandle, const WIN32_FIND_DATAW* item, void* self) {
    auto* r = static_cast<Recorder*>(self);
    r->Note("item");
    char16_t* folder = nullptr;
    EXPECT_EQ(MftscanGetItemPath(item, &folder), 0u);
    const std::string name = Utf16ToUtf8(item->cFileName);
    const std::string path = folder && *folder ? Utf16ToUtf8(folder) + "\\" + name : name;
    MftscanFreeString(folder);
    ToolEntry e;
    e.name = name;
    e.folder = (item->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.size = (std::uint64_t(item->nFileSizeHigh) << 32) | item->nFileSizeLow;
    e.time = UtcText(item->ftLastWriteTime);
    {
      std::lock_guard guard(r->lock);
      r->items[path] = e;
      if (item->cAlternateFileName[0]) r->alternates[path] = Utf16ToUtf8(item->cAlternateFileName);
    }
    if (r->onItem) r->onItem(*item);
  }
  static void Finish(MftscanHandle, bool aborted, void* self) {
    auto* r = static_cast<Recorder*>(self);
    if (r->onFinish) r->onFinish();
    {
      std::lock_guard guard(r->lock);
      r->events.push_back(aborted ? "finish aborted" : "finish");
      r->threads.insert(std::this_thread::get_id());
    }
    r->changed.notify_all();
  }

  MftscanHandle Create(const std::string& mountPoint, std::uint32_t* accepted = nullptr) {
    handle = MftscanCreate();
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(MftscanSetStartCallback(handle, &Start, this), 0u);
    EXPECT_EQ(MftscanSetItemCallback(handle, &Item, this), 0u);
    EXPECT_EQ(MftscanSetFinishCallback(handle, &Finish, this), 0u);
    std::uint32_t result = MftscanSetMountPoint(handle, U16(mountPoint).c_str());
    if (accepted) *accepted = result;
    return handle;
  }
  // One whole run on `mountPoint` with nothing done from outside; false when the mount point
  // is refused or the run does not start.
  bool ScanToEnd(const std::string& mountPoint) {
    std::uint32_t accepted = 1;
    MftscanHandle h = Create(mountPoint, &accepted);
    const bool started = accepted == 0 && MftscanScanVolume(h) == 0;
    if (started) WaitForFinishes(1);
    MftscanDestroy(h);
    return started;
  }
  // Waits for the number of finishes (no time limit: ctest's time-out catches a hang).
  void WaitForFinishes(std::size_t n) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return Finishes() >= n; });
  }
  std::size_t Finishes() const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.rfind("finish", 0) == 0;
    return n;
  }
  std::size_t Count(const std::string& event) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
};

// What fls lists of an image, keyed as the recorder keys it.
std::map<std::string, ToolEntry> FlsItems(const fs::path& image) {
  std::map<std::string, ToolEntry> out;
  for (const auto& [folder, entries] : FlsListing(image))
    for (const ToolEntry& e : entries) out[folder.empty() ? e.name : folder + "\\" + e.name] = e;
  return out;
}

void ExpectSameListing(const std::map<std::string, ToolEntry>& scanned, const std::map<std::string, ToolEntry>& fls) {
  for (const auto& [path, e] : fls) {
    auto it = scanned.find(path);
    if (it == scanned.end()) {
      ADD_FAILURE() << "missing: " << path;
      continue;
    }
    EXPECT_EQ(it->second.folder, e.folder) << path;
    EXPECT_EQ(it->second.size, e.size) << path;
    EXPECT_EQ(it->second.time, e.time) << path;
  }
  for (const auto& [path, e] : scanned) EXPECT_TRUE(fls.count(path)) << "not listed by fls: " << path;
}

fs::path AddImageVolume(const fs::path& image, char letter) {
  VolumeEntry e;
  e.source = image.string();
  e.driveLetter = letter;
  EXPECT_TRUE(AddVolume(e)) << GetLastError();
  return image;
}

}  // namespace

// The default machine's E: lists as fls lists its image: names, folders, sizes (a file in two
// runs, one with a named stream counted by its unnamed data only) and write times.
TEST(Mftscan, ListsTheDefaultNtfsVolumeAsFlsDoes) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  Recorder r;
  ASSERT_TRUE(r.ScanToEnd("E:\\"));
  EXPECT_EQ(r.events.front(), "start");
  EXPECT_EQ(r.events.back(), "finish");
  EXPECT_EQ(r.threads.size(), 1u);
  EXPECT_FALSE(r.threads.count(std::this_thread::get_id()));
  ExpectSameListing(r.items, FlsItems(machine.path() / "machine" / "storage" / "volume_e.img"));
}

// A tree built with libntfs-3g: nested folders, long and non-ASCII names, a hard link (one item
// per name), and enough files that the MFT takes several 1 MiB chunks.
TEST(Mftscan, ListsABuiltTreeInChunksAsFlsDoes) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  const fs::path image = machine.path() / "tree.img";
  ASSERT_TRUE(MakeNtfsImage(image, 64u << 20, "TREE", 4096, {{"root file.txt", "at the root"}}));
  FileList tree = {{"Outer\\", ""},
                   {"Outer\\Inner\\", ""},
                   {"Outer\\Inner\\Deep\\", ""},
                   {"Outer\\Inner\\Deep\\leaf.bin", std::string(70000, 'x')},
                   {"Outer\\Größe – ünïcödé name.txt", "wide"},
                   {"Outer\\A rather long file name that is not eight dot three.document", "long"},
                   {"Many\\", ""}};
  for (int folder = 0; folder < 13; ++folder) {
    const std::string path = "Many\\" + std::to_string(folder) + "\\";
    tree.push_back({path, ""});
    for (int i = 0; i < 100; ++i) tree.push_back({path + "file " + std::to_string(i) + ".dat", std::to_string(i)});
  }
  ASSERT_TRUE(AddToNtfsImage(image, tree));
  ASSERT_TRUE(LinkInNtfsImage(image, "root file.txt", "second name.txt"));
  AddImageVolume(image, 'T');

  mftscan::SetChunkBytes(1u << 20);
  Recorder r;
  ASSERT_TRUE(r.ScanToEnd("T:\\"));
  mftscan::SetChunkBytes(4u << 20);
  EXPECT_EQ(r.events.back(), "finish");
  EXPECT_EQ(r.threads.size(), 1u);
  ASSERT_TRUE(r.items.count("second name.txt"));
  EXPECT_EQ(r.items["second name.txt"].size, r.items["root file.txt"].size);
  EXPECT_TRUE(r.items.count("Many\\12\\file 99.dat"));
  EXPECT_EQ(r.items["Outer\\Inner\\Deep\\leaf.bin"].size, 70000u);
  ExpectSameListing(r.items, FlsItems(image));
}

TEST(Mftscan, AcceptsOnlyNtfsVolumesWithBytes) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  struct Row {
    const char* name;
    const char* mountPoint;
    std::uint32_t result;
  };
  const Row rows[] = {
      {"the NTFS volume", "E:\\", 0},
      {"its volume GUID path", "", 0},
      {"a folder drive", "C:\\", ERROR_GEN_FAILURE},
      {"a FAT volume", "D:\\", ERROR_GEN_FAILURE},
      {"no such drive", "Q:\\", ERROR_GEN_FAILURE},
      {"no trailing backslash", "E:", ERROR_GEN_FAILURE},
  };
  std::string guid;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("E:\\", guid));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MftscanHandle h = MftscanCreate();
    const std::string mp = *row.mountPoint ? row.mountPoint : guid;
    EXPECT_EQ(MftscanSetMountPoint(h, U16(mp).c_str()), row.result);
    EXPECT_EQ(MftscanScanVolume(h), row.result == 0 ? 0u : ERROR_NOT_READY);
    EXPECT_EQ(MftscanAbortScan(h), 0u);
    MftscanDestroy(h);
  }
  EXPECT_EQ(MftscanSetMountPoint(0, U16("E:\\").c_str()), ERROR_GEN_FAILURE);
  EXPECT_EQ(MftscanSetMountPoint(MftscanCreate(), nullptr), ERROR_GEN_FAILURE);
  EXPECT_EQ(MftscanScanVolume(0), ERROR_INVALID_HANDLE);
}

// From inside the run: a second start is refused while items come, an abort stops the items
// and is answered "busy" until the finish, which comes once, aborted; inside the finish an
// abort answers 0 and a new run may start, whose start waits for this finish to return.
TEST(Mftscan, AbortAndRestartFromInsideTheRun) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  Recorder r;
  MftscanHandle h = r.Create("E:\\");
  std::size_t itemsAtAbort = 0;
  int finishes = 0;
  r.onItem = [&](const WIN32_FIND_DATAW&) {
    if (itemsAtAbort != 0) return;
    EXPECT_EQ(MftscanScanVolume(h), ERROR_BUSY);
    EXPECT_EQ(MftscanAbortScan(h), ERROR_BUSY);
    itemsAtAbort = r.Count("item");
  };
  r.onFinish = [&] {
    if (++finishes > 1) return;
    EXPECT_EQ(MftscanAbortScan(h), 0u);
    r.onItem = nullptr;
    EXPECT_EQ(MftscanScanVolume(h), 0u);
    std::lock_guard guard(r.lock);
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "start"), 1) << "the second start waits";
  };
  ASSERT_EQ(MftscanScanVolume(h), 0u);
  r.WaitForFinishes(2);
  EXPECT_EQ(MftscanAbortScan(h), 0u);
  MftscanDestroy(h);
  EXPECT_EQ(itemsAtAbort, 1u);
  std::vector<std::string> firstRun(r.events.begin(), r.events.begin() + 3);
  EXPECT_EQ(firstRun, (std::vector<std::string>{"start", "item", "finish aborted"}));
  EXPECT_EQ(r.events[3], "start");
  EXPECT_EQ(r.events.back(), "finish");
  EXPECT_EQ(r.threads.size(), 2u) << "one thread per run";
}

// An abort from another thread returns only once the finish has returned; a throwing callback
// ends the run aborted instead of crossing the interface; Destroy inside a callback silences
// the rest of the run.
TEST(Mftscan, AbortFromOutsideThrowingCallbacksAndDestroyInside) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  {
    Recorder r;
    MftscanHandle h = r.Create("E:\\");
    std::mutex gate;
    std::condition_variable opened;
    bool entered = false, release = false;
    r.onItem = [&](const WIN32_FIND_DATAW&) {
      std::unique_lock guard(gate);
      entered = true;
      opened.notify_all();
      opened.wait(guard, [&] { return release; });
    };
    ASSERT_EQ(MftscanScanVolume(h), 0u);
    {
      std::unique_lock guard(gate);
      opened.wait(guard, [&] { return entered; });
    }
    std::size_t eventsWhenAbortReturned = 0;
    std::thread aborter([&] {
      EXPECT_EQ(MftscanAbortScan(h), 0u);
      std::lock_guard guard(r.lock);
      eventsWhenAbortReturned = r.events.size();
      // The release may beat the abort to the run, so the finish may or may not be aborted.
      EXPECT_EQ(r.events.back().rfind("finish", 0), 0u);
    });
    {
      std::lock_guard guard(gate);
      release = true;
    }
    opened.notify_all();
    aborter.join();
    MftscanDestroy(h);
    EXPECT_EQ(r.events.size(), eventsWhenAbortReturned);
    EXPECT_EQ(r.Finishes(), 1u);
  }
  for (const char* where : {"start", "item"}) {
    SCOPED_TRACE(where);
    Recorder r;
    MftscanHandle h = r.Create("E:\\");
    if (std::string(where) == "start") {
      MftscanSetStartCallback(h, [](MftscanHandle, void*) { throw std::runtime_error("start"); }, &r);
    } else {
      r.onItem = [](const WIN32_FIND_DATAW&) { throw std::runtime_error("item"); };
    }
    ASSERT_EQ(MftscanScanVolume(h), 0u);
    r.WaitForFinishes(1);
    EXPECT_EQ(r.events.back(), "finish aborted");
    EXPECT_LE(r.Count("item"), 1u);
    MftscanDestroy(h);
  }
  {
    // The callback that destroys is the last one: no more items and no finish, checked once a
    // whole second run on the same volume has come and gone.
    Recorder r;
    MftscanHandle h = r.Create("E:\\");
    std::promise<void> destroyed;
    r.onItem = [&](const WIN32_FIND_DATAW&) {
      if (r.Count("item") != 1) return;
      MftscanDestroy(h);
      destroyed.set_value();
    };
    ASSERT_EQ(MftscanScanVolume(h), 0u);
    // The run is on its own thread: the second run below proves silence only once this one has
    // reached its destroying callback.
    destroyed.get_future().wait();
    Recorder after;
    MftscanHandle next = after.Create("E:\\");
    ASSERT_EQ(MftscanScanVolume(next), 0u);
    after.WaitForFinishes(1);
    MftscanDestroy(next);
    EXPECT_EQ(MftscanScanVolume(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(r.Count("item"), 1u);
    EXPECT_EQ(r.Finishes(), 0u);
  }
}

TEST(Mftscan, ItemPathOnlyForTheItemBeingDelivered) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  Recorder r;
  MftscanHandle h = r.Create("E:\\");
  WIN32_FIND_DATAW copy{};
  r.onItem = [&](const WIN32_FIND_DATAW& item) {
    copy = item;
    char16_t* path = reinterpret_cast<char16_t*>(1);
    EXPECT_EQ(MftscanGetItemPath(&copy, &path), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(MftscanGetItemPath(&item, nullptr), ERROR_INVALID_PARAMETER);
  };
  ASSERT_EQ(MftscanScanVolume(h), 0u);
  r.WaitForFinishes(1);
  MftscanDestroy(h);
  char16_t* path = nullptr;
  EXPECT_EQ(MftscanGetItemPath(&copy, &path), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(r.items.empty());
}

// A record that fails its update sequence check ends the run aborted, after one start.
TEST(Mftscan, DamagedRecordEndsTheRunAborted) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  const fs::path image = machine.path() / "damaged.img";
  ASSERT_TRUE(MakeNtfsImage(image, 16u << 20, "DMG", 4096, {{"victim.txt", "data"}}));
  {
    auto source = storage::OpenFileSource(image.string());
    ASSERT_TRUE(source);
    storage::FileSystemFacts facts;
    ASSERT_FALSE(storage::ReadFileSystemFacts(*source, facts, false));
    // Record 64 (the first user file) loses the last two bytes of its first sector.
    const std::uint64_t at = facts.mftStartLcn * facts.bytesPerCluster + 64 * facts.bytesPerFileRecord + 510;
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write("\x12\x34", 2);
  }
  AddImageVolume(image, 'T');
  Recorder r;
  ASSERT_TRUE(r.ScanToEnd("T:\\"));
  EXPECT_EQ(r.events, (std::vector<std::string>{"start", "finish aborted"}));
}

// The chunk parser's seed (the first records of an mkntfs image), whole, cut and mutated: no
// crash, no read out of bounds, no hang.
TEST(MftscanFuzz, CorpusReplays) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& entry : fs::directory_iterator(ZELVO_MFTSCAN_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(seeds.empty());
  // The seed reaches past the first checks: its records parse and its user files are listed.
  mftscan::MftTable table;
  const std::vector<std::uint8_t>& seed = seeds[0];
  std::vector<std::uint8_t> inUse(seed.size() / 8192 + 1, 0);  // as the MFT's bitmap has it
  for (std::size_t i = 0; i < seed.size() / 1024; ++i)
    if (std::memcmp(&seed[i * 1024], "FILE", 4) == 0 && (seed[i * 1024 + storage::kRecFlags] & storage::kRecInUse))
      inUse[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  storage::FsError parsed = table.AddChunk(seed.data(), seed.size() / 1024 * 1024, 1024, 0, inUse);
  ASSERT_FALSE(parsed) << parsed.message;
  std::set<std::string> names;
  table.ForEachItem([&](const mftscan::MftTable::Item& item) {
    names.insert(Utf16ToUtf8(item.data.cFileName));
    return true;
  });
  EXPECT_EQ(names, (std::set<std::string>{"Long name file.txt", "b.bin"}));

  // The same records added one at a time, the last first, make the same items in the same order:
  // the table keeps its files in record order whatever order they come in.
  auto itemsOf = [](mftscan::MftTable& t) {
    std::vector<std::string> items;
    t.ForEachItem([&](const mftscan::MftTable::Item& item) {
      items.push_back(Utf16ToUtf8(item.folder) + "|" + Utf16ToUtf8(item.data.cFileName) + "|" +
                      Utf16ToUtf8(item.data.cAlternateFileName) + "|" + std::to_string(item.data.nFileSizeLow) + "|" +
                      std::to_string(win::FileTimeToUInt64(item.data.ftLastWriteTime)));
      return true;
    });
    return items;
  };
  mftscan::MftTable backwards;
  for (std::size_t i = seed.size() / 1024; i-- > 0;) {
    if (!((inUse[i / 8] >> (i % 8)) & 1)) continue;
    std::vector<std::uint8_t> rec(seed.begin() + static_cast<std::ptrdiff_t>(i * 1024),
                                  seed.begin() + static_cast<std::ptrdiff_t>((i + 1) * 1024));
    storage::FsError e = backwards.AddRecord(rec, i);
    ASSERT_FALSE(e) << i << ": " << e.message;
  }
  EXPECT_EQ(itemsOf(backwards), itemsOf(table));

  // A copy of b.bin's record, renamed x.bin and made an extension record, joins its base only
  // when that base is there and still has the sequence the extension names.
  std::size_t bin = 0;
  const char16_t binName[] = u"b.bin";
  for (std::size_t i = 0; i < seed.size() / 1024 && !bin; ++i)
    if (std::search(seed.begin() + i * 1024, seed.begin() + (i + 1) * 1024, reinterpret_cast<const char*>(binName),
                    reinterpret_cast<const char*>(binName) + 10) != seed.begin() + (i + 1) * 1024)
      bin = i;
  ASSERT_NE(bin, 0u);
  const std::uint16_t binSequence = ReadLe16(&seed[bin * 1024 + storage::kRecSequence]);
  struct Row {
    const char* name;
    std::uint64_t base;
    std::uint16_t sequence;
    bool joined;
  } const rows[] = {
      {"its base, as it is", bin, binSequence, true},
      {"its base, used again since", bin, static_cast<std::uint16_t>(binSequence + 1), false},
      {"a base past the MFT's end", 999999, binSequence, false},
  };
  for (const Row& row : rows) {
    const std::size_t slot = seed.size() / 1024 + 1;
    std::vector<std::uint8_t> chunk(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(seed.size() / 1024 * 1024));
    chunk.resize((slot + 1) * 1024);
    std::copy_n(seed.begin() + static_cast<std::ptrdiff_t>(bin * 1024), 1024, chunk.begin() + static_cast<std::ptrdiff_t>(slot * 1024));
    std::uint8_t* rec = &chunk[slot * 1024];
    auto at = std::search(rec, rec + 1024, reinterpret_cast<const std::uint8_t*>(binName),
                          reinterpret_cast<const std::uint8_t*>(binName) + 10);
    ASSERT_NE(at, rec + 1024);
    *at = 'x';
    WriteLe64(rec + storage::kRecBaseRecord, row.base | std::uint64_t{row.sequence} << 48);
    WriteLe32(rec + storage::kRecNumber, static_cast<std::uint32_t>(slot));
    std::vector<std::uint8_t> used = inUse;
    used.resize(slot / 8 + 1);
    used[slot / 8] |= static_cast<std::uint8_t>(1u << (slot % 8));
    mftscan::MftTable extended;
    storage::FsError e = extended.AddChunk(chunk.data(), chunk.size(), 1024, 0, used);
    ASSERT_FALSE(e) << row.name << ": " << e.message;
    std::set<std::string> listed;
    extended.ForEachItem([&](const mftscan::MftTable::Item& item) {
      listed.insert(Utf16ToUtf8(item.data.cFileName));
      return true;
    });
    EXPECT_EQ(listed.count("x.bin"), row.joined ? 1u : 0u) << row.name;
    EXPECT_EQ(listed.count("b.bin"), 1u) << row.name;
  }

  std::mt19937 rng(2104);
  for (const auto& seed : seeds) {
    for (std::size_t cut = 0; cut <= seed.size(); cut += 1021) mftscan::FuzzMftChunk(seed.data(), cut);
    for (int i = 0; i < 300; ++i) {
      std::vector<std::uint8_t> m = seed;
      for (int j = 0, n = 1 + static_cast<int>(rng() % 16); j < n; ++j) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      mftscan::FuzzMftChunk(m.data(), m.size());
    }
  }
}
