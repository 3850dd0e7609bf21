// The command queue and worker: order, states, results, cancel, abort, priority, block
// statistics, modified extents and shutdown.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Threads.h"
#include "Services/ZVDefrag/Server/engine/tests/TestBackend.h"
#include "tools/testsupport/TestSupport.h"

using namespace zvdefrag;
using namespace zvdefrag::test;
using namespace std::chrono_literals;

namespace {

// Records what the worker reported through a callback.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::shared_ptr<CEventCallback> Make(const std::string& name) {
    return CEventCallback::CreateWithFunction(
        [this, name](IEventCallback& cb, std::uint32_t event) {
          std::lock_guard lock(m);
          events.push_back(name + (event == kEventStart ? ":start" : event == kEventProgress ? ":progress" : ":done=" + std::to_string(cb.GetResult())));
          cv.notify_all();
        },
        nullptr);
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> Without(const std::string& kind) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.find(kind) == std::string::npos) out.push_back(e);
    return out;
  }
};

TEST(Backend, CommandsRunInOrderThroughTheirStates) {
  auto script = std::make_shared<Script>();
  script->analyse.millis = 30;
  auto engine = CBackend::Create<CTestBackend>(script);
  Recorder r;
  engine->QueueOpen(r.Make("open"));
  engine->QueueAnalyse(r.Make("analyse"));
  engine->QueueOptimize(r.Make("optimize"), Algorithm_Space);
  ASSERT_TRUE(r.WaitFor("optimize:done=0"));
  EXPECT_EQ(r.Without("progress"), (std::vector<std::string>{"open:start", "open:done=0", "analyse:start", "analyse:done=0",
                                                              "optimize:start", "optimize:done=0"}));
  EXPECT_EQ(engine->GetState(), BackendState_Optimized);
  EXPECT_EQ(script->Log(), (std::vector<std::string>{"open", "analyse", "optimize:1"}));
}

TEST(Backend, OutOfOrderAndUnknownCommands) {
  auto script = std::make_shared<Script>();
  auto engine = CBackend::Create<CTestBackend>(script);
  Recorder r;
  engine->QueueAnalyse(r.Make("analyse"));
  engine->QueueOptimize(r.Make("early"), Algorithm_Space);
  ASSERT_TRUE(r.WaitFor("early:done=" + std::to_string(BackendError_NotAnalysed)));
  EXPECT_EQ(r.Without("progress"), (std::vector<std::string>{"analyse:done=" + std::to_string(BackendError_NotOpened),
                                                              "early:done=" + std::to_string(BackendError_NotAnalysed)}))
      << "no start for a command out of order";
  EXPECT_EQ(engine->GetState(), BackendState_None);

  engine->QueueOpen(r.Make("open"));
  engine->QueueAnalyse(r.Make("analyse2"));
  engine->QueueOptimize(r.Make("algo3"), 3);
  ASSERT_TRUE(r.WaitFor("algo3:done=120"));
  EXPECT_EQ(engine->GetState(), BackendState_Analysed) << "the state went to 5 and back to 4";
}

TEST(Backend, FailedStepsReportTheirError) {
  auto script = std::make_shared<Script>();
  script->open.error = win::ERROR_ACCESS_DENIED;
  auto engine = CBackend::Create<CTestBackend>(script);
  Recorder r;
  engine->QueueOpen(r.Make("open"));
  ASSERT_TRUE(r.WaitFor("open:done=5"));
  EXPECT_EQ(engine->GetState(), BackendState_None);
}

