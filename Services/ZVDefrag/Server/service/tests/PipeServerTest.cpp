// The pipe server as clients meet it over the machine's named pipe: start and stop with their
// recorded errors, a second server process, connection ids, the stop notice, and the limits on
// connections that have not authenticated.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"
#include "Services/ZVDefrag/Server/engine/VolumeList.h"
#include "Services/ZVDefrag/Server/service/PipePayload.h"
#include "Services/ZVDefrag/Server/service/PipeServer.h"
#include "Services/ZVDefrag/Server/engine/tests/TestBackend.h"
#include "Services/ZVDefrag/Server/service/tests/PipeTestClient.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

using namespace zvdefrag;
using win::HANDLE;
namespace fs = std::filesystem;
using namespace zvdefrag::test;

namespace {

class PipeServerTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0 && zelvo::test::ChildRole().empty()) GTEST_SKIP() << "needs root";
    SetPipeServerSettings({});
  }
  void TearDown() override {
    SetPipeServerSettings({});
    MachineTest::TearDown();
  }
};

// A small FAT image as the machine's F:, for volumes whose engine a test scripts.
void AddSmallVolume(const fs::path& machine, std::string& name) {
  fs::path const image = machine / "f.img";
  ASSERT_TRUE(zelvo::test::MakeFatImage(image, 12, 2u << 20, "F"));
  win::VolumeEntry entry;
  entry.source = image.string();
  entry.driveLetter = 'F';
  entry.driveType = win::DRIVE_FIXED;
  ASSERT_TRUE(win::AddVolume(entry, &name));
}

