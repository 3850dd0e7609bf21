// The file mover on an in-memory volume that changes behind the engine.
#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Services/ZVDefrag/Server/engine/tests/MemoryVolume.h"

using namespace zvdefrag;
using namespace zvdefrag::test;

namespace {

std::shared_ptr<CFileItem> Item(CMemoryVolume& v, const std::string& path) {
  std::shared_ptr<CFileItem> item;
  EXPECT_TRUE(v.FindFileByPath(item, path)) << path;
  return item;
}

TEST(FileMover, ChunksOfAMove) {
  struct Case {
    const char* name;
    std::vector<SRun> runs;
    std::uint32_t vcnCount;
    std::vector<MoveCall> calls;
    std::vector<SRun> after;
  } cases[] = {
      {"300 VCNs: 128, 128 and 44",
       Runs({{300, 100}}),
       300,
       {{"f", 0, 500, 128}, {"f", 128, 628, 128}, {"f", 256, 756, 44}},
       Runs({{300, 500}})},
      {"256 VCNs: exactly two chunks", Runs({{256, 100}}), 256, {{"f", 0, 500, 128}, {"f", 128, 628, 128}}, Runs({{256, 500}})},
      {"a wholly sparse chunk calls nothing and keeps the target",
       Runs({{128, 100}, {128, -1}, {44, 228}}),
       300,
       {{"f", 0, 500, 128}, {"f", 256, 628, 44}},
       Runs({{128, 500}, {128, -1}, {44, 628}})},
      {"a partly sparse chunk: the target advances by what moved, the VCN by 128",
       Runs({{100, 100}, {28, -1}, {100, 200}}),
       228,
       {{"f", 0, 500, 128}, {"f", 128, 600, 100}},
       Runs({{100, 500}, {28, -1}, {100, 600}})},
  };
  for (const auto& c : cases) {
    auto v = LoadedVolume(1000, [&](CMemoryVolume& m) { m.AddFile("f", c.runs); });
    EXPECT_EQ(v->MoveFile(Item(*v, "f"), 0, 500, c.vcnCount, false, false, nullptr, nullptr), kMoveOk) << c.name;
    EXPECT_EQ(v->Moves(), c.calls) << c.name;
    EXPECT_EQ(v->RunsOf("f").size(), c.after.size()) << c.name;
    for (std::size_t i = 0; i < c.after.size() && i < v->RunsOf("f").size(); ++i)
      EXPECT_EQ(v->RunsOf("f")[i].Lcn, c.after[i].Lcn) << c.name << " run " << i;
    EXPECT_EQ(v->CheckIntegrity(), "") << c.name;
    EXPECT_EQ(v->CheckModel(), "") << c.name;
    EXPECT_FALSE(v->Record("f")->Fragmented) << c.name;
    EXPECT_EQ(v->OpenFileHandles(), 0) << c.name;
  }
}

TEST(FileMover, WindowInsideARunKeepsTheRestInPlace) {
  auto v = LoadedVolume(1000, [](CMemoryVolume& m) { m.AddFile("f", Runs({{50, 100}})); });
  EXPECT_EQ(v->MoveFile(Item(*v, "f"), 10, 700, 20, false, false, nullptr, nullptr), kMoveOk);
  const std::vector<SRun> runs = v->RunsOf("f");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].Lcn, 100);
  EXPECT_EQ(runs[1].Lcn, 700);
  EXPECT_EQ(runs[2].Lcn, 130);
  EXPECT_TRUE(v->Record("f")->Fragmented);
  EXPECT_EQ(v->CheckModel(), "");
  EXPECT_EQ(v->CheckIntegrity(), "");
  std::vector<SClusterExtent> modified;
  v->TakeModifiedExtents(modified);
  EXPECT_FALSE(modified.empty()) << "clients hear of the clusters the move touched";
}

TEST(FileMover, TargetTakenMeanwhileCorrectsTheModel) {
  auto v = LoadedVolume(1000, [](CMemoryVolume& m) { m.AddFile("f", Runs({{10, 100}})); });
  CMemoryVolume* m = v.get();
  v->BeforeMove = [m](const MoveCall& call) -> win::DWORD {
    if (call.Lcn == 500) m->MarkUsed(505, 1);  // taken by someone else just now
    return 0;
  };
  EXPECT_EQ(v->MoveFile(Item(*v, "f"), 0, 500, 10, false, false, nullptr, nullptr), kMoveRetry);
  ItemBlock b;
  EXPECT_EQ(v->FindExtentAtOrAfter(b, 500), 505) << "the cluster taken is known now";
  EXPECT_FALSE(b.HasOwner);
  EXPECT_EQ(v->Record("f")->MoveFailures, 0) << "a corrected model is no refusal of the file";
  EXPECT_EQ(v->CheckModel(), "");
  EXPECT_EQ(v->FindFreeSpace(10, 500, -1, false, false), 506) << "the next search passes the taken cluster";
  EXPECT_EQ(v->MoveFile(Item(*v, "f"), 0, 506, 10, false, false, nullptr, nullptr), kMoveOk);
  EXPECT_EQ(v->CheckIntegrity(), "");
}

