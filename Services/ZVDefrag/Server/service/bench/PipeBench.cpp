// The service's pipe between two processes, beside the host's bare sockets between the same two:
// a code-11 round trip (latency percentiles and requests per second) beside a SOCK_SEQPACKET
// ping-pong of the same request and reply sizes, and a code-12 reply of a million blocks beside
// the same number of 8192-byte parts sent raw and joined the same way.
//
// The bench process is the client; a child of it ("--serve") runs the pipe server over the
// tests' own engine (a volume of 2^20 clusters) and a bare echo server on a socket of its own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/pipes/Pipes.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/VolumeList.h"
#include "Services/ZVDefrag/Server/engine/tests/TestBackend.h"
#include "Services/ZVDefrag/Server/service/PipeClient.h"
#include "Services/ZVDefrag/Server/service/PipePayload.h"
#include "Services/ZVDefrag/Server/service/PipeServer.h"
#include "tools/testsupport/TestSupport.h"

using namespace zvdefrag;

namespace {

constexpr std::uint32_t kClusters = 1u << 20;
constexpr std::uint32_t kBulkRequest = 0x4B4C5542;  // a raw request for the million-block parts
constexpr std::size_t kPart = win::kPipeMessageSize, kHeader = kPipeHeaderSize, kChunk = kPart - kHeader;

std::string g_volume;
std::string g_socket;
CPipeClient g_client;
int g_raw = -1;
std::size_t g_requestBytes = 0, g_replyBytes = 0, g_bulkBytes = 0;

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The bare server: a request of at least 4 bytes asks for a reply of that many bytes; the bulk
// request asks for the parts of a payload of the size it names.
void ServeRaw(int fd) {
  std::vector<std::uint8_t> in(kPart), out(kPart, 0x5A);
  for (;;) {
    ssize_t const n = ::recv(fd, in.data(), in.size(), 0);
    if (n < 8) break;
    if (win::ReadLe32(in.data()) == kBulkRequest) {
      std::uint32_t left = win::ReadLe32(in.data() + 4);
      while (left > 0) {
        std::size_t const chunk = std::min<std::size_t>(left, kChunk);
        if (::send(fd, out.data(), kHeader + chunk, MSG_NOSIGNAL) < 0) return;
        left -= static_cast<std::uint32_t>(chunk);
      }
    } else {
      std::size_t const size = std::min<std::size_t>(win::ReadLe32(in.data()), kPart);
      if (::send(fd, out.data(), size, MSG_NOSIGNAL) < 0) return;
    }
  }
  ::close(fd);
}

[[noreturn]] void Serve(const std::string& volume, const std::string& socketPath) {
  zvdefrag::test::TestEngines engines;
  engines.For(volume)->clusters = kClusters;
  // Held for the process's life, so the server serves the very volume opened here.
  std::shared_ptr<IVolumeList> const list = CVolumeList::GetInstance();
  std::shared_ptr<IVolume> v = list->FindVolume(volume);
  if (!v || !v->SetTargetState(BackendState_Analysed)) std::_Exit(3);
  for (int i = 0; i < 5000 && v->GetState() != BackendState_Analysed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 8) != 0)
    std::_Exit(4);
  auto server = CPipeServer::GetInstance(true);
  if (!server->Start()) std::_Exit(5);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(ServeRaw, fd).detach();
  }
}