TEST_F(PipeServerTest, StartServeStopAndStartAgain) {
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server);
  EXPECT_EQ(CPipeServer::GetInstance(false), server);
  EXPECT_TRUE(server->Wait());  // not started: at once
  EXPECT_EQ(server->GetLastError(), win::ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(server->GetState(), PipeServerState_Running);
  EXPECT_TRUE(server->Start());
  EXPECT_EQ(server->GetLastError(), win::ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_FALSE(server->Pause());
  EXPECT_EQ(server->GetLastError(), win::ERROR_INVALID_SERVICE_CONTROL);

  HANDLE a = OpenPipe(), b = OpenPipe();
  ASSERT_NE(a, win::INVALID_HANDLE_VALUE) << win::GetLastError();
  ASSERT_NE(b, win::INVALID_HANDLE_VALUE) << win::GetLastError();
  std::uint64_t const idA = Authenticate(a), idB = Authenticate(b);
  EXPECT_NE(idA, 0u);
  EXPECT_NE(idB, 0u);
  EXPECT_NE(idA, idB);
  EXPECT_EQ(server->GetInstanceCount(), 3u);  // two clients and the listening instance

  ASSERT_TRUE(server->Stop());
  EXPECT_EQ(server->GetState(), PipeServerState_Stopped);
  for (HANDLE h : {a, b}) {
    Reply notice = ReadReply(h);
    EXPECT_EQ(notice.code, PipeMessage_Disconnect);
    EXPECT_EQ(notice.result, win::ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(ReadReply(h).error, win::ERROR_BROKEN_PIPE);  // the notice is the last message
    win::CloseHandle(h);
  }
  EXPECT_TRUE(server->Stop());
  EXPECT_EQ(server->GetLastError(), win::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_TRUE(server->Wait());

  ASSERT_TRUE(server->Start()) << server->GetLastError();
  HANDLE c = OpenPipe();
  ASSERT_NE(c, win::INVALID_HANDLE_VALUE);
  EXPECT_GT(Authenticate(c), std::max(idA, idB));  // ids go on counting
  win::CloseHandle(c);
  EXPECT_TRUE(server->Stop());
}

TEST_F(PipeServerTest, ASecondServerProcessGets1056) {
  if (zelvo::test::ChildRole() == "second") {
    auto second = CPipeServer::GetInstance(true);
    bool started = second->Start();
    std::_Exit(!started && second->GetLastError() == win::ERROR_SERVICE_ALREADY_RUNNING ? 0 : 1);
  }
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "second"), 0);
  // Still serving.
  HANDLE h = OpenPipe();
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  EXPECT_NE(Authenticate(h), 0u);
  win::CloseHandle(h);
  EXPECT_TRUE(server->Stop());
}

TEST_F(PipeServerTest, AStandardAccountIsRefusedThenCut) {
  if (zelvo::test::ChildRole() == "standard") {
    zelvo::test::DropToStandardUser();
    CPipeClient client;
    if (!client.Connect()) std::_Exit(10);  // root serves the name, so the standard account may talk to it
    if (client.Authenticate() || client.Result() != win::ERROR_ACCESS_DENIED) std::_Exit(12);
    SPipeReceived next;
    if (client.Receive(next)) std::_Exit(13);
    std::_Exit(win::GetLastError() == win::ERROR_BROKEN_PIPE ? 0 : 14);
  }
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard"), 0);
  EXPECT_TRUE(server->Stop());
}

// Connections that have not authenticated are counted per account: a standard account over its
// share is told "busy" (the pipe is busy, not this account refused) and closed at once, its
// idle ones are closed when their time is up, while root, and a second standard account, are
// still served.
TEST_F(PipeServerTest, ConnectionsThatDoNotAuthenticateAreLimitedPerAccountAndClosed) {
  constexpr unsigned kSecondUser = 2;
  if (zelvo::test::ChildRole() == "standard") {
    zelvo::test::DropToStandardUser();
    HANDLE idle[3];
    for (HANDLE& h : idle)
      if ((h = OpenPipe()) == win::INVALID_HANDLE_VALUE) std::_Exit(10);
    // The third is over the limit: the busy notice at once, then the end.
    Reply const busy = ReadReply(idle[2]);
    if (busy.error != 0 || busy.code != PipeMessage_Disconnect || busy.result != win::ERROR_PIPE_BUSY) std::_Exit(11);
    if (ReadReply(idle[2]).error != win::ERROR_BROKEN_PIPE) std::_Exit(12);
    // A client of this account at its limit learns why it got nothing.
    CPipeClient client;
    if (!client.Connect()) std::_Exit(13);
    if (client.Authenticate() || client.Result() != 0 || win::GetLastError() != win::ERROR_PIPE_BUSY) std::_Exit(14);
    zelvo::test::ReportAndStay(1);  // holds the two idle ones while the others are served
  }
  if (zelvo::test::ChildRole() == "second") {
    zelvo::test::DropToHostUser(kSecondUser);
    CPipeClient client;
    if (!client.Connect()) std::_Exit(20);
    // Served: refused as an account that is no administrator, not turned away as busy.
    std::_Exit(!client.Authenticate() && client.Result() == win::ERROR_ACCESS_DENIED ? 0 : 21);
  }
  SPipeServerSettings settings;
  settings.MaxUnauthenticated = 2;
  settings.AuthenticateMilliseconds = 60000;  // the stranger's idle ones stay while the others try
  SetPipeServerSettings(settings);
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  {
    zelvo::test::StayingChild stranger("standard");
    ASSERT_EQ(stranger.reported(), 1) << "the standard account was not told busy (exit " << stranger.Release() << ")";
    // Root and a second account go on being served while the first holds its share.
    HANDLE roots[3];
    for (HANDLE& h : roots) {
      h = OpenPipe();
      ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    }
    for (HANDLE h : roots) {
      EXPECT_NE(Authenticate(h), 0u);
      win::CloseHandle(h);
    }
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "second"), 0);
    EXPECT_EQ(stranger.Release(), 0);
  }
  EXPECT_TRUE(server->Stop());
}

// Idle ones of a standard account are closed when their time is up, without a message; anything
// but a small single-part code 1 first ends a connection without a word.
TEST_F(PipeServerTest, IdleConnectionsOfAStandardAccountAreClosedInTime) {
  if (zelvo::test::ChildRole() == "late") {
    zelvo::test::DropToStandardUser();
    HANDLE idle[2];
    for (HANDLE& h : idle)
      if ((h = OpenPipe()) == win::INVALID_HANDLE_VALUE) std::_Exit(30);
    for (HANDLE h : idle)
      if (ReadReply(h).error != win::ERROR_BROKEN_PIPE) std::_Exit(31);
    std::_Exit(0);
  }
  SPipeServerSettings settings;
  settings.MaxUnauthenticated = 2;
  settings.AuthenticateMilliseconds = 200;
  SetPipeServerSettings(settings);
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "late"), 0);
  HANDLE h = OpenPipe();
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Send(h, Request(0, 1, PipeMessage_VolumeList)));
  EXPECT_EQ(ReadReply(h).error, win::ERROR_BROKEN_PIPE);
  win::CloseHandle(h);
  EXPECT_TRUE(server->Stop());
}

