// The firewall and connection sharing component over the machine's sharing manager: the host's
// real interfaces as connections, sharing and firewall rules, port mappings and their removal
// rules, the line between accounts, and a host network left as it was.
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "Components/winlayer/InitComSecurity.h"
#include "Components/winlayer/NTFireWall.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/hnetcfg/HNetCfg.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

template <typename F>
win::HRESULT OleFailure(F&& f) {
  try {
    f();
  } catch (const EOleSysError& e) {
    return e.ErrorCode;
  }
  return win::S_OK;
}

// Links of every kind a computer may have; the host's own network is never changed for a test.
std::vector<win::hnetcfg::HostInterface> FixedLinks() {
  return {
      {"lo", "loopback", "unknown", 772, false, true},
      {"eth0", "e1000", "up", 1, false, true},
      {"eth1", "e1000", "up", 1, false, true},
      {"br0", "bridge", "up", 1, true, true},
      {"ppp0", "ppp", "up", 512, false, true},
  };
}

class NTFireWallTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    DoInitComSecurity();
  }
  void TearDown() override {
    win::hnetcfg::SetInterfaceSource(nullptr);
    MachineTest::TearDown();
  }
  static void UseFixedLinks() { win::hnetcfg::SetInterfaceSource(&FixedLinks); }
  static TNTNetConnection* ByName(TNTFirewall& f, const std::string& name) {
    for (int i = 0; i < f.Connections().Count(); ++i)
      if (f.Connections().GetItem(i)->Name() == name) return f.Connections().GetItem(i);
    return nullptr;
  }
};

// The names `ip -o link` lists ("2: eth0@if5: <...>" gives "eth0").
std::vector<std::string> IpLinkNames() {
  std::istringstream lines(zelvo::test::HostCommandOutput("ip -o link"));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(": ");
    if (first == std::string::npos) continue;
    const auto end = line.find(": ", first + 2);
    std::string name = line.substr(first + 2, end - first - 2);
    if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
    names.push_back(name);
  }
  return names;
}

TEST_F(NTFireWallTest, ConnectionsAreTheHostsInterfacesFirewalledAndUnshared) {
  TNTFirewall firewall;
  EXPECT_TRUE(firewall.ConnectionSharingInstalled());
  std::vector<std::string> names;
  std::set<std::string> guids;
  for (int i = 0; i < firewall.Connections().Count(); ++i) {
    TNTNetConnection* c = firewall.Connections().GetItem(i);
    names.push_back(c->Name());
    guids.insert(c->GuidId());
    EXPECT_TRUE(c->FirewallEnabled()) << c->Name();
    EXPECT_FALSE(c->SharingEnabled()) << c->Name();
    EXPECT_EQ(c->SharingConnectionType(), 0xFFFFFFFFu) << c->Name();
    EXPECT_TRUE(c->Characteristics() & win::NCCF_FIREWALLED) << c->Name();
    EXPECT_FALSE(c->DeviceName().empty()) << c->Name();
  }
  const std::vector<std::string> expected = IpLinkNames();
  ASSERT_FALSE(expected.empty()) << "ip -o link listed nothing";
  EXPECT_EQ(names, expected);
  EXPECT_EQ(guids.size(), names.size()) << "a GUID of its own each";
  // The same GUID for the same link, next time too.
  TNTFirewall again;
  EXPECT_EQ(again.Connections().GetItem(0)->GuidId(), firewall.Connections().GetItem(0)->GuidId());
}

TEST_F(NTFireWallTest, WithoutTheSharingClassNothingIsInstalledOrListed) {
  ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE,
                               "SOFTWARE\\Classes\\CLSID\\" + win::GuidToString(win::CLSID_NetSharingManager)),
            0);
  TNTFirewall firewall;
  EXPECT_FALSE(firewall.ConnectionSharingInstalled());
  EXPECT_EQ(firewall.Connections().Count(), 0);
  EXPECT_EQ(firewall.GetNetSharingManager(), nullptr);
  firewall.CheckSharedConnectionExists();
}

