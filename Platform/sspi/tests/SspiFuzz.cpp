// Fuzz entries for what the machine's SSPI reads from the other side: the handshake tokens
// (each message's reader) and sealed frames. Built as two libFuzzer targets, one for each;
// SspiFuzzTest replays a corpus and mutations through the combined entry in every test run,
// where the first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Platform/sspi/Scram.h"
#include "Platform/sspi/Sspi.h"
#include "Platform/sspi/tests/SspiSupport.h"
#include "tools/testsupport/VerifierDouble.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A token that reads must write back to the same bytes: the reader takes nothing it would not
// itself produce.
template <typename Message>
void RoundTrip(std::span<const win::BYTE> bytes) {
  Message m;
  if (!win::sspi::Decode(bytes, &m)) return;
  auto again = win::sspi::Encode(m);
  Check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
}

void FuzzToken(std::span<const win::BYTE> bytes) {
  RoundTrip<win::sspi::ClientFirst>(bytes);
  RoundTrip<win::sspi::ServerFirst>(bytes);
  RoundTrip<win::sspi::ClientFinal>(bytes);
  RoundTrip<win::sspi::ServerFinal>(bytes);
  // The server's first step over the bytes: refused or answered, never more.
  static auto store = [] {
    auto s = zelvo::test::VerifierDouble::Install();
    s->AddUser("user", "pencil");
    return s;
  }();
  win::sspi::test::Peer server("NTLM");
  std::vector<win::BYTE> out;
  win::SECURITY_STATUS st = server.Step(bytes, &out);
  Check(st == win::SEC_I_CONTINUE_NEEDED || st == win::SEC_E_INVALID_TOKEN);
}

// A frame that opens on a context must be one its peer sealed; random bytes never are.
void FuzzFrame(std::span<const win::BYTE> bytes) {
  struct Pair {
    std::shared_ptr<zelvo::test::VerifierDouble> store = zelvo::test::VerifierDouble::Install();
    std::unique_ptr<win::sspi::test::Peer> client, server;
    Pair() {
      store->AddUser("user", "pencil");
      client = std::make_unique<win::sspi::test::Peer>("NTLM", "user", "pencil");
      server = std::make_unique<win::sspi::test::Peer>("NTLM");
      Check(win::sspi::test::Handshake(*client, *server).client == win::SEC_E_OK);
    }
  };
  static Pair pair;
  std::vector<win::BYTE> frame(bytes.begin(), bytes.end());
  win::SECURITY_STATUS st = win::sspi::test::Open(pair.server->ctx, frame);
  Check(st == win::SEC_E_MESSAGE_ALTERED || st == win::SEC_E_OUT_OF_SEQUENCE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const win::BYTE> bytes(data, size);
#if defined(ZELVO_SSPI_FUZZ_TOKENS)
  FuzzToken(bytes);
#elif defined(ZELVO_SSPI_FUZZ_FRAMES)
  FuzzFrame(bytes);
#else
  if (bytes.empty()) return 0;
  if (bytes[0] & 1) FuzzFrame(bytes.subspan(1));
  else FuzzToken(bytes.subspan(1));
#endif
  return 0;
}