TEST_F(PipeServerTest, ASudoMemberIsAdmittedWithItsLimitedToken) {
  constexpr unsigned kSudoMember = 1;
  if (zelvo::test::ChildRole() == "sudo") {
    zelvo::test::DropToHostUser(kSudoMember);
    CPipeClient client;
    if (!client.Connect()) std::_Exit(10);
    if (!client.Authenticate()) std::_Exit(11);
    SPipeReceived reply;
    if (!client.ListVolumes(reply) || reply.Result != 0) std::_Exit(12);
    std::_Exit(0);
  }
  // The server reads the host's sudo group through the security area; the test names its members.
  win::security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoMember});
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "sudo"), 0);
  EXPECT_TRUE(server->Stop());
  win::security_detail::SetSudoMembersForTest(std::nullopt);
}

// A listener that cannot make its next instance ends, and the server stops with that error: the
// host's wait returns, and admitted clients hear the stop.
TEST_F(PipeServerTest, AListenerThatFailsStopsTheServerWithItsError) {
  SPipeServerSettings settings;
  settings.MaxInstances = 2;  // the listening instance and one connection
  SetPipeServerSettings(settings);
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  HANDLE admitted = OpenPipe();
  ASSERT_NE(admitted, win::INVALID_HANDLE_VALUE);
  ASSERT_NE(Authenticate(admitted), 0u);
  HANDLE extra = OpenPipe();  // taken, but no instance can listen after it
  ASSERT_NE(extra, win::INVALID_HANDLE_VALUE);

  EXPECT_TRUE(server->Wait());
  EXPECT_EQ(server->GetState(), PipeServerState_Stopped);
  EXPECT_EQ(server->GetLastError(), win::ERROR_PIPE_BUSY);
  Reply notice = ReadReply(admitted);
  EXPECT_EQ(notice.code, PipeMessage_Disconnect);
  EXPECT_EQ(notice.result, win::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(ReadReply(admitted).error, win::ERROR_BROKEN_PIPE);
  EXPECT_EQ(ReadReply(extra).error, win::ERROR_BROKEN_PIPE);
  win::CloseHandle(admitted);
  win::CloseHandle(extra);

  SetPipeServerSettings({});
  ASSERT_TRUE(server->Start()) << server->GetLastError();  // and it can be started again
  EXPECT_TRUE(server->Stop());
}

namespace {

// What the process holds: descriptors, threads and resident memory.
struct Usage {
  std::size_t fds = 0, threads = 0, rssKiB = 0;
};
Usage ProcessUsage() {
  Usage u;
  for ([[maybe_unused]] auto const& e : fs::directory_iterator("/proc/self/fd")) ++u.fds;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoul(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stoul(line.substr(6));
  }
  return u;
}

}  // namespace

// A standard account opening connections as fast as it can, each either silent or sending a first
// part that claims a 4 GiB message, costs the service no more than its limit of connections not
// yet authenticated, and an admitted root client is answered all along.
TEST_F(PipeServerTest, AFloodOfStrangersCostsLittleAndRootIsStillAnswered) {
  if (zelvo::test::ChildRole() == "flood") {
    zelvo::test::DropToStandardUser();
    std::vector<HANDLE> held;
    int opened = 0;
    for (int i = 0; i < 400; ++i) {
      HANDLE h = OpenPipe();
      if (h == win::INVALID_HANDLE_VALUE) continue;
      ++opened;
      if (i % 3 != 0) {
        std::uint32_t const code = i % 3 == 1 ? PipeMessage_Authenticate : PipeMessage_VolumeList;
        std::vector<std::uint8_t> part = BuildPipeRequest(0, 1, code, 0, std::vector<std::uint8_t>(8128, 0xAB));
        win::WriteLe32(part, hdr::PartCount, 2);
        win::WriteLe32(part, hdr::TotalSize, 0xFFFFFFFFu);
        Send(h, part);  // the server may have closed it already
      }
      held.push_back(h);
      if (held.size() > 32) {
        win::CloseHandle(held.front());
        held.erase(held.begin());
      }
    }
    for (HANDLE h : held) win::CloseHandle(h);
    std::_Exit(opened > 0 ? 0 : 20);
  }
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  CPipeClient root;
  ASSERT_TRUE(root.Connect()) << win::GetLastError();
  ASSERT_TRUE(root.Authenticate()) << root.Result();
  SPipeReceived reply;
  ASSERT_TRUE(root.ListVolumes(reply));
  Usage const baseline = ProcessUsage();
  std::size_t const limit = PipeServerSettings().MaxUnauthenticated;

  std::atomic<bool> done{false};
  int exitCode = -1;
  std::thread flood([&] {
    exitCode = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "flood");
    done = true;
  });
  Usage peak = baseline;
  int answered = 0;
  while (!done) {
    ASSERT_TRUE(root.ListVolumes(reply)) << win::GetLastError();
    ASSERT_EQ(reply.Result, 0u);
    ++answered;
    Usage const now = ProcessUsage();
    peak.fds = std::max(peak.fds, now.fds);
    peak.threads = std::max(peak.threads, now.threads);
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
  }
  flood.join();
  EXPECT_EQ(exitCode, 0);
  EXPECT_GT(answered, 0);
  // Each connection not yet authenticated holds its socket, a duplicate in the wait set and a
  // writer thread; nothing is sized from a claimed length.
  EXPECT_LE(peak.fds, baseline.fds + 2 * (limit + 1) + 4) << "descriptors";
  EXPECT_LE(peak.threads, baseline.threads + limit + 4) << "threads";
  EXPECT_LE(peak.rssKiB, baseline.rssKiB + 64 * 1024) << "memory";

  // Once the stranger has gone, its connections go with it.
  Usage after = ProcessUsage();
  for (int i = 0; i < 1000 && (after.fds > baseline.fds || after.threads > baseline.threads); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = ProcessUsage();
  }
  EXPECT_LE(after.fds, baseline.fds);
  EXPECT_LE(after.threads, baseline.threads);
  ASSERT_TRUE(root.ListVolumes(reply));
  EXPECT_EQ(reply.Result, 0u);
  root.Close();
  EXPECT_TRUE(server->Stop());
}

