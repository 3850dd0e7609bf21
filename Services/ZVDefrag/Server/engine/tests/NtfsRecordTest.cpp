// The NTFS record reader: mapping pairs, record and attribute checks, attribute lists, names,
// paths and the walk, over hand-made records in an MFT in memory.
#include <gtest/gtest.h>

#include <condition_variable>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Services/ZVDefrag/Server/engine/NtfsRecordReader.h"
#include "Services/ZVDefrag/Server/engine/tests/RunLists.h"
#include "Services/ZVDefrag/Server/engine/tests/NtfsRecords.h"

using namespace zvdefrag;
using namespace zvdefrag::test;

namespace {

TEST(NtfsMappingPairs, DecodeTable) {
  struct Row {
    const char* name;
    Bytes pairs;
    bool ok;
    Runs runs;
  } rows[] = {
      {"one run", {0x11, 0x05, 0x20, 0x00}, true, {{5, 0x20}}},
      {"empty list", {0x00}, true, {}},
      {"sparse run between", {0x11, 0x02, 0x10, 0x01, 0x03, 0x11, 0x01, 0x04, 0x00}, true, {{2, 16}, {5, -1}, {6, 20}}},
      {"offset backwards", {0x11, 0x04, 0x40, 0x11, 0x02, 0xF0, 0x00}, true, {{4, 64}, {6, 48}}},
      {"fields of 8 bytes", {0x88, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0x00}, true, {{1, 7}}},
      {"length field of 0 bytes", {0x10, 0x05, 0x00}, false, {}},
      {"length field of 9 bytes", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, false, {}},
      {"offset field of 9 bytes", {0x91, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}},
      {"negative length", {0x11, 0xFF, 0x20, 0x00}, false, {}},
      {"before cluster 0", {0x11, 0x05, 0xF0, 0x00}, false, {}},
      {"cluster number overflows",
       {0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 1, 1, 0x00}, false, {}},
      {"field cut short", {0x21, 0x05}, false, {}},
      {"no end marker", {0x11, 0x05, 0x20}, false, {}},
  };
  for (const Row& row : rows) {
    std::vector<SRun> runs{{99, 99}};
    EXPECT_EQ(ntfs::DecodeDataRuns(row.pairs.data(), row.pairs.size(), runs), row.ok) << row.name;
    EXPECT_EQ(Flat(runs), row.runs) << row.name;
  }
}

TEST(NtfsMappingPairs, PiecesAppendOnlyWhereTheyContinue) {
  std::vector<SRun> runs{{10, 100}};
  EXPECT_TRUE(ntfs::AppendRuns(runs, {{4, 200}, {6, -1}}, 10));
  EXPECT_EQ(Flat(runs), (Runs{{10, 100}, {14, 200}, {16, -1}}));
  EXPECT_FALSE(ntfs::AppendRuns(runs, {{4, 300}}, 20)) << "a gap";
  EXPECT_FALSE(ntfs::AppendRuns(runs, {{4, 300}}, 12)) << "an overlap";
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_EQ(ntfs::AttributeTypeName(0x80), "$DATA");
  EXPECT_EQ(ntfs::AttributeTypeName(0xB0), "$BITMAP");
  EXPECT_EQ(ntfs::AttributeTypeName(0x110), "");
}

Bytes PlainFile(std::uint64_t number, std::uint64_t parent, const std::string& name) {
  return MakeRecord({number, 1, false, 0,
                     {ResidentAttribute(0x10, "", StandardInformationValue(0x20), 0),
                      ResidentAttribute(0x30, "", FileNameValue(parent, name), 2),
                      NonResidentAttribute(0x80, "", {0x11, 0x04, 0x30, 0x00}, 0, 4 * 4096, 4 * 4096 - 7, 3)}});
}

TEST(NtfsRecordChecks, UpdateSequenceIsCheckedAndApplied) {
  Bytes onDisk = PlainFile(30, Ref(5, 5), "a.txt");
  Bytes fixed = onDisk;
  std::string why;
  ASSERT_TRUE(ntfs::PrepareRecord(fixed, &why)) << why;
  EXPECT_EQ(fixed[510], 0) << "the saved word is back at the sector's end";
  Bytes again = fixed;
  EXPECT_TRUE(ntfs::PrepareRecord(again)) << "a record the control already fixed up";
  EXPECT_EQ(again, fixed);
  std::vector<ntfs::SAttribute> attributes;
  ASSERT_TRUE(ntfs::ParseRecordAttributes(fixed, attributes));
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(Flat(attributes[2].Runs), (Runs{{4, 0x30}}));
  EXPECT_EQ(attributes[2].DataSize, 4u * 4096 - 7);
  EXPECT_EQ(attributes[1].Instance, 2);
}

TEST(NtfsRecordChecks, DamagedRecordsAreRefused) {
  const Bytes good = PlainFile(30, Ref(5, 5), "a.txt");
  // Where the hand-made record's attributes start: standard information, file name, data.
  const std::size_t si = 56, fn = si + ResidentAttribute(0x10, "", StandardInformationValue(0x20), 0).size(),
                    data = fn + ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "a.txt"), 2).size();
  struct Row {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool prepares;  // else PrepareRecord refuses it; otherwise ParseRecordAttributes does
  } rows[] = {
      {"torn sector", [](Bytes& r) { r[1022] = 0x55; }, false},
      {"no FILE signature", [](Bytes& r) { r[0] = 'B'; }, false},
      {"record cut short", [](Bytes& r) { r.resize(700); }, false},
      {"bytes in use beyond the record", [](Bytes& r) { win::WriteLe32(r, 24, 1025); }, false},
      {"update sequence count", [](Bytes& r) { win::WriteLe16(r, 6, 2); }, false},
      {"update sequence array past bytes in use", [](Bytes& r) { win::WriteLe16(r, 4, 1020); }, false},
      {"update sequence array over the attributes", [](Bytes& r) { win::WriteLe16(r, 4, 54); }, false},
      {"attribute longer than bytes in use", [&](Bytes& r) { win::WriteLe32(r, si + 4, 2000); }, true},
      {"attribute shorter than its header", [&](Bytes& r) { win::WriteLe32(r, si + 4, 12); }, true},
      {"name past the attribute", [&](Bytes& r) { r[fn + 9] = 60; }, true},
      {"value past the attribute", [&](Bytes& r) { win::WriteLe32(r, fn + 16, 500); }, true},
      {"mapping pairs past the attribute", [&](Bytes& r) { win::WriteLe16(r, data + 32, 300); }, true},
      {"mapping pair field of 9 bytes", [&](Bytes& r) { r[data + 64] = 0x19; }, true},
      {"mapping pairs without an end", [&](Bytes& r) { std::fill(r.begin() + data + 64, r.begin() + data + 72, 0x11); }, true},
      {"header cut by bytes in use", [&](Bytes& r) { win::WriteLe32(r, 24, data + 8); }, true},
  };
  for (const Row& row : rows) {
    Bytes r = good;
    row.damage(r);
    std::vector<ntfs::SAttribute> attributes;
    bool prepared = ntfs::PrepareRecord(r);
    EXPECT_EQ(prepared, row.prepares) << row.name;
    if (prepared) {
      EXPECT_FALSE(ntfs::ParseRecordAttributes(r, attributes)) << row.name;
    }
  }
  // A zero length ends the walk as the end marker does.
  Bytes r = good;
  win::WriteLe32(r, fn + 4, 0);
  std::vector<ntfs::SAttribute> attributes;
  ASSERT_TRUE(ntfs::PrepareRecord(r));
  EXPECT_TRUE(ntfs::ParseRecordAttributes(r, attributes));
  EXPECT_EQ(attributes.size(), 1u);
}