TEST_F(NTFireWallTest, SharingFollowsTheRulesOfMediaAndOnePublicShare) {
  UseFixedLinks();
  TNTFirewall firewall;
  TNTNetConnection* eth0 = ByName(firewall, "eth0");
  TNTNetConnection* eth1 = ByName(firewall, "eth1");
  ASSERT_TRUE(eth0 && eth1);
  EXPECT_EQ(eth0->MediaType(), win::NCM_LAN);

  eth0->SetSharingEnabled(true);
  EXPECT_TRUE(eth0->SharingEnabled());
  EXPECT_EQ(eth0->SharingConnectionType(), 0u) << "True shares publicly";

  ENTException twice = Raised([&] { eth1->SetSharingEnabled(true); });
  EXPECT_EQ(twice.Message(), "Public shared connection already exists: eth0");
  EXPECT_FALSE(eth1->SharingEnabled());
  eth1->SetSharingConnectionType(1);
  EXPECT_EQ(eth1->SharingConnectionType(), 1u) << "a private share is not checked";

  struct Row {
    const char* link;
    const char* message;
  } refused[] = {
      {"br0", "Connection with media type NCM_BRIDGE cannot be shared"},
      {"lo", "Connection with media type NCM_NONE cannot be shared"},
  };
  for (const Row& row : refused) {
    ENTException e = Raised([&] { ByName(firewall, row.link)->EnableSharing(1); });
    EXPECT_EQ(e.Message(), row.message) << row.link;
    EXPECT_EQ(e.ErrorCode, 0u);
  }
  EXPECT_EQ(ByName(firewall, "ppp0")->MediaType(), win::NCM_PHONE);

  eth0->SetSharingEnabled(false);
  EXPECT_EQ(eth0->SharingConnectionType(), 0xFFFFFFFFu);
  eth1->SetSharingConnectionType(0);
  EXPECT_EQ(eth1->SharingConnectionType(), 0u) << "with eth0 unshared eth1 may be the public one";
  firewall.Refresh();
  EXPECT_TRUE(ByName(firewall, "eth1")->Characteristics() & win::NCCF_SHARED);
}

TEST_F(NTFireWallTest, PortMappingsAreAddedCheckedAndListedOnlyBehindTheFirewall) {
  UseFixedLinks();
  TNTFirewall firewall;
  TNTNetConnection* eth0 = ByName(firewall, "eth0");
  TNTPortMapping* web = eth0->PortMappings().Add("Web", win::NAT_PROTOCOL_TCP, 8080);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->ExternalPort(), 8080);
  EXPECT_EQ(web->InternalPort(), 8080);
  EXPECT_EQ(web->TargetName(), win::machine::ComputerName());
  EXPECT_TRUE(web->Enabled());
  web->SetEnabled(false);
  EXPECT_FALSE(web->Enabled());

  // A port beyond 16 bits is refused before the call, not mapped as its low 16 bits.
  for (int port : {0, -1, 65536 + 8081, 70000}) {
    Raised([&] { eth0->PortMappings().Add("Wrapped", win::NAT_PROTOCOL_UDP, port); });
    EXPECT_EQ(eth0->PortMappings().Count(), 1) << port;
  }
  // The sharing configuration refuses an address that is not IPv4.
  EXPECT_EQ(OleFailure([&] {
              eth0->PortMappings().Add("Bad", win::NAT_PROTOCOL_TCP, 81, 81, 0, "10.0.0.1x", win::ICSTT_IPADDRESS);
            }),
            win::E_INVALIDARG);
  EXPECT_EQ(OleFailure([&] {
              eth0->PortMappings().Add("Other", 47, 82, 82, 0, "host", win::ICSTT_NAME);
            }),
            win::E_INVALIDARG);
  TNTPortMapping* byAddress =
      eth0->PortMappings().Add("Mail", win::NAT_PROTOCOL_TCP, 25, 2525, 0, "192.168.0.7", win::ICSTT_IPADDRESS);
  EXPECT_EQ(byAddress->TargetIPAddress(), "192.168.0.7");
  EXPECT_EQ(byAddress->InternalPort(), 2525);

  firewall.Refresh();
  eth0 = ByName(firewall, "eth0");
  EXPECT_EQ(eth0->PortMappings().Count(), 2) << "refreshing removed nothing";
  eth0->SetFirewallEnabled(false);
  eth0->Refresh();
  EXPECT_EQ(eth0->PortMappings().Count(), 0) << "a connection without firewall lists no mappings";
  eth0->SetFirewallEnabled(true);
  EXPECT_EQ(eth0->PortMappings().Count(), 2);
}

