// Volume job control against the tests' engine: the chain of target states, cancel, abort,
// errors, subscribers and throttled progress, block infos and the modified-extent log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Platform/core/WinError.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/Volume.h"
#include "Services/ZVDefrag/Server/engine/tests/TestBackend.h"
#include "tools/testsupport/TestSupport.h"

using namespace zvdefrag;
using namespace zvdefrag::test;
using namespace std::chrono_literals;

namespace {

const std::string kName = "\\\\?\\Volume{00000000-1111-2222-3333-444444444444}\\";

struct Heard {
  std::uint32_t event;
  std::uint32_t value;
  std::uint32_t state;
  std::chrono::steady_clock::time_point at;
};

// One subscriber's record of what it heard; the context is the object's address.
struct Listener {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Heard> heard;
  std::uint64_t Context() { return reinterpret_cast<std::uint64_t>(this); }
  static void Callback(std::uint64_t context, IVolume& volume, std::uint32_t event, std::uint32_t value) {
    auto* self = reinterpret_cast<Listener*>(context);
    std::lock_guard lock(self->m);
    self->heard.push_back({event, value, volume.GetState(), std::chrono::steady_clock::now()});
    self->cv.notify_all();
  }
  template <class F>
  bool WaitUntil(F f) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return f(heard); });
  }
  std::vector<Heard> Copy() {
    std::lock_guard lock(m);
    return heard;
  }
};

void Ignore(std::uint64_t, IVolume&, std::uint32_t, std::uint32_t) {}

bool SettledAt(IVolume& v, std::uint32_t state) {
  for (int i = 0; i < 6000; ++i) {
    if (v.GetState() == state) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct VolumeJob : ::testing::Test {
  zelvo::test::MachineScope machine;
  TestEngines engines;
  std::shared_ptr<Script> script = engines.For(kName);
  Listener listener;  // outlives the volume, which may notify until it is gone
  std::shared_ptr<CVolume> volume = CVolume::Create(kName);
  void SetUp() override { ASSERT_TRUE(volume->Subscribe(listener.Context(), &Listener::Callback, 3)); }
  bool StatusWith(std::uint32_t value) {
    return listener.WaitUntil([&](const std::vector<Heard>& h) {
      return std::any_of(h.begin(), h.end(), [&](const Heard& e) { return e.event == VolumeEvent_Status && e.value == value; });
    });
  }
};

TEST_F(VolumeJob, TargetSixChainsOpenAnalyseOptimize) {
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Optimized));
  EXPECT_TRUE(listener.WaitUntil([](const std::vector<Heard>& h) { return h.size() >= 7; }));
  EXPECT_EQ(script->Log(), (std::vector<std::string>{"open", "analyse", "optimize:1"}));
  auto heard = listener.Copy();
  // The target change, then a start and a completion for each command.
  ASSERT_EQ(heard.size(), 7u);
  std::vector<std::uint32_t> states;
  for (const auto& h : heard) {
    EXPECT_EQ(h.event, VolumeEvent_Status);
    EXPECT_EQ(h.value, 0u);
    states.push_back(h.state);
  }
  EXPECT_EQ(states, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(volume->GetTargetState(), BackendState_Optimized);

  // Asking again for the state the volume has runs the job again from a reset.
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  for (int i = 0; i < 6000 && script->Log().size() < 7; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(script->Log(), (std::vector<std::string>{"open", "analyse", "optimize:1", "reset", "open", "analyse", "optimize:1"}));
}

TEST_F(VolumeJob, InvalidTargetIsRefusedBeforeAnythingHappens) {
  for (std::uint32_t bad : {1u, 3u, 5u, 7u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(volume->SetTargetState(bad));
    EXPECT_EQ(volume->GetLastError(), win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(volume->GetTargetState(), BackendState_None) << "nothing stored";
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(listener.Copy().empty()) << "nothing announced";
  EXPECT_TRUE(script->Log().empty());
}

TEST_F(VolumeJob, NewTargetWhileAnalysedDropsQueueAndOptimizesAtOnce) {
  ASSERT_TRUE(volume->SetTargetState(BackendState_Analysed));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Analysed));
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Optimized));
  EXPECT_EQ(script->Log(), (std::vector<std::string>{"open", "analyse", "optimize:1"}));
}

TEST_F(VolumeJob, ResetsAreNotQueuedTwiceAndAPendingResetChainsOn) {
  script->reset.millis = 150;
  ASSERT_TRUE(volume->SetTargetState(BackendState_Opened));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Opened));
  ASSERT_TRUE(volume->SetTargetState(BackendState_None));
  ASSERT_TRUE(volume->SetTargetState(BackendState_None));  // a reset is already on its way
  ASSERT_TRUE(volume->SetTargetState(BackendState_Opened));  // nothing queued; the reset's completion opens
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(SettledAt(*volume, BackendState_Opened));
  EXPECT_EQ(script->Log(), (std::vector<std::string>{"open", "reset", "open"}));
}

