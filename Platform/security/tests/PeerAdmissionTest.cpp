// The per-account admission every endpoint shares: counted strangers, the accounts always served,
// idle expiry, and making room when the host has no descriptor left.
#include <cerrno>

#include <gtest/gtest.h>

#include "Platform/security/PeerAdmission.h"

namespace {

using win::PeerAdmission;
using Verdict = PeerAdmission::Verdict;
using namespace std::chrono_literals;

constexpr unsigned kStranger = 1000, kOther = 1001;

PeerAdmission Make() {
  return PeerAdmission(PeerAdmission::Limits{2, 100ms, 50ms}, [](unsigned uid) { return uid == 0; });
}

TEST(PeerAdmissionTest, AnAccountAtItsLimitIsBusyAloneAndRootIsAlwaysServed) {
  PeerAdmission a = Make();
  auto const t = PeerAdmission::Clock::now();
  EXPECT_EQ(a.Admit(1, kStranger, t), Verdict::Admitted);
  EXPECT_EQ(a.Admit(2, kStranger, t), Verdict::Admitted);
  EXPECT_EQ(a.Admit(3, kStranger, t), Verdict::Busy);
  EXPECT_EQ(a.Admit(4, kOther, t), Verdict::Admitted);
  for (std::uint64_t key = 10; key < 20; ++key) EXPECT_EQ(a.Admit(key, 0, t), Verdict::Served) << key;
  EXPECT_EQ(a.HeldBy(kStranger), 2u);
  EXPECT_EQ(a.HeldBy(0), 0u);
  // A connection served (or closed) frees its place.
  a.Drop(1);
  EXPECT_EQ(a.Admit(5, kStranger, t), Verdict::Admitted);
  EXPECT_EQ(a.Admit(6, kStranger, t), Verdict::Busy);
}

TEST(PeerAdmissionTest, IdleConnectionsExpireButWaitingOnesDoNot) {
  PeerAdmission a = Make();
  auto const t = PeerAdmission::Clock::now();
  a.Admit(1, kStranger, t);
  a.Admit(2, kStranger, t);
  a.Admit(3, kOther, t);
  a.Waiting(2);
  a.Active(3, t + 80ms);
  EXPECT_EQ(a.NextTimeout(t), t + 100ms);
  EXPECT_EQ(a.Expired(t + 99ms), std::vector<std::uint64_t>{});
  EXPECT_EQ(a.Expired(t + 100ms), std::vector<std::uint64_t>{1});
  EXPECT_EQ(a.Expired(t + 180ms), (std::vector<std::uint64_t>{1, 3}));
  a.Drop(1);
  a.Drop(3);
  EXPECT_EQ(a.NextTimeout(t), std::nullopt);
  EXPECT_EQ(a.HeldBy(kStranger), 1u);  // the waiting one still counts
}

TEST(PeerAdmissionTest, OutOfDescriptorsTheOldestIdleStrangerMakesRoomElseTheListenerRests) {
  PeerAdmission a = Make();
  auto const t = PeerAdmission::Clock::now();
  a.Admit(7, kStranger, t);
  a.Admit(8, kOther, t + 10ms);
  EXPECT_EQ(a.OnAcceptFailed(EAGAIN, t), std::nullopt);  // nothing to do with descriptors
  EXPECT_FALSE(a.ListenerResting(t));
  EXPECT_EQ(a.OnAcceptFailed(EMFILE, t + 20ms), std::optional<std::uint64_t>(7));
  a.Drop(7);
  a.Drop(8);
  EXPECT_EQ(a.OnAcceptFailed(ENFILE, t + 20ms), std::nullopt);
  EXPECT_TRUE(a.ListenerResting(t + 30ms));
  EXPECT_EQ(a.NextTimeout(t + 30ms), t + 70ms);
  EXPECT_FALSE(a.ListenerResting(t + 70ms));
  EXPECT_EQ(a.NextTimeout(t + 70ms), std::nullopt);
}

}  // namespace