TEST(FileMover, DeletedFileBecomesUnmovable) {
  auto v = LoadedVolume(100, [](CMemoryVolume& m) {
    m.AddFile("gone", Runs({{10, 10}, {10, 40}}));
    m.AddFile("stays", Runs({{5, 60}}));
  });
  v->DeleteFile("gone");
  auto gone = Item(*v, "gone");
  EXPECT_EQ(v->MoveFile(gone, 0, 70, 20, false, false, nullptr, nullptr), kMoveRetry);
  EXPECT_TRUE(gone->IsUnmovable());
  for (const SExtent& e : v->ClusterExtents().Extents()) EXPECT_NE(e.Owner, gone->Record()) << "at " << e.First;
  EXPECT_EQ(v->CheckModel(), "");
  FileItemList fragmented;
  v->GetFragmentedFiles(fragmented);
  EXPECT_TRUE(fragmented.empty()) << "queries pass over it";
  EXPECT_TRUE(v->Moves().empty());
}

TEST(FileMover, TenRefusalsLeaveAFileMovableTheEleventhDoesNot) {
  auto v = LoadedVolume(100, [](CMemoryVolume& m) { m.AddFile("f", Runs({{5, 10}, {5, 30}})); });
  v->BeforeMove = [](const MoveCall&) -> win::DWORD { return win::ERROR_ACCESS_DENIED; };
  auto f = Item(*v, "f");
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(v->MoveFile(f, 0, 50, 10, false, false, nullptr, nullptr), HResultFromWin32(win::ERROR_ACCESS_DENIED));
    EXPECT_FALSE(f->IsUnmovable()) << "after refusal " << i;
  }
  EXPECT_EQ(v->MoveFile(f, 0, 50, 10, false, false, nullptr, nullptr), HResultFromWin32(win::ERROR_ACCESS_DENIED));
  EXPECT_TRUE(f->IsUnmovable());
  EXPECT_EQ(v->CheckModel(), "") << "the record was read again from the volume each time";
  EXPECT_EQ(v->OpenFileHandles(), 0);
}

TEST(FileMover, CallbackHearsEachChunkAndTheStop) {
  auto v = LoadedVolume(1000, [](CMemoryVolume& m) { m.AddFile("f", Runs({{384, 100}})); });
  v->BeforeMove = [](const MoveCall& call) -> win::DWORD { return call.Vcn == 256 ? win::ERROR_ACCESS_DENIED : 0; };
  std::vector<std::pair<bool, std::uint64_t>> heard;
  auto callback = [](bool moved, std::uint64_t clusters, void* user) {
    static_cast<std::vector<std::pair<bool, std::uint64_t>>*>(user)->push_back({moved, clusters});
  };
  EXPECT_EQ(v->MoveFile(Item(*v, "f"), 0, 600, 384, false, false, callback, &heard),
            HResultFromWin32(win::ERROR_ACCESS_DENIED));
  EXPECT_EQ(heard, (std::vector<std::pair<bool, std::uint64_t>>{{true, 128}, {true, 128}, {false, 256}}));
  EXPECT_EQ(v->CheckModel(), "") << "the two chunks that went are in the model";
  EXPECT_EQ(v->CheckIntegrity(), "");
}

TEST(FileMover, SkippedOrAbortedMovesTouchNothing) {
  auto v = LoadedVolume(100, [](CMemoryVolume& m) { m.AddFile("f", Runs({{5, 10}})); });
  auto f = Item(*v, "f");
  f->SetSkipped(true);
  EXPECT_EQ(v->MoveFile(f, 0, 50, 5, false, false, nullptr, nullptr), kMoveFail);
  f->SetSkipped(false);
  v->Abort();
  EXPECT_EQ(v->MoveFile(f, 0, 50, 5, false, false, nullptr, nullptr), kMoveAbort);
  EXPECT_TRUE(v->Moves().empty());
  EXPECT_EQ(v->OpenFileHandles(), 0);
}

}  // namespace