// Runs the reader over an MFT in memory and keeps what each item callback saw.
struct SSeen {
  std::uint64_t Record = 0;
  std::vector<std::string> Names;
  std::string Path;
  bool Directory = false;
  std::uint32_t Attributes = 0;
  std::vector<std::pair<std::string, Runs>> Streams;  // type name:attribute name -> runs
};

struct ReaderRun {
  CMemoryMft mft;
  std::vector<SSeen> seen;
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  int starts = 0;
  std::function<void(CNtfsRecordReader&, CNtfsItem&)> onItem;

  void Run(CNtfsRecordReader& reader) {
    reader.SetStartCallback([&] { ++starts; });
    reader.SetItemCallback([&](CNtfsItem& item) {
      SSeen s;
      s.Record = item.RecordNumber();
      std::vector<CNtfsItem::SName> names;
      item.GetNames(names);
      for (auto& n : names) s.Names.push_back(n.Name);
      if (auto parent = reader.GetItem(item.GetParentRef(-1)); parent && s.Record != 5) parent->GetPath(s.Path, 0);
      s.Directory = item.IsDirectory();
      s.Attributes = item.FileAttributes();
      for (const auto& a : item.Attributes())
        if (a.NonResident) s.Streams.emplace_back(ntfs::AttributeTypeName(a.Type) + ":" + a.Name, Flat(a.Runs));
      seen.push_back(s);
      if (onItem) onItem(reader, item);
    });
    reader.SetDoneCallback([&] {
      std::lock_guard l(lock);
      done = true;
      cv.notify_all();
    });
    ASSERT_EQ(reader.Start(), 0u);
    std::unique_lock l(lock);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return done; }));
    l.unlock();
    reader.Stop();
  }
  const SSeen* Find(std::uint64_t record) const {
    for (const auto& s : seen)
      if (s.Record == record) return &s;
    return nullptr;
  }
};