TEST_F(NTFireWallTest, MappingsAreRemovedByDeleteAndInADesignerOnly) {
  UseFixedLinks();
  {
    TNTFirewall firewall;
    TNTNetConnection* eth0 = ByName(firewall, "eth0");
    eth0->PortMappings().Add("A", win::NAT_PROTOCOL_TCP, 1001);
    eth0->PortMappings().Add("B", win::NAT_PROTOCOL_TCP, 1002);
    eth0->PortMappings().Add("C", win::NAT_PROTOCOL_TCP, 1003);
    delete eth0->PortMappings().GetItem(0);  // freed directly at run time: the mapping stays
    eth0->PortMappings().Delete(0);           // B goes
    firewall.SetDesigning(true);
    delete eth0->PortMappings().GetItem(0);  // C goes, in a designer
    eth0->Refresh();
    eth0->PortMappings().Add("D", win::NAT_PROTOCOL_TCP, 1004);
    firewall.ClearConnections();  // emptying removes nothing
    ByName(firewall, "eth0")->PortMappings();
  }  // nor does destroying, even in a designer
  TNTFirewall firewall;
  TNTPortMappingList& left = ByName(firewall, "eth0")->PortMappings();
  std::vector<std::string> names;
  for (int i = 0; i < left.Count(); ++i) names.push_back(left.GetItem(i)->Name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "D"}));
  left.GetItem(0)->Delete();
  EXPECT_EQ(left.Count(), 1);
}

TEST_F(NTFireWallTest, APromptedMappingTakesTheDialogsAnswer) {
  UseFixedLinks();
  PortMappingPrompt saved = PortMappingDialogPrompt();
  PortMappingAnswer answer;
  bool ok = true;
  PortMappingDialogPrompt() = [&](PortMappingAnswer& a) {
    a = answer;
    return ok;
  };
  TNTFirewall firewall;
  TNTPortMappingList& mappings = ByName(firewall, "eth0")->PortMappings();
  answer = {"Game", "192.168.0.5", "27015", "27016", true};
  TNTPortMapping* game = mappings.Add();
  EXPECT_EQ(game->Name(), "Game");
  EXPECT_EQ(game->IPProtocol(), win::NAT_PROTOCOL_UDP);
  EXPECT_EQ(game->ExternalPort(), 27015);
  EXPECT_EQ(game->InternalPort(), 27016);
  EXPECT_EQ(game->TargetIPAddress(), "192.168.0.5") << "an address goes as ICSTT_IPADDRESS";

  answer = {"Named", "server", "80", "80", false};
  EXPECT_EQ(mappings.Add()->TargetName(), "server");

  answer = {"Words", "server", "eighty", "80", false};
  EXPECT_THROW(mappings.Add(), EConvertError);
  answer = {"Huge", "server", "65617", "80", false};
  EXPECT_THROW(mappings.Add(), ENTException) << "65617 would have been port 81";
  answer = {"Almost", "10.0.0.1x", "90", "90", false};
  EXPECT_EQ(OleFailure([&] { mappings.Add(); }), win::E_INVALIDARG);

  ok = false;
  TNTPortMapping* cancelled = mappings.Add();
  EXPECT_EQ(cancelled->Mapping(), nullptr) << "Cancel leaves the item without mapping";
  firewall.Refresh();
  EXPECT_EQ(ByName(firewall, "eth0")->PortMappings().Count(), 2);
  PortMappingDialogPrompt() = saved;
}

// `ip addr` without the address lifetimes, which count down on their own.
std::string IpAddr() {
  static const std::regex lifetimes("(valid|preferred)_lft \\S+");
  return std::regex_replace(zelvo::test::HostCommandOutput("ip addr"), lifetimes, "$1_lft");
}

