// The network browser component on the machine's neighbourhood, and against made-up networks
// that show how it pages and how deep it walks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Components/winlayer/NTNetBrowser.h"
#include "Components/winlayer/NTServiceMan.h"
#include "Components/winlayer/NetAdapter.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/mpr/Mpr.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/Accounts.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

using win::DWORD;
using win::NETRESOURCE;

// Calls counted on their way to the machine, or answered by a made-up network.
struct Net {
  static inline int opens = 0, performance = 0;
  static inline std::vector<DWORD> sizesGiven;  // the buffer sizes the component handed over
  // A made-up network: every container holds one more container below it, endlessly.
  static inline bool endless = false;
  // A made-up listing: these records, paged by the sizes a 32-bit program's records take.
  static inline std::vector<NETRESOURCE> made;
  static inline std::size_t next = 0;

  static DWORD Size(const NETRESOURCE& r) {
    auto text = [](const std::string& s) { return s.empty() ? 0u : static_cast<DWORD>(s.size() + 1); };
    return 32 + text(r.lpLocalName) + text(r.lpRemoteName) + text(r.lpComment) + text(r.lpProvider);
  }
  static DWORD Open(DWORD scope, DWORD type, DWORD usage, const NETRESOURCE* container, win::HANDLE* handle) {
    ++opens;
    if (!endless && made.empty()) return win::WNetOpenEnum(scope, type, usage, container, handle);
    next = 0;
    if (endless) {
      NETRESOURCE child;
      child.dwDisplayType = win::RESOURCEDISPLAYTYPE_GENERIC;
      child.dwUsage = win::RESOURCEUSAGE_CONTAINER;
      child.lpRemoteName = (container ? container->lpRemoteName : std::string("root")) + "\\x";
      made = {child};
    }
    *handle = reinterpret_cast<win::HANDLE>(0x4440);
    return win::NO_ERROR;
  }
  static DWORD Enum(win::HANDLE handle, DWORD* count, std::vector<NETRESOURCE>* page, DWORD* bytes) {
    if (handle != reinterpret_cast<win::HANDLE>(0x4440)) return win::WNetEnumResource(handle, count, page, bytes);
    sizesGiven.push_back(*bytes);
    page->clear();
    if (next >= made.size()) return win::ERROR_NO_MORE_ITEMS;
    DWORD used = 0;
    while (next < made.size() && used + Size(made[next]) <= *bytes) used += Size(made[next]), page->push_back(made[next++]);
    if (page->empty()) {
      *bytes = Size(made[next]);
      return win::ERROR_MORE_DATA;
    }
    *count = static_cast<DWORD>(page->size());
    return win::NO_ERROR;
  }
  static DWORD Close(win::HANDLE handle) {
    if (handle == reinterpret_cast<win::HANDLE>(0x4440)) return win::NO_ERROR;
    return win::WNetCloseEnum(handle);
  }
  static DWORD Performance(const NETRESOURCE& r, win::NETCONNECTINFOSTRUCT* info) {
    ++performance;
    return win::MultinetGetConnectionPerformance(r, info);
  }
};

std::string Me() {
  std::string name;
  win::GetComputerName(&name);
  return name;
}

class NTNetBrowserTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    Net::opens = Net::performance = 0;
    Net::sizesGiven.clear();
    Net::endless = false;
    Net::made.clear();
    modules::SetExportOverride("mpr.dll", "WNetOpenEnumA", modules::ToProc(&Net::Open));
    modules::SetExportOverride("mpr.dll", "WNetEnumResourceA", modules::ToProc(&Net::Enum));
    modules::SetExportOverride("mpr.dll", "WNetCloseEnum", modules::ToProc(&Net::Close));
    modules::SetExportOverride("mpr.dll", "MultinetGetConnectionPerformanceA", modules::ToProc(&Net::Performance));
    package_ = std::make_unique<PackageScope>();
  }
  void TearDown() override {
    package_.reset();
    modules::ClearExportOverrides();
    win::WNetClearSessionForTest();
    MachineTest::TearDown();
  }
  static std::vector<std::string> Names(TNetResourceList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.GetItems(i)->RemoteName());
    return out;
  }
  static void Share(const std::string& server, const std::string& name, const std::string& path) {
    win::SHARE_INFO_2 info;
    info.shi2_netname = name;
    info.shi2_path = path;
    ASSERT_EQ(win::NetShareAdd(server, 2, reinterpret_cast<const win::BYTE*>(&info), nullptr), 0u);
  }
  std::unique_ptr<PackageScope> package_;
};