TEST(Backend, CancelAbortsTheRunningCommandAndDropsTheQueue) {
  auto script = std::make_shared<Script>();
  script->analyse.untilAborted = true;
  auto engine = CBackend::Create<CTestBackend>(script);
  Recorder r;
  engine->QueueOpen(r.Make("open"));
  engine->QueueAnalyse(r.Make("analyse"));
  auto dropped1 = r.Make("dropped1");
  auto dropped2 = r.Make("dropped2");
  engine->QueueOptimize(dropped1, Algorithm_Space);
  engine->QueueOptimize(dropped2, Algorithm_Space);
  ASSERT_TRUE(r.WaitFor("analyse:start"));
  engine->Cancel();
  ASSERT_TRUE(r.WaitFor("analyse:done=995"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine->GetState(), BackendState_Opened);
  EXPECT_EQ(dropped1->GetResult(), win::ERROR_IO_PENDING) << "dropped commands never complete";
  EXPECT_EQ(dropped2->GetResult(), win::ERROR_IO_PENDING);
  EXPECT_EQ(r.Without("progress").size(), 4u);

  // Abort alone stops the running step and keeps the queue.
  Recorder r2;
  engine->QueueAnalyse(r2.Make("again"));
  engine->QueueReset(r2.Make("reset"));
  ASSERT_TRUE(r2.WaitFor("again:start"));
  engine->Abort();
  ASSERT_TRUE(r2.WaitFor("reset:done=0"));
  EXPECT_EQ(r2.Without("progress"), (std::vector<std::string>{"again:start", "again:done=995", "reset:start", "reset:done=0"}));
}

TEST(Backend, WorkerRunsBelowNormalAndPriorityCanChange) {
  auto engine = CBackend::Create<CTestBackend>(std::make_shared<Script>());
  EXPECT_EQ(engine->GetWorkerPriority(), win::THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_TRUE(engine->SetWorkerPriority(win::THREAD_PRIORITY_LOWEST));
  EXPECT_EQ(engine->GetWorkerPriority(), win::THREAD_PRIORITY_LOWEST);
  EXPECT_FALSE(engine->SetWorkerPriority(7));
}

TEST(Backend, BlockStatistics) {
  auto engine = CBackend::Create<CTestBackend>(std::make_shared<Script>());
  engine->SetClusterCount(40);
  SFileRecord* file = engine->AddRecord("file");
  SFileRecord* dir = engine->AddRecord("dir", kFileAttributeDirectory);
  SFileRecord* mft = engine->AddRecord("$MFT");
  mft->IsMft = true;
  engine->ClusterExtents().Insert(0, 4, file);      // block 0: half file
  engine->ClusterExtents().Insert(4, 4, nullptr);   //          half without owner
  engine->ClusterExtents().Insert(8, 8, dir);       // block 1: directory
  engine->ClusterExtents().Insert(16, 2, mft);      // block 2: a quarter $MFT

  SBlockInfo out[4] = {};
  std::uint64_t first = 16;
  EXPECT_FALSE(engine->GetBlockStatistics(first, 8, 4, out)) << "48 > 40";
  first = 0;
  ASSERT_TRUE(engine->GetBlockStatistics(first, 8, 4, out));
  EXPECT_EQ(out[0].Other, 127);
  EXPECT_EQ(out[0].NoOwner, 127);
  EXPECT_EQ(out[1].Directory, 255);
  EXPECT_EQ(out[2].Mft, 63);
  EXPECT_EQ(out[3].Other + out[3].NoOwner, 0) << "free";
  first = 8;
  EXPECT_TRUE(engine->GetBlockStatistics(first, 8, 4, out));
  // A request whose size wraps in 32 bits is refused, not computed as a small one.
  first = 0;
  EXPECT_FALSE(engine->GetBlockStatistics(first, 0x80000000u, 2, out));
  EXPECT_FALSE(engine->GetBlockStatistics(first, 8, 0, out));
  EXPECT_FALSE(engine->GetBlockStatistics(first, 8, 1, nullptr));
}

// A range is computed in one walk of the map; each of its blocks must be the bytes the block
// gets when asked for alone, on a map with gaps, fragments, an extent running over many blocks
// and extents that end on the volume's first and last clusters.
TEST(Backend, BlockRangeMatchesEachBlockAlone) {
  auto engine = CBackend::Create<CTestBackend>(std::make_shared<Script>());
  engine->SetClusterCount(100);
  SFileRecord* fragmented = engine->AddRecord("fragmented");
  fragmented->Fragmented = true;
  SFileRecord* dir = engine->AddRecord("dir", kFileAttributeDirectory);
  SFileRecord* mft = engine->AddRecord("$MFT");
  mft->IsMft = true;
  SFileRecord* fixed = engine->AddRecord("fixed");
  fixed->Unmovable = true;
  SFileRecord* plain = engine->AddRecord("plain");
  SFileRecord* tail = engine->AddRecord("tail");
  CClusterExtentMap& map = engine->ClusterExtents();
  ASSERT_TRUE(map.Insert(0, 3, fragmented) && map.Insert(40, 5, fragmented));
  ASSERT_TRUE(map.Insert(5, 20, dir) && map.Insert(25, 1, mft) && map.Insert(30, 8, fixed));
  ASSERT_TRUE(map.Insert(45, 5, nullptr) && map.Insert(60, 39, plain) && map.Insert(99, 1, tail));

  struct Row {
    const char* name;
    std::uint64_t first, clusters;
    std::uint32_t perBlock;
  };
  const Row rows[] = {
      {"a cluster a block", 0, 100, 1},
      {"blocks of 3, the last of 1", 0, 100, 3},
      {"blocks of 7 from inside an extent", 10, 90, 7},
      {"blocks of 16, the last of 4", 0, 100, 16},
      {"one block wider than the volume", 0, 100, 128},
      {"the first block alone", 0, 8, 8},
      {"the last, partial block alone", 96, 4, 8},
      {"a gap", 50, 10, 4},
  };
  for (const Row& row : rows) {
    std::uint64_t count = (row.clusters + row.perBlock - 1) / row.perBlock;
    std::vector<SBlockInfo> range(count);
    ASSERT_TRUE(engine->GetBlockRange(row.first, row.clusters, row.perBlock, range.data())) << row.name;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t first = row.first + i * row.perBlock;
      auto clusters = static_cast<std::uint32_t>(std::min<std::uint64_t>(row.perBlock, row.first + row.clusters - first));
      SBlockInfo alone{};
      ASSERT_TRUE(engine->GetBlockStatistics(first, clusters, 1, &alone)) << row.name << ", block " << i;
      EXPECT_EQ(std::memcmp(&alone, &range[i], sizeof alone), 0) << row.name << ", block " << i;
    }
  }

  // Worked by hand: clusters 10-16 lie inside the directory; 24-30 hold one cluster each of the
  // directory, the $MFT and the unmovable file (255 / 7, cut to 36).
  SBlockInfo out[3] = {};
  ASSERT_TRUE(engine->GetBlockRange(10, 21, 7, out));
  EXPECT_EQ(out[0].Directory, 255);
  EXPECT_EQ(out[2].Directory, 36);
  EXPECT_EQ(out[2].Mft, 36);
  EXPECT_EQ(out[2].Unmovable, 36);
  EXPECT_EQ(out[2].NoOwner + out[2].Fragmented + out[2].Other, 0);

  EXPECT_FALSE(engine->GetBlockRange(96, 5, 8, out)) << "past the end";
  EXPECT_FALSE(engine->GetBlockRange(UINT64_MAX, 2, 8, out)) << "a first cluster that wraps";
  EXPECT_FALSE(engine->GetBlockRange(0, 0, 8, out)) << "empty";
  EXPECT_FALSE(engine->GetBlockRange(0, 8, 0, out)) << "no clusters a block";

  auto empty = CBackend::Create<CTestBackend>(std::make_shared<Script>());
  empty->SetClusterCount(100);
  std::vector<SBlockInfo> blank(15);
  std::memset(blank.data(), 0xEE, blank.size() * sizeof(SBlockInfo));
  ASSERT_TRUE(empty->GetBlockRange(0, 100, 7, blank.data()));
  for (const SBlockInfo& b : blank) EXPECT_EQ(std::memcmp(&b, std::array<std::uint8_t, 8>{}.data(), 8), 0);
}

// A range computed with reports of the blocks done: each report comes at or past its step, they
// grow, and the blocks a report covers are final then (a reader takes them while the rest is
// written). The whole range is what it is without reports.
TEST(Backend, BlockRangeReportsTheBlocksDoneAsItGoes) {
  auto engine = CBackend::Create<CTestBackend>(std::make_shared<Script>());
  engine->SetClusterCount(1000);
  SFileRecord* plain = engine->AddRecord("plain");
  SFileRecord* dir = engine->AddRecord("dir", kFileAttributeDirectory);
  CClusterExtentMap& map = engine->ClusterExtents();
  // A gap of hundreds of blocks, an extent over hundreds more, and blocks shared by two owners.
  ASSERT_TRUE(map.Insert(5, 7, plain) && map.Insert(12, 3, dir) && map.Insert(400, 450, plain));
  for (std::uint32_t perBlock : {1u, 3u}) {
    std::uint64_t const count = (1000 + perBlock - 1) / perBlock;
    std::vector<SBlockInfo> whole(count), streamed(count);
    ASSERT_TRUE(engine->GetBlockRange(0, 1000, perBlock, whole.data()));
    std::vector<std::uint64_t> reports;
    bool final = true;
    SBlockProgress progress{64, [&](std::uint64_t done) {
                              reports.push_back(done);
                              final = final && std::memcmp(streamed.data(), whole.data(), done * sizeof(SBlockInfo)) == 0;
                            }};
    ASSERT_TRUE(engine->GetBlockRange(0, 1000, perBlock, streamed.data(), &progress));
    EXPECT_EQ(std::memcmp(streamed.data(), whole.data(), count * sizeof(SBlockInfo)), 0) << perBlock;
    EXPECT_TRUE(final) << perBlock;
    ASSERT_FALSE(reports.empty()) << perBlock;
    EXPECT_EQ(reports.front(), 64u) << "a long gap is cut at the step";
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1] + 64) << perBlock;
    EXPECT_LT(reports.back(), count) << "the last blocks are the caller's to publish";
    EXPECT_GE(reports.back() + 64, count) << "no stretch of a step goes unreported";
  }
}