TEST_F(VolumeJob, FailuresLowerTheTargetAndAreAnnounced) {
  script->open.error = win::ERROR_ACCESS_DENIED;
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  ASSERT_TRUE(StatusWith(win::ERROR_ACCESS_DENIED));
  EXPECT_EQ(volume->GetTargetState(), BackendState_None);
  EXPECT_EQ(volume->GetState(), BackendState_None);

  script->open.error = 0;
  script->optimize.error = win::ERROR_DISK_FULL;
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  ASSERT_TRUE(StatusWith(win::ERROR_DISK_FULL));
  EXPECT_EQ(volume->GetTargetState(), BackendState_Analysed);
  EXPECT_TRUE(SettledAt(*volume, BackendState_Analysed));
}

TEST_F(VolumeJob, CancelAndAbortOfARunningAnalysis) {
  script->analyse.untilAborted = true;
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Analysing));
  // Abort: the analysis fails with 995 and the target drops to Opened.
  volume->Engine().Abort();
  ASSERT_TRUE(StatusWith(win::ERROR_OPERATION_ABORTED));
  EXPECT_EQ(volume->GetTargetState(), BackendState_Opened);
  ASSERT_TRUE(SettledAt(*volume, BackendState_Opened));

  // Cancel by a new target: the running analysis is aborted and the engine reset.
  ASSERT_TRUE(volume->SetTargetState(BackendState_Analysed));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Analysing));
  ASSERT_TRUE(volume->SetTargetState(BackendState_None));
  ASSERT_TRUE(SettledAt(*volume, BackendState_None));
  auto log = script->Log();
  EXPECT_EQ(log.back(), "reset");
}

TEST_F(VolumeJob, ProgressIsThrottledStatusIsNot) {
  script->analyse.millis = 1400;
  script->analyse.progressEvery = 100;
  ASSERT_TRUE(volume->SetTargetState(BackendState_Analysed));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Analysed));
  // The state is set before the last status is told, so wait for that one too.
  listener.WaitUntil([](const std::vector<Heard>& h) {
    return std::count_if(h.begin(), h.end(), [](const Heard& e) { return e.event != VolumeEvent_Progress; }) >= 5;
  });
  auto heard = listener.Copy();
  std::vector<std::chrono::steady_clock::time_point> progress;
  int status = 0;
  for (const auto& h : heard) {
    if (h.event == VolumeEvent_Progress) progress.push_back(h.at);
    else ++status;
  }
  EXPECT_EQ(status, 5) << "target change, open start and end, analyse start and end";
  EXPECT_GE(progress.size(), 3u);
  EXPECT_LE(progress.size(), 7u) << "13 reports in 1.4 s";
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GE(progress[i] - progress[i - 1], 240ms) << "at most one per 250 ms";
  // A subscriber to status only hears no progress.
  Listener statusOnly;
  ASSERT_TRUE(volume->Subscribe(statusOnly.Context(), &Listener::Callback, 1));
  EXPECT_EQ(volume->GetEventMask(statusOnly.Context(), nullptr), 1u);
  EXPECT_EQ(volume->GetEventMask(0, &Listener::Callback), 3u);
}

// A subscriber that unsubscribes itself while it is being notified.
struct SelfRemover {
  int calls = 0;
  static void Callback(std::uint64_t context, IVolume& volume, std::uint32_t, std::uint32_t) {
    auto* self = reinterpret_cast<SelfRemover*>(context);
    ++self->calls;
    volume.Unsubscribe(context, &SelfRemover::Callback, 1);
  }
};

TEST_F(VolumeJob, SubscriptionsAndUnsubscribingDuringANotification) {
  EXPECT_FALSE(volume->Subscribe(0, &Listener::Callback, 1));
  EXPECT_EQ(volume->GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(volume->Subscribe(1, nullptr, 1));
  EXPECT_FALSE(volume->Subscribe(1, &Listener::Callback, 0));

  SelfRemover remover;
  Listener after;
  ASSERT_TRUE(volume->Subscribe(reinterpret_cast<std::uint64_t>(&remover), &SelfRemover::Callback, 1));
  ASSERT_TRUE(volume->Subscribe(after.Context(), &Listener::Callback, 1));
  ASSERT_TRUE(volume->SetTargetState(BackendState_Opened));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Opened));
  EXPECT_TRUE(after.WaitUntil([](const std::vector<Heard>& h) { return h.size() >= 3; }));
  EXPECT_EQ(remover.calls, 1);
  EXPECT_EQ(volume->GetEventMask(reinterpret_cast<std::uint64_t>(&remover), nullptr), 0u);
  EXPECT_EQ(after.Copy().size(), 3u) << "the others were still called";

  EXPECT_TRUE(volume->Unsubscribe(12345, nullptr, 7));
  EXPECT_EQ(volume->GetLastError(), win::ERROR_NOT_FOUND);
  EXPECT_TRUE(volume->Unsubscribe(listener.Context(), &Listener::Callback, 2));
  EXPECT_EQ(volume->GetEventMask(listener.Context(), nullptr), 1u);
}

