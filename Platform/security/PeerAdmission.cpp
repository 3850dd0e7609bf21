// Shared logic: per-account admission of the connections an endpoint serves.
#include "Platform/security/PeerAdmission.h"

#include <cerrno>

#include <sys/socket.h>

#include "Platform/security/SecurityInternal.h"

namespace win {

namespace {
// A change to the administrators' group reaches a running endpoint within this time.
constexpr std::chrono::seconds kKnownFor{30};
}  // namespace

bool IsAlwaysServedPeer(unsigned uid) { return uid == 0 || security_detail::HostUserInSudoGroup(uid); }

void ShutAfterAnswer(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  char drop[512];
  while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
  }
}

std::optional<unsigned> SocketPeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return unsigned(cred.uid);
}

PeerAdmission::PeerAdmission(Limits limits, std::function<bool(unsigned)> alwaysServed)
    : limits_(limits), alwaysServed_(std::move(alwaysServed)) {}

PeerAdmission::Verdict PeerAdmission::Admit(std::uint64_t key, unsigned uid, Clock::time_point now) {
  Known& k = known_[uid];
  if (k.at == Clock::time_point{} || now - k.at >= kKnownFor) k = Known{alwaysServed_ && alwaysServed_(uid), now};
  if (k.served) return Verdict::Served;
  std::size_t& held = held_[uid];
  if (held >= limits_.perAccount) return Verdict::Busy;
  Drop(key);  // a reused descriptor number is a new connection
  ++held;
  entries_[key] = Entry{uid, now, false};
  return Verdict::Admitted;
}

void PeerAdmission::Active(std::uint64_t key, Clock::time_point now) {
  if (auto e = entries_.find(key); e != entries_.end()) {
    e->second.since = now;
    e->second.waiting = false;
  }
}

void PeerAdmission::Waiting(std::uint64_t key) {
  if (auto e = entries_.find(key); e != entries_.end()) e->second.waiting = true;
}

void PeerAdmission::Drop(std::uint64_t key) {
  auto e = entries_.find(key);
  if (e == entries_.end()) return;
  auto h = held_.find(e->second.uid);
  if (h != held_.end() && --h->second == 0) held_.erase(h);
  entries_.erase(e);
}

std::vector<std::uint64_t> PeerAdmission::Expired(Clock::time_point now) const {
  std::vector<std::uint64_t> late;
  for (auto const& [key, e] : entries_)
    if (!e.waiting && now - e.since >= limits_.idle) late.push_back(key);
  return late;
}

std::optional<PeerAdmission::Clock::time_point> PeerAdmission::NextTimeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  for (auto const& [key, e] : entries_)
    if (!e.waiting && (!next || e.since + limits_.idle < *next)) next = e.since + limits_.idle;
  if (restUntil_ > now && (!next || restUntil_ < *next)) next = restUntil_;
  return next;
}

std::optional<std::uint64_t> PeerAdmission::OnAcceptFailed(int error, Clock::time_point now) {
  if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return std::nullopt;
  std::optional<std::uint64_t> oldest;
  Clock::time_point since{};
  for (auto const& [key, e] : entries_)
    if (!e.waiting && (!oldest || e.since < since)) {
      oldest = key;
      since = e.since;
    }
  if (!oldest) restUntil_ = now + limits_.rest;
  return oldest;
}

std::size_t PeerAdmission::HeldBy(unsigned uid) const {
  auto h = held_.find(uid);
  return h == held_.end() ? 0 : h->second;
}

}  // namespace win