TEST(Backend, ModifiedExtentsAreHandedOverOnce) {
  auto engine = CBackend::Create<CTestBackend>(std::make_shared<Script>());
  engine->ModifiedExtents().Insert(20, 5, nullptr);
  engine->ModifiedExtents().Insert(3, 2, nullptr);
  std::vector<SClusterExtent> got{{99, 1}};
  engine->TakeModifiedExtents(got);
  ASSERT_EQ(got.size(), 3u) << "appended";
  EXPECT_EQ(got[1].FirstCluster, 3u);
  EXPECT_EQ(got[2].FirstCluster, 20u);
  got.clear();
  engine->TakeModifiedExtents(got);
  EXPECT_TRUE(got.empty());
}

TEST(Backend, ShutdownIsPromptWhenIdleAndBoundedWhenStuck) {
  auto script = std::make_shared<Script>();
  {
    // Idle, the quit wakes the worker: with no recheck to fall back on, a worker the quit did not
    // wake would keep the release waiting for its whole shutdown timeout (a minute), after which
    // the engine is left to the worker and not yet freed.
    CBackend::SetIdleRecheck(0xFFFFFFFFu);
    auto engine = CBackend::Create<CTestBackend>(script);
    engine.reset();
    EXPECT_EQ(script->destroyed, 1) << "the quit did not wake the idle worker";
    CBackend::SetIdleRecheck(500);
  }
  CBackend::SetShutdownTimeout(150);
  auto stuck = std::make_shared<Script>();
  stuck->open.gated = true;
  auto engine = CBackend::Create<CTestBackend>(stuck);
  Recorder r;
  engine->QueueOpen(r.Make("open"));
  ASSERT_TRUE(r.WaitFor("open:start"));
  // The release returns while the command is still stuck: waiting for it, it would never return.
  auto released = std::async(std::launch::async, [&engine] { engine.reset(); });
  bool const returned = zelvo::test::FinishesWhileHeld(released);
  EXPECT_TRUE(returned) << "the release waited for the stuck command";
  EXPECT_EQ(stuck->destroyed, 0) << "the stuck command still uses the engine";
  stuck->OpenGate();
  released.get();
  for (int i = 0; i < 6000 && stuck->destroyed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stuck->destroyed, 1) << "freed by its worker once the command ended";
  CBackend::SetShutdownTimeout(60000);
}

TEST(EventCallback, ResultsPositionsAndDetach) {
  auto done = std::make_shared<CWaitEvent>(true);
  auto cb = CEventCallback::CreateWithEvent(done);
  cb->SetRange(10);
  EXPECT_EQ(cb->SetPos(25), 10u);
  cb->Complete(5);
  EXPECT_EQ(cb->GetResult(), 5u);
  EXPECT_TRUE(done->Wait(0));

  int calls = 0;
  auto fn = CEventCallback::CreateWithFunction([&](IEventCallback&, std::uint32_t) { ++calls; }, nullptr);
  fn->OnStart(0);
  fn->Detach();
  fn->OnComplete();
  fn->SetResult(0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fn->GetResult(), win::ERROR_CANCELLED);

  auto done2 = std::make_shared<CWaitEvent>(true);
  auto silent = CEventCallback::CreateWithEvent(done2);
  silent->Detach();
  silent->OnComplete();
  EXPECT_FALSE(done2->Wait(0));
}

}  // namespace
