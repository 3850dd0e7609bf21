#pragma once
// Shared logic: how many connections each peer account may hold at one endpoint of the machine
// (a service's monitor, the event-log writer, a named-pipe server, a window). Every endpoint
// that other accounts reach admits its connections through one of these, so no account can fill
// an endpoint for another: a peer account holds at most `perAccount` connections that have not
// yet been served (idle, unauthenticated or waiting), each closed once idle past `idle`, and an
// account at its limit is refused alone. Root and the machine's administrators are always
// served and never counted. When the host runs out of descriptors (EMFILE, ENFILE) at accept,
// the oldest idle stranger makes room, or the endpoint stops listening for a moment: it never
// spins on a listening socket it cannot accept from.
//
// Not thread-safe: each endpoint keeps its admission under its own lock, on its own loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace win {

// Root and the members of the machine's administrators (the host's sudo group).
bool IsAlwaysServedPeer(unsigned uid);

// The account at the other end of a connected AF_UNIX socket (SO_PEERCRED), nullopt when the
// host does not say.
std::optional<unsigned> SocketPeerUid(int fd);

// Readies a connection turned away, after its answer was written, for its close: the peer can
// send nothing more, and what it had sent is dropped. A request left unread would turn the close
// into a reset, and the peer would read that instead of the answer.
void ShutAfterAnswer(int fd);

class PeerAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t perAccount = 4;
    std::chrono::milliseconds idle{5000};
    // How long the listening socket rests after the host had no descriptor to give.
    std::chrono::milliseconds rest{200};
  };
  enum class Verdict { Served, Admitted, Busy };

  explicit PeerAdmission(Limits limits, std::function<bool(unsigned)> alwaysServed = IsAlwaysServedPeer);

  // A new connection `key` (a descriptor, a connection id) of account `uid`: Served (an account
  // that is always served, not counted), Admitted (counted against `uid` until Drop or Served),
  // or Busy (the account holds its limit; the caller answers "busy" and closes it).
  Verdict Admit(std::uint64_t key, unsigned uid, Clock::time_point now);
  // The connection spoke: its idle time starts again.
  void Active(std::uint64_t key, Clock::time_point now);
  // The connection is busy with a request that has a deadline of its own: it still counts
  // against its account but does not expire as idle.
  void Waiting(std::uint64_t key);
  // The connection has been served (authenticated, answered) or closed: it no longer counts.
  void Drop(std::uint64_t key);
  bool Counted(std::uint64_t key) const { return entries_.count(key) != 0; }
  // Connections idle past the limit; the caller closes them (and drops them).
  std::vector<std::uint64_t> Expired(Clock::time_point now) const;
  // When the next connection expires or the rest ends; nullopt when nothing is due.
  std::optional<Clock::time_point> NextTimeout(Clock::time_point now) const;
  // Accept failed with `error` (an errno): for EMFILE and ENFILE, the oldest idle stranger to
  // close now, or none, and then the listener rests (ListenerResting) for a moment.
  std::optional<std::uint64_t> OnAcceptFailed(int error, Clock::time_point now);
  bool ListenerResting(Clock::time_point now) const { return now < restUntil_; }
  std::size_t HeldBy(unsigned uid) const;

 private:
  struct Entry {
    unsigned uid = 0;
    Clock::time_point since;
    bool waiting = false;
  };
  Limits limits_;
  std::function<bool(unsigned)> alwaysServed_;
  std::map<std::uint64_t, Entry> entries_;
  std::map<unsigned, std::size_t> held_;
  // Who is always served, looked up once a while per account rather than at every connection.
  struct Known {
    bool served = false;
    Clock::time_point at;
  };
  std::map<unsigned, Known> known_;
  Clock::time_point restUntil_{};
};

}  // namespace win