void AddRoot(CMemoryMft& mft) {
  mft.Records[5] = MakeRecord({5, 5, true, 0,
                               {ResidentAttribute(0x10, "", StandardInformationValue(0x6), 0),
                                ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "."), 1),
                                NonResidentAttribute(0xA0, "$I30", {0x11, 0x01, 0x22, 0x00}, 0, 4096, 4096, 2)}});
}

TEST(NtfsRecordReader, NamesPathsAndStreams) {
  ReaderRun run;
  AddRoot(run.mft);
  run.mft.Records[40] = MakeRecord({40, 3, true, 0,
                                    {ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "dir"), 1),
                                     NonResidentAttribute(0xA0, "$I30", {0x11, 0x01, 0x50, 0x00}, 0, 4096, 4096, 2)}});
  run.mft.Records[41] = MakeRecord({41, 1, false, 0,
                                    {ResidentAttribute(0x10, "", StandardInformationValue(0x20), 0),
                                     ResidentAttribute(0x30, "", FileNameValue(Ref(40, 3), "LONGNA~1.TXT", 2), 1),
                                     ResidentAttribute(0x30, "", FileNameValue(Ref(40, 3), "long name.txt", 1), 2),
                                     ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "link.txt", 0), 3),
                                     NonResidentAttribute(0x80, "", {0x11, 0x02, 0x60, 0x00}, 0, 8192, 8000, 4),
                                     NonResidentAttribute(0x80, "s", {0x11, 0x01, 0x70, 0x00}, 0, 4096, 10, 5)}});
  // Only a DOS name: no name at all. A parent reference of an earlier life of record 40: no path.
  run.mft.Records[42] = MakeRecord({42, 1, false, 0, {ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "DOS.TXT", 2), 1)}});
  run.mft.Records[43] = MakeRecord({43, 1, false, 0, {ResidentAttribute(0x30, "", FileNameValue(Ref(40, 2), "stale.txt"), 1)}});
  // An extension record is never reported for itself.
  run.mft.Records[44] = MakeRecord({44, 1, false, Ref(41, 1), {ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "ext"), 1)}});
  CNtfsRecordReader reader(run.mft);
  run.Run(reader);
  EXPECT_EQ(run.starts, 1);
  ASSERT_NE(run.Find(5), nullptr);
  EXPECT_EQ(run.Find(5)->Names, (std::vector<std::string>{""}));
  EXPECT_TRUE(run.Find(5)->Directory);
  const SSeen* file = run.Find(41);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Names, (std::vector<std::string>{"long name.txt", "link.txt"})) << "the DOS name is left out";
  EXPECT_EQ(file->Path, "dir");
  EXPECT_EQ(file->Attributes, 0x20u);
  EXPECT_EQ(file->Streams, (std::vector<std::pair<std::string, Runs>>{{"$DATA:", {{2, 0x60}}}, {"$DATA:s", {{1, 0x70}}}}));
  ASSERT_NE(run.Find(42), nullptr);
  EXPECT_TRUE(run.Find(42)->Names.empty());
  ASSERT_NE(run.Find(43), nullptr);
  EXPECT_EQ(run.Find(43)->Path, "") << "a reused parent record names another directory";
  EXPECT_EQ(run.Find(44), nullptr);
  EXPECT_EQ(reader.Position(), reader.RecordCount());
}