// Housekeeping after a quiet spell: a volume keeps its target while a client is connected, and
// falls back to target 0 once the last client has gone.
TEST_F(PipeServerTest, VolumesFallBackToTargetZeroOnceTheLastClientHasGone) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(win::EnsureVolumeTable());
  TestEngines engines;
  std::string name;
  ASSERT_NO_FATAL_FAILURE(AddSmallVolume(MachinePath(), name));

  SPipeServerSettings settings;
  settings.IdleMilliseconds = 100;
  SetPipeServerSettings(settings);
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  HANDLE client = OpenPipe();
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
  ASSERT_NE(Authenticate(client), 0u);

  std::shared_ptr<IVolume> volume = CVolumeList::GetInstance()->FindVolume(name);
  ASSERT_TRUE(volume);
  ASSERT_TRUE(volume->SetTargetState(4));
  auto eventually = [](auto f) {
    for (int i = 0; i < 3000 && !f(); ++i) std::this_thread::sleep_for(10ms);
    return f();
  };
  ASSERT_TRUE(eventually([&] { return volume->GetState() == 4; }));
  std::this_thread::sleep_for(500ms);  // several quiet spells with the client there
  EXPECT_EQ(volume->GetTargetState(), 4u);

  win::CloseHandle(client);
  EXPECT_TRUE(eventually([&] { return volume->GetTargetState() == 0 && volume->GetState() == 0; }))
      << volume->GetTargetState() << " " << volume->GetState();
  EXPECT_TRUE(server->Stop());
}