TEST_F(VolumeJob, BlockInfos) {
  SBlockInfo out[8];
  EXPECT_FALSE(volume->GetClusterBlockInfos(0, 8, 1, out));
  EXPECT_EQ(volume->GetLastError(), win::ERROR_INVALID_STATE);
  ASSERT_TRUE(volume->SetTargetState(BackendState_Opened));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Opened));
  // 40 clusters: 3 blocks of 16 run 8 clusters past the end, so the last is a short block.
  EXPECT_TRUE(volume->GetClusterBlockInfos(0, 16, 3, out));
  // 43 clusters asked in blocks of 11: the last runs 4 past the end.
  EXPECT_TRUE(volume->GetClusterBlockInfos(0, 11, 4, out));
  EXPECT_FALSE(volume->GetClusterBlockInfos(0, 8, 6, out)) << "a whole block past the end";
  EXPECT_EQ(volume->GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(volume->GetClusterBlockInfos(5, 8, 1, out)) << "starts past the end";
  EXPECT_FALSE(volume->GetClusterBlockInfos(0, 0, 1, out));
  EXPECT_FALSE(volume->GetClusterBlockInfos(UINT64_MAX / 2, 4, 1, out)) << "the first cluster wraps";
}

TEST_F(VolumeJob, ModifiedExtentLogPerClientAndDroppedCursors) {
  std::vector<SClusterExtent> out;
  EXPECT_FALSE(volume->GetModifiedClusters(1, out));
  EXPECT_EQ(volume->GetLastError(), win::ERROR_INVALID_STATE);
  ASSERT_TRUE(volume->SetTargetState(BackendState_Opened));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Opened));
  ASSERT_TRUE(volume->Subscribe(1, &Ignore, 1));
  ASSERT_TRUE(volume->Subscribe(2, &Ignore, 1));
  ASSERT_TRUE(volume->GetModifiedClusters(1, out));
  ASSERT_TRUE(volume->GetModifiedClusters(2, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  ASSERT_TRUE(SettledAt(*volume, BackendState_Optimized));
  ASSERT_TRUE(volume->GetModifiedClusters(1, out));
  ASSERT_EQ(out.size(), 1u) << "the optimize touched one extent";
  EXPECT_EQ(out[0].FirstCluster, 1u);
  EXPECT_EQ(volume->ModifiedLogSize(), 1u) << "kept until client 2 has it";
  ASSERT_TRUE(volume->GetModifiedClusters(2, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(volume->ModifiedLogSize(), 0u) << "both have it";

  // Client 2 keeps an entry until it fetches; client 1 sees only what is new to it.
  ASSERT_TRUE(volume->SetTargetState(BackendState_Optimized));
  for (int i = 0; i < 6000 && script->Log().size() < 7; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(SettledAt(*volume, BackendState_Optimized));
  ASSERT_TRUE(volume->GetModifiedClusters(1, out));
  EXPECT_EQ(out.size(), 1u);
  ASSERT_TRUE(volume->GetModifiedClusters(1, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(volume->ModifiedLogSize(), 1u) << "kept for client 2";

  // Client 2 goes away without fetching: its cursor goes with its subscriptions.
  EXPECT_TRUE(volume->Unsubscribe(2, nullptr, 7));
  ASSERT_TRUE(volume->GetModifiedClusters(1, out));
  EXPECT_EQ(volume->ModifiedLogSize(), 0u) << "the log does not grow for a client that has gone";
}

TEST(VolumeLifetime, DestroyingAVolumeWithAStuckEngineIsBounded) {
  zelvo::test::MachineScope machine;
  TestEngines engines;
  auto script = engines.For(kName);
  script->analyse.gated = true;
  CVolume::SetResetWaitTimeout(100);
  CBackend::SetShutdownTimeout(100);
  {
    auto volume = CVolume::Create(kName);
    ASSERT_TRUE(volume->SetTargetState(BackendState_Analysed));
    ASSERT_TRUE(SettledAt(*volume, BackendState_Analysing));
    // Destroying returns while the step is still stuck: waiting for it, it would never return.
    auto destroyed = std::async(std::launch::async, [&volume] { volume.reset(); });
    bool const returned = zelvo::test::FinishesWhileHeld(destroyed);
    if (!returned) script->OpenGate();
    EXPECT_TRUE(returned) << "destroying the volume waited for the stuck step";
    destroyed.get();
  }
  EXPECT_EQ(script->destroyed, 0);
  script->OpenGate();  // the stuck step ends; its completion reaches no destroyed volume
  for (int i = 0; i < 6000 && script->destroyed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(script->destroyed, 1);
  CVolume::SetResetWaitTimeout(60000);
  CBackend::SetShutdownTimeout(60000);
}

}  // namespace
