// Parsers of the manager's own bytes: none may crash or read out of bounds on damaged input.
#include <random>

#include <gtest/gtest.h>

#include "Platform/services/ServiceChannel.h"
#include "Platform/services/ServiceDatabase.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/services/ServiceSecurity.h"
#include "Platform/services/ServiceStatusStore.h"

using namespace win;

namespace {

template <typename Fn>
void Mutate(std::vector<BYTE> bytes, Fn parse) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<BYTE> m = bytes;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !m.empty(); ++e) {
      switch (rng() % 3) {
        case 0: m[rng() % m.size()] = BYTE(rng()); break;
        case 1: m.resize(rng() % (m.size() + 1)); break;
        case 2: m.insert(m.begin() + long(rng() % (m.size() + 1)), BYTE(rng())); break;
      }
    }
    parse(m);
  }
}

TEST(ServiceParsersTest, DamagedInputIsRefusedNotTrusted) {
  std::vector<BYTE> bin;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(
      "O:SYG:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(D;;WP;;;IU)(A;;0x1ff;;;S-1-5-21-1-2-3-1001)", SDDL_REVISION_1, &bin));
  SecurityDescriptor back;
  ASSERT_TRUE(MakeAbsoluteSD(bin, &back));
  ASSERT_EQ(back.Dacl->Aces.size(), 3u);
  EXPECT_EQ(back.Dacl->Aces[1].AceType, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(SidToString(back.Dacl->Aces[2].Trustee), "S-1-5-21-1-2-3-1001");
  // A damaged stored descriptor is never used: the service falls back to the default one.
  Mutate(bin, [](const std::vector<BYTE>& m) {
    svcdb::ServiceConfig c;
    c.security = m;
    std::vector<BYTE> used = svcsec::ServiceDescriptor(c);
    EXPECT_TRUE(IsValidSecurityDescriptor(used));
  });

  svcdb::FailureActions fa{600, {{SC_ACTION_RESTART, 100}, {SC_ACTION_REBOOT, 200}}};
  std::vector<BYTE> faBytes = svcdb::EncodeFailureActions(fa);
  ASSERT_EQ(svcdb::DecodeFailureActions(faBytes)->actions.size(), 2u);
  faBytes[12] = 0xFF;  // a count larger than the data
  EXPECT_FALSE(svcdb::DecodeFailureActions(faBytes));
  Mutate(faBytes, [](const std::vector<BYTE>& m) { svcdb::DecodeFailureActions(m); });

  std::vector<BYTE> msg = svcipc::Encode(svcipc::Message{svcipc::kControl, {1, 2}, "volume"});
  ASSERT_EQ(svcipc::Decode(msg.data(), msg.size())->text, "volume");
  Mutate(msg, [](const std::vector<BYTE>& m) { svcipc::Decode(m.data(), m.size()); });

  svcstate::Snapshot s;
  s.records["Some Service"].state = SERVICE_RUNNING;
  s.lockOwner = "NT AUTHORITY\\SYSTEM";
  std::string text = svcstate::Format(s);
  auto parsed = svcstate::Parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->records.at("some service").state, SERVICE_RUNNING);
  EXPECT_FALSE(svcstate::Parse(text + "svc 41 9 0 0 0 0 0 0 0 0 0 0 0 - 0 0 0\n"));  // state 9
  Mutate(std::vector<BYTE>(text.begin(), text.end()), [](const std::vector<BYTE>& m) {
    svcstate::Parse(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
  });

  for (const char* bad : {"D:(A;;CC;;;XX)", "D:(A;;ZZ;;;SY)", "D:(A;;CC;;SY)", "Q:SY", "D:(A;;CC;;;SY"}) {
    std::vector<BYTE> sd;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptor(bad, SDDL_REVISION_1, &sd)) << bad;
  }
}

TEST(ServiceParsersTest, CommandLinesSplitAsWindowsSplitsThem) {
  struct Row {
    const char* line;
    std::vector<std::string> args;
  } rows[] = {
      {"\"C:\\Program Files\\a.exe\" -k netsvcs", {"C:\\Program Files\\a.exe", "-k", "netsvcs"}},
      {"C:\\a.exe \"two words\" x\\\\\"y\"", {"C:\\a.exe", "two words", "x\\y"}},
      {"a.exe b\\\\c \"d\\\"e\" \"\"", {"a.exe", "b\\\\c", "d\"e", ""}},
      {"a.exe trailing\\\\ ", {"a.exe", "trailing\\\\"}},
  };
  for (const Row& r : rows) EXPECT_EQ(svcdb::SplitCommandLine(r.line), r.args) << r.line;
}

}  // namespace