TEST(NtfsRecordReader, AttributeListJoinsPiecesFromExtensionRecords) {
  ReaderRun run;
  AddRoot(run.mft);
  Bytes list;
  for (const Bytes& e : {ListEntry(0x10, "", 0, Ref(50, 1), 0), ListEntry(0x30, "", 0, Ref(50, 1), 1),
                         ListEntry(0x80, "", 0, Ref(51, 1), 0), ListEntry(0x80, "", 4, Ref(52, 1), 0),
                         ListEntry(0x80, "", 9, Ref(52, 1), 1)})
    list.insert(list.end(), e.begin(), e.end());
  run.mft.Records[50] = MakeRecord({50, 1, false, 0,
                                    {ResidentAttribute(0x10, "", StandardInformationValue(0x20), 0),
                                     ResidentAttribute(0x20, "", list, 2),
                                     ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "big"), 1)}});
  run.mft.Records[51] = MakeRecord({51, 1, false, Ref(50, 1), {NonResidentAttribute(0x80, "", {0x11, 0x04, 0x10, 0x00}, 0, 0, 0, 0)}});
  // The piece from VCN 4 continues; the one claiming VCN 9 leaves a gap and is left out.
  run.mft.Records[52] = MakeRecord({52, 1, false, Ref(50, 1),
                                    {NonResidentAttribute(0x80, "", {0x11, 0x03, 0x40, 0x00}, 4, 0, 0, 0),
                                     NonResidentAttribute(0x80, "", {0x11, 0x03, 0x60, 0x00}, 9, 0, 0, 1)}});
  CNtfsRecordReader reader(run.mft);
  run.Run(reader);
  const SSeen* big = run.Find(50);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Names, (std::vector<std::string>{"big"}));
  EXPECT_EQ(big->Streams, (std::vector<std::pair<std::string, Runs>>{{"$DATA:", {{4, 0x10}, {7, 0x40}}}}));
}