TEST_F(NTFireWallTest, ConnectionActionsChangeTheStoreAndNeverTheHost) {
  const std::string addrBefore = IpAddr();
  const std::string routeBefore = zelvo::test::HostCommandOutput("ip route");
  const std::string linkBefore = zelvo::test::HostCommandOutput("ip -o link");
  {
    TNTFirewall firewall;
    ASSERT_GT(firewall.Connections().Count(), 0);
    for (int i = 0; i < firewall.Connections().Count(); ++i) {
      TNTNetConnection* c = firewall.Connections().GetItem(i);
      const std::string name = c->Name();
      c->Disconnect();
      EXPECT_EQ(c->Status(), win::NCS_DISCONNECTED) << name;
      c->Connect();
      c->SetFirewallEnabled(false);
      c->SetFirewallEnabled(true);
      if (c->MediaType() >= win::NCM_DIRECT && c->MediaType() <= win::NCM_PPPOE) {
        c->EnableSharing(1);
        c->EnableSharing(-1);
      }
      c->PortMappings().Add("Probe", win::NAT_PROTOCOL_TCP, 40000 + i);
      c->PortMappings().Delete(0);
      c->Rename("Renamed " + name);
      c->Refresh();
      EXPECT_EQ(c->Name(), "Renamed " + name);
      EXPECT_EQ(OleFailure([&] { c->Delete(); }), win::E_NOTIMPL) << "a LAN connection cannot be removed";
    }
  }
  EXPECT_EQ(IpAddr(), addrBefore);
  EXPECT_EQ(zelvo::test::HostCommandOutput("ip route"), routeBefore);
  EXPECT_EQ(zelvo::test::HostCommandOutput("ip -o link"), linkBefore);
}

TEST_F(NTFireWallTest, AStandardUserChangesNothing) {
  UseFixedLinks();
  if (zelvo::test::ChildRole() == "user") {
    zelvo::test::DropToStandardUser();
    DoInitComSecurity();
    TNTFirewall firewall;
    TNTNetConnection* eth0 = ByName(firewall, "eth0");
    if (!eth0 || !eth0->FirewallEnabled()) std::_Exit(3);
    const win::HRESULT denied = static_cast<win::HRESULT>(0x80070005);
    int verdict = 0;
    if (OleFailure([&] { eth0->SetFirewallEnabled(false); }) != denied) verdict |= 4;
    if (OleFailure([&] { eth0->EnableSharing(1); }) != denied) verdict |= 8;
    if (OleFailure([&] { eth0->PortMappings().Add("Sneak", win::NAT_PROTOCOL_TCP, 2222); }) != denied) verdict |= 16;
    if (OleFailure([&] { eth0->Disconnect(); }) != denied) verdict |= 32;
    std::_Exit(verdict);
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  TNTFirewall firewall;
  TNTNetConnection* eth0 = ByName(firewall, "eth0");
  EXPECT_TRUE(eth0->FirewallEnabled());
  EXPECT_FALSE(eth0->SharingEnabled());
  EXPECT_EQ(eth0->PortMappings().Count(), 0);
  EXPECT_EQ(eth0->Status(), win::NCS_CONNECTED);
}

TEST(FirewallNamesTest, AddressesFlagsAndMediaByName) {
  struct Row {
    const char* text;
    bool component;  // isIPAddress: three dots before the first other character
    bool machine;    // the sharing configuration's own check
  } rows[] = {
      {"192.168.0.1", true, true}, {"10.0.0.1x", true, false}, {"host.example.com", false, false},
      {"1.2.3", false, false},     {"256.1.1.1", true, false}, {"1.2.3.4.", false, false},
      {"", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TNTPortMappingList::isIPAddress(row.text), row.component) << row.text;
    EXPECT_EQ(win::hnetcfg::IsIPv4Address(row.text), row.machine) << row.text;
  }
  EXPECT_EQ(ConnectionCharacteristicsToString(0), "NCCF_NONE");
  EXPECT_EQ(ConnectionCharacteristicsToString(32), "NCCF_INCOMING_ONLY");
  EXPECT_EQ(ConnectionCharacteristicsToString(2048), "NCCF_DEFAULT");
  EXPECT_EQ(ConnectionCharacteristicsToString(3), "3");
  EXPECT_EQ(MediaTypeToString(7), "NCM_BRIDGE");
  EXPECT_EQ(MediaTypeToString(12), "12");
  EXPECT_EQ(win::hnetcfg::StatusFromOperState("up", true), win::NCS_CONNECTED);
  EXPECT_EQ(win::hnetcfg::StatusFromOperState("unknown", true), win::NCS_CONNECTED) << "loopback";
  EXPECT_EQ(win::hnetcfg::StatusFromOperState("down", false), win::NCS_HARDWARE_DISABLED);
  EXPECT_EQ(win::hnetcfg::StatusFromOperState("dormant", true), win::NCS_MEDIA_DISCONNECTED);
}

}  // namespace