TEST_F(NTNetBrowserTest, ConstantsAndTheirNames) {
  EXPECT_EQ(StringToNetworkStatus("no_error"), 0u);
  EXPECT_EQ(StringToNetworkStatus("ERROR_NO_NETWORK"), 1222u);
  EXPECT_EQ(StringToNetworkType("65536"), 0x10000u);
  EXPECT_EQ(StringToNetworkType("wnnc_net_lanman"), win::WNNC_NET_LANMAN);
  EXPECT_EQ(NetworkTypeToString(0x28u << 16), std::to_string(0x28u << 16)) << "no name for 0x28";
  EXPECT_EQ(NetworkTypeToString(0x30u << 16), "WNNC_NET_OBJECT_DIRE");
  EXPECT_EQ(NetworkTypeToString(0x34u << 16), "WNNC_NET_IBMAL");
  EXPECT_EQ(ResourceDisplayTypeToString(11), "RESOURCEDISPLAYTYPE_NDSCONTAINER");
  EXPECT_EQ(StringToResourceScope("resource_context"), 5u);
  EXPECT_EQ(ResourceUsageToString(16), "RESOURCEUSAGE_ATTACHED");
  EXPECT_EQ(ResourceTypeToString(3), "3");
  EXPECT_EQ(ResourcePerformanceFlagsToString(8), "WNCON_DYNAMIC");
  EXPECT_THROW(StringToResourceDisplayType("RESOURCEDISPLAYTYPE_NOTHING"), EConvertError);
  TNameValueList scopes;
  GetResourceScopes(scopes);
  ASSERT_EQ(scopes.size(), 4u);
  EXPECT_EQ(scopes[3], (std::pair<std::string, DWORD>{"RESOURCE_CONTEXT", 5}));
}

TEST_F(NTNetBrowserTest, SubResourcesAreListedOnceUntilWhatIsBrowsedChanges) {
  TNTNetBrowser browser;
  EXPECT_EQ(Names(browser.SubResources()), std::vector<std::string>{win::kWindowsNetworkProvider});
  browser.SubResources();
  EXPECT_EQ(Net::opens, 1);
  browser.WhatToBrowse().SetScope(win::RESOURCE_REMEMBERED);
  EXPECT_TRUE(browser.SubResources().Count() == 0);
  EXPECT_EQ(Net::opens, 2);

  // Connected resources are listed whatever the current resource holds.
  NETRESOURCE share;
  share.dwType = win::RESOURCETYPE_DISK;
  share.lpRemoteName = "\\\\localhost\\C$";
  ASSERT_EQ(win::WNetAddConnection2(share, "", "", 0), win::NO_ERROR);
  browser.CurrentResource().SetRemoteName("\\\\NOWHERE");
  browser.WhatToBrowse().SetScope(win::RESOURCE_CONNECTED);
  EXPECT_EQ(Names(browser.SubResources()), std::vector<std::string>{"\\\\localhost\\C$"});
}