TEST(NtfsRecordReader, AttributeListsOutsideTheRecordAreBoundedAndEndAtAZeroEntry) {
  struct Row {
    const char* name;
    std::uint64_t allocated;
    bool zeroEntryFirst;
    bool reported;
  } rows[] = {{"read from its clusters", 4096, false, true},
              {"ends at a zero-length entry", 4096, true, true},
              {"larger than any list: refused before allocating", std::uint64_t(1) << 40, false, false}};
  for (const Row& row : rows) {
    ReaderRun run;
    AddRoot(run.mft);
    // After a zero-length entry comes one whose record does not exist: reading on would fail.
    Bytes list = ListEntry(0x30, "", 0, Ref(60, 1), 1);
    if (row.zeroEntryFirst) {
      Bytes missing = ListEntry(0x80, "", 0, Ref(61, 1), 0);
      list.insert(list.end(), 8, 0);
      list.insert(list.end(), missing.begin(), missing.end());
    }
    std::uint64_t listLength = list.size();
    list.resize(4096, 0);
    run.mft.Clusters.assign(8 * 4096, 0);
    std::copy(list.begin(), list.end(), run.mft.Clusters.begin() + 3 * 4096);
    run.mft.Records[60] = MakeRecord({60, 1, false, 0,
                                      {NonResidentAttribute(0x20, "", {0x11, 0x01, 0x03, 0x00}, 0, row.allocated, listLength, 0),
                                       ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "listed"), 1)}});
    CNtfsRecordReader reader(run.mft);
    run.Run(reader);
    const SSeen* item = run.Find(60);
    if (!row.reported) {
      EXPECT_EQ(item, nullptr) << row.name;
      continue;
    }
    ASSERT_NE(item, nullptr) << row.name;
    EXPECT_EQ(item->Names, (std::vector<std::string>{"listed"})) << row.name;
    EXPECT_EQ(item->Streams, (std::vector<std::pair<std::string, Runs>>{{"$ATTRIBUTE_LIST:", {{1, 3}}}})) << row.name;
  }
}

TEST(NtfsRecordReader, DeepTreesAreCutAtTheTop) {
  ReaderRun run;
  AddRoot(run.mft);
  constexpr int kDepth = 600;
  for (int i = 0; i < kDepth; ++i) {
    std::uint64_t parent = i == 0 ? Ref(5, 5) : Ref(100 + i - 1, 1);
    run.mft.Records[100 + i] = MakeRecord({std::uint64_t(100 + i), 1, true, 0,
                                           {ResidentAttribute(0x30, "", FileNameValue(parent, "d" + std::to_string(i)), 1)}});
  }
  CNtfsRecordReader reader(run.mft);
  run.Run(reader);
  const SSeen* deepest = run.Find(100 + kDepth - 1);
  ASSERT_NE(deepest, nullptr);
  std::size_t parts = std::count(deepest->Path.begin(), deepest->Path.end(), '\\') + 1;
  EXPECT_LE(parts, 513u);
  EXPECT_GE(parts, 500u);
  EXPECT_TRUE(deepest->Path.ends_with("\\d598")) << deepest->Path.substr(deepest->Path.size() - 20);
}

TEST(NtfsRecordReader, StartStopAndCallbacks) {
  {
    CMemoryMft mft;
    mft.VolumeDataFails = true;
    CNtfsRecordReader reader(mft);
    EXPECT_EQ(reader.Start(), win::ERROR_GEN_FAILURE);
    EXPECT_EQ(reader.Stop(), 0u);
  }
  {
    // An empty valid length asks for record 0 alone.
    ReaderRun run;
    AddRoot(run.mft);
    run.mft.Records[0] = PlainFile(0, Ref(5, 5), "$MFT");
    run.mft.ValidDataLength = 0;
    CNtfsRecordReader reader(run.mft);
    run.Run(reader);
    EXPECT_EQ(run.mft.Requests, (std::vector<std::int64_t>{0, 0, 5})) << "the last record, the walk, the parent's path";
    EXPECT_EQ(reader.RecordCount(), 0u);
  }
  {
    // Stop from the item callback: 1444 at once, and no record after this one is asked for.
    ReaderRun run;
    AddRoot(run.mft);
    for (int i = 30; i < 40; ++i) run.mft.Records[i] = PlainFile(i, Ref(5, 5), "f" + std::to_string(i));
    win::DWORD fromCallback = 0, setter = 0;
    run.onItem = [&](CNtfsRecordReader& reader, CNtfsItem& item) {
      if (item.RecordNumber() != 37) return;
      fromCallback = reader.Stop();
      setter = reader.SetItemCallback(nullptr);
    };
    CNtfsRecordReader reader(run.mft);
    run.Run(reader);
    EXPECT_EQ(fromCallback, 1444u);
    EXPECT_EQ(setter, win::ERROR_IO_PENDING);
    EXPECT_EQ(run.seen.size(), 3u) << "39, 38 and 37";
  }
}

}  // namespace