// The client's whole round: list the volumes, subscribe, drive a fragmented volume to optimized
// and hear each state as a notice; the statistics then show no fragmented file.
// A cluster map of many parts over the machine's pipe: each part goes out from the reply's own
// buffer, and the client joins exactly the engine's blocks; a client that leaves in the middle of
// one costs the server nothing but that connection.
TEST_F(PipeServerTest, ACodeTwelveReplyOfManyPartsArrivesWholeAndALeavingClientHoldsNothing) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  TestEngines engines;
  std::string name;
  ASSERT_NO_FATAL_FAILURE(AddSmallVolume(MachinePath(), name));
  constexpr std::uint32_t kBlocks = 1u << 16;  // 512 KiB of block infos: 65 parts, three reports
  engines.For(name)->clusters = kBlocks;
  std::shared_ptr<IVolumeList> const list = CVolumeList::GetInstance();
  std::shared_ptr<IVolume> const volume = list->FindVolume(name);
  ASSERT_TRUE(volume && volume->SetTargetState(BackendState_Analysed));
  for (int i = 0; i < 60000 && volume->GetState() != BackendState_Analysed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(volume->GetState(), BackendState_Analysed);
  std::vector<SBlockInfo> whole(kBlocks);
  ASSERT_TRUE(volume->GetClusterBlockInfos(0, 1, kBlocks, whole.data()));
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  std::vector<std::uint8_t> const request = BuildVolumePayload(vol::BlockInfosHeader, name, {0, 0, 1, 8, kBlocks});

  {
    // Asks and goes away without reading.
    CPipeClient leaving;
    ASSERT_TRUE(leaving.Connect() && leaving.Authenticate());
    ASSERT_NE(leaving.Send(PipeMessage_ClusterBlockInfos, 0, request), 0u);
  }
  CPipeClient client;
  ASSERT_TRUE(client.Connect() && client.Authenticate()) << client.Result();
  for (int round = 0; round < 3; ++round) {
    SPipeReceived reply;
    if (round == 2) {
      // A reader that comes late: the reply is more than the pipe holds, so the writer's batch
      // of parts is taken in pieces and must go on from the first part not taken.
      ASSERT_NE(client.Send(PipeMessage_ClusterBlockInfos, 0, request), 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(client.Receive(reply));
    } else {
      ASSERT_TRUE(client.Call(PipeMessage_ClusterBlockInfos, 0, request, reply));
    }
    ASSERT_EQ(reply.Result, 0u);
    std::uint32_t const at = win::ReadLe32(reply.Payload.data() + 36);
    ASSERT_EQ(reply.Payload.size(), (at + 8ull * kBlocks + 7) / 8 * 8);
    EXPECT_EQ(std::memcmp(reply.Payload.data() + at, whole.data(), 8ull * kBlocks), 0) << "round " << round;
  }
  client.Close();
  EXPECT_TRUE(server->Stop());
}

TEST_F(PipeServerTest, AClientDrivesAVolumeToOptimizedAndHearsEveryState) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  TestEngines engines;
  fs::create_directories(MachinePath() / "images");
  zelvo::test::FragmentedFat fat;
  ASSERT_TRUE(fat.Make(MachinePath() / "images" / "f.img", zelvo::test::kFatShapes[0], 'F'));
  std::string name;
  ASSERT_TRUE(win::GetVolumeNameForVolumeMountPoint("F:\\", name));
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();

  CPipeClient client;
  ASSERT_TRUE(client.Connect()) << win::GetLastError();
  ASSERT_TRUE(client.Authenticate()) << client.Result();
  SPipeReceived reply;
  ASSERT_TRUE(client.ListVolumes(reply));
  EXPECT_EQ(reply.Result, 0u);
  std::vector<std::uint8_t> const wire = win::Utf8ToUtf16LEBytes(name);
  EXPECT_NE(std::search(reply.Payload.begin(), reply.Payload.end(), wire.begin(), wire.end()), reply.Payload.end())
      << "the list lacks " << name;
  ASSERT_TRUE(client.SetVolumeEvents(name, 3, 3, reply));
  ASSERT_EQ(reply.Result, 0u);
  ASSERT_GE(reply.Payload.size(), 24u);
  EXPECT_EQ(win::ReadLe32(reply.Payload.data() + 16), 3u);
  ASSERT_TRUE(client.SetTargetState(name, 6, reply));
  ASSERT_EQ(reply.Result, 0u);

  std::vector<std::uint32_t> states;
  for (SPipeReceived notice; (states.empty() || states.back() != 6) && client.NextNotice(notice);) {
    ASSERT_EQ(notice.Result, 0u) << "a step failed";
    if (notice.Param != PipeMessage_VolumeStatus || notice.Payload.size() < 24) continue;
    std::uint32_t const state = win::ReadLe32(notice.Payload.data() + 16);
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  EXPECT_EQ(states, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(client.GetStatistics(name, reply));
  ASSERT_EQ(reply.Result, 0u);
  ASSERT_GE(reply.Payload.size(), 144u);
  EXPECT_EQ(win::ReadLe64(reply.Payload.data() + 16 + 48), 0u) << "fragmented files remain";

  SPipeReceived refused;
  ASSERT_TRUE(client.SetTargetState("\\\\?\\Volume{none}\\", 6, refused));
  EXPECT_EQ(refused.Result, win::ERROR_INVALID_INDEX);
  client.Close();
  EXPECT_TRUE(server->Stop());
  EXPECT_EQ(fat.Check(), "");
}

}  // namespace