// The whole neighbourhood with a second computer and a domain: domains, servers, a computer's
// shares, resources by name and their parents.
TEST_F(NTNetBrowserTest, ASecondMachinesSharesAndTheWalks) {
  MakeSecondMachine("SERVER2");
  MakeSecondMachine("DC1", "CONTOSO");
  Share("SERVER2", "Public", "C:\\Users");
  TNTNetBrowser browser;
  std::vector<std::string> domains, servers, inDomain;
  browser.ListDomains(domains);
  EXPECT_EQ(domains, (std::vector<std::string>{"WORKGROUP", "CONTOSO"}));
  browser.ListServers(servers);
  EXPECT_EQ(servers, (std::vector<std::string>{"\\\\" + Me(), "\\\\SERVER2", "\\\\DC1"}));
  browser.ListServersInDomain(inDomain, "contoso");
  EXPECT_EQ(inDomain, std::vector<std::string>{"\\\\DC1"});
  EXPECT_EQ(Raised([&] { browser.ListServersInDomain(inDomain, "FABRIKAM"); }).ErrorCode, win::ERROR_BAD_NET_NAME);

  browser.CurrentResource().SetRemoteName("\\\\SERVER2");
  browser.CurrentResource().SetDisplayType(win::RESOURCEDISPLAYTYPE_SERVER);
  EXPECT_EQ(Names(browser.SubResources()), std::vector<std::string>{"\\\\SERVER2\\Public"});
  TNTNetResource* pub = browser.SubResources().GetItems(0);
  EXPECT_EQ(pub->DisplayType(), win::RESOURCEDISPLAYTYPE_SHARE);
  EXPECT_EQ(pub->Performance().Speed(), 1000000u) << "a share is measured";

  auto found = browser.FindNetworkResource("\\\\SERVER2\\Public");
  EXPECT_EQ(found->RemoteName(), "\\\\SERVER2\\Public");
  EXPECT_EQ(found->Browser(), &browser);
  EXPECT_EQ(browser.GetParentResource().RemoteName(), "WORKGROUP");
  EXPECT_EQ(Raised([&] { browser.FindNetworkResource("\\\\NOWHERE\\x"); }).ErrorCode, win::ERROR_BAD_NETPATH);

  std::vector<std::string> providers;
  browser.GetProviderNames(providers);
  EXPECT_EQ(providers, std::vector<std::string>{win::kWindowsNetworkProvider});
  browser.SetProviderName(win::kWindowsNetworkProvider);
  EXPECT_EQ(browser.ProviderInfo().NetType(), win::WNNC_NET_LANMAN);
  EXPECT_EQ(Raised([&] { browser.GetProviderInfo("Other Network"); }).ErrorCode, win::ERROR_BAD_PROVIDER);
}

TEST_F(NTNetBrowserTest, ConnectingAndDisconnectingAResource) {
  MakeSecondMachine("SERVER2");
  Share("SERVER2", "Public", "C:\\Users");
  TNTNetBrowser browser;
  auto pub = browser.FindNetworkResource("\\\\SERVER2\\Public");
  pub->ConnectEx("Q:", "", "", false);
  std::string remote;
  ASSERT_EQ(win::WNetGetConnection("Q:", &remote), win::NO_ERROR);
  EXPECT_EQ(remote, "\\\\SERVER2\\Public");
  // With both names set, the local one is cancelled.
  pub->SetLocalName("Q:");
  pub->DisconnectEx(true, false);
  EXPECT_EQ(win::WNetGetConnection("Q:", &remote), win::ERROR_NOT_CONNECTED);
  EXPECT_EQ(Raised([&] { pub->Disconnect(); }).ErrorCode, win::ERROR_NOT_CONNECTED);

  // A container cannot be connected to: its performance reads zeros without asking.
  auto group = browser.FindNetworkResource("WORKGROUP");
  EXPECT_EQ(group->Performance().Speed(), 0u);
  EXPECT_EQ(group->Performance().Flags(), 0u);
  EXPECT_EQ(Net::performance, 0);
}

// A record larger than the whole starting buffer: the buffer grows to the size asked for, and
// every size handed over is one the component has.
TEST_F(NTNetBrowserTest, ARecordLargerThanTheBufferGrowsIt) {
  NETRESOURCE small, large;
  small.lpRemoteName = "\\\\A";
  large.lpRemoteName = "\\\\B";
  large.lpComment = std::string(20000, 'c');
  Net::made = {small, large, small};
  TNTNetBrowser browser;
  EXPECT_EQ(Names(browser.SubResources()), (std::vector<std::string>{"\\\\A", "\\\\B", "\\\\A"}));
  ASSERT_GE(Net::sizesGiven.size(), 3u);
  EXPECT_EQ(Net::sizesGiven[0], TNTNetBrowser::kEnumBufferSize);
  EXPECT_EQ(Net::sizesGiven[2], Net::Size(large)) << "grown to the size asked";
}

// A network that nests containers without end: the walk stops at its depth bound.
TEST_F(NTNetBrowserTest, AWalkOverAnEndlesslyDeepNetworkEnds) {
  Net::endless = true;
  TNTNetBrowser browser;
  std::vector<std::string> servers;
  browser.ListServers(servers);
  EXPECT_TRUE(servers.empty());
  EXPECT_EQ(Net::opens, TNTNetBrowser::kMaxWalkDepth + 1);
}

}  // namespace