std::vector<std::uint8_t> BlocksRequest() {
  // First block 0, one cluster a block, 8-byte infos, a million blocks.
  return BuildVolumePayload(vol::BlockInfosHeader, g_volume, {0, 0, 1, 8, 1000000});
}

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["request_bytes"] = double(g_requestBytes);
  state.counters["reply_bytes"] = double(g_replyBytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_Code11RoundTrip(benchmark::State& state) {
  std::vector<double> micros;
  SPipeReceived reply;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    if (!g_client.GetStatistics(g_volume, reply) || reply.Result != 0) state.SkipWithError("no statistics");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_Code11RoundTrip)->UseRealTime();

void BM_RawSeqpacketPingPongBaseline(benchmark::State& state) {
  std::vector<std::uint8_t> request(g_requestBytes, 0), reply(kPart);
  win::WriteLe32(request.data(), static_cast<std::uint32_t>(g_replyBytes));
  std::vector<double> micros;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    if (::send(g_raw, request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
        ::recv(g_raw, reply.data(), reply.size(), 0) != static_cast<ssize_t>(g_replyBytes))
      state.SkipWithError("no echo");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_RawSeqpacketPingPongBaseline)->UseRealTime();

void BM_Code12MillionBlocks(benchmark::State& state) {
  std::vector<std::uint8_t> const request = BlocksRequest();
  SPipeReceived reply;
  for (auto _ : state) {
    if (!g_client.Call(PipeMessage_ClusterBlockInfos, 0, request, reply) || reply.Result != 0)
      state.SkipWithError("no block infos");
    benchmark::DoNotOptimize(reply.Payload.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(g_bulkBytes));
  state.counters["reply_payload_bytes"] = double(g_bulkBytes);
}
BENCHMARK(BM_Code12MillionBlocks)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawMillionBlockPartsBaseline(benchmark::State& state) {
  std::vector<std::uint8_t> request(8), part(kPart);
  win::WriteLe32(request.data(), kBulkRequest);
  win::WriteLe32(request.data() + 4, static_cast<std::uint32_t>(g_bulkBytes));
  for (auto _ : state) {
    // A fresh buffer for each reply, as the client gives each message its own.
    std::vector<std::uint8_t> joined;
    joined.reserve(g_bulkBytes);
    if (::send(g_raw, request.data(), request.size(), MSG_NOSIGNAL) < 0) state.SkipWithError("no send");
    while (joined.size() < g_bulkBytes) {
      ssize_t const n = ::recv(g_raw, part.data(), part.size(), 0);
      if (n <= static_cast<ssize_t>(kHeader)) {
        state.SkipWithError("no part");
        break;
      }
      joined.insert(joined.end(), part.begin() + kHeader, part.begin() + n);
    }
    benchmark::DoNotOptimize(joined.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(g_bulkBytes));
}
BENCHMARK(BM_RawMillionBlockPartsBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) Serve(argv[2], argv[3]);
  zelvo::test::MachineScope machine;
  if (!win::EnsureVolumeTable()) return 1;
  std::filesystem::path const image = machine.path() / "f.img";
  if (!zelvo::test::MakeFatImage(image, 12, 2u << 20, "F")) return 1;
  win::VolumeEntry entry;
  entry.source = image.string();
  entry.driveLetter = 'F';
  entry.driveType = win::DRIVE_FIXED;
  if (!win::AddVolume(entry, &g_volume)) return 1;
  g_socket = (machine.path() / "raw.sock").string();

  int const child = zelvo::test::SpawnSelf({"--serve", g_volume, g_socket});
  if (child <= 0) return 1;
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = g_client.Connect() && (g_raw = Connect(g_socket)) >= 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SPipeReceived reply;
  if (!ready || !g_client.Authenticate() || !g_client.GetStatistics(g_volume, reply) || reply.Result != 0) {
    std::fprintf(stderr, "the serving child did not answer\n");
    ::kill(child, SIGKILL);
    return 1;
  }
  g_requestBytes = kHeader + BuildVolumePayload(vol::BareHeader, g_volume).size();
  g_replyBytes = kHeader + reply.Payload.size();
  if (!g_client.Call(PipeMessage_ClusterBlockInfos, 0, BlocksRequest(), reply) || reply.Result != 0) {
    std::fprintf(stderr, "code 12 was refused with %u\n", reply.Result);
    ::kill(child, SIGKILL);
    return 1;
  }
  g_bulkBytes = reply.Payload.size();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_client.Close();
  ::close(g_raw);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
