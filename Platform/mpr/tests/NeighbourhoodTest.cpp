// The network neighbourhood: the provider, its workgroups and domains, their computers and
// those computers' shares, walked, paged and asked about as Windows answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/mpr/Mpr.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/Accounts.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

std::string Me() {
  std::string name;
  GetComputerName(&name);
  return name;
}

class NeighbourhoodTest : public zelvo::test::MachineTest {
 protected:
  void TearDown() override {
    WNetClearSessionForTest();
    MachineTest::TearDown();
  }
  static NET_API_STATUS Share(const std::string& server, const std::string& name, const std::string& path,
                              const std::string& remark = "") {
    SHARE_INFO_2 info;
    info.shi2_netname = name;
    info.shi2_path = path;
    info.shi2_remark = remark;
    return NetShareAdd(server, 2, reinterpret_cast<const BYTE*>(&info), nullptr);
  }
  // The remote names of a container's children (none: the root), read in pages of `size` bytes.
  static std::vector<std::string> Children(const std::string& container, DWORD usage = 0,
                                           DWORD type = RESOURCETYPE_ANY) {
    NETRESOURCE r;
    r.lpRemoteName = container;
    HANDLE h = nullptr;
    std::vector<std::string> names;
    DWORD status = WNetOpenEnum(RESOURCE_GLOBALNET, type, usage, container.empty() ? nullptr : &r, &h);
    EXPECT_EQ(status, NO_ERROR) << container;
    if (status) return names;
    for (int guard = 0; guard < 100; ++guard) {
      DWORD count = 0xFFFFFFFF, bytes = 16384;
      std::vector<NETRESOURCE> page;
      if (WNetEnumResource(h, &count, &page, &bytes) != NO_ERROR) break;
      for (const NETRESOURCE& x : page) names.push_back(x.lpRemoteName);
    }
    WNetCloseEnum(h);
    return names;
  }
};

TEST_F(NeighbourhoodTest, AWalkFromTheRootReachesEveryComputersShares) {
  ASSERT_TRUE(CreateDirectory("C:\\Data"));
  ASSERT_EQ(Share("", "Data", "C:\\Data", "team files"), NERR_Success);
  // Alone: the provider, its workgroup, this computer and its share (not the administrative ones).
  EXPECT_EQ(Children(""), std::vector<std::string>{kWindowsNetworkProvider});
  EXPECT_EQ(Children(kWindowsNetworkProvider), std::vector<std::string>{"WORKGROUP"});
  EXPECT_EQ(Children("WORKGROUP"), std::vector<std::string>{"\\\\" + Me()});
  EXPECT_EQ(Children("\\\\" + Me()), std::vector<std::string>{"\\\\" + Me() + "\\Data"});

  // With a second computer in the workgroup and a domain's controller.
  MakeSecondMachine("SERVER2");
  MakeSecondMachine("DC1", "CONTOSO");
  ASSERT_EQ(Share("SERVER2", "Public", "C:\\Users", "for everyone"), NERR_Success);
  EXPECT_EQ(Children(kWindowsNetworkProvider), (std::vector<std::string>{"WORKGROUP", "CONTOSO"}));
  EXPECT_EQ(Children("workgroup"), (std::vector<std::string>{"\\\\" + Me(), "\\\\SERVER2"}));
  EXPECT_EQ(Children("CONTOSO"), std::vector<std::string>{"\\\\DC1"});
  EXPECT_EQ(Children("\\\\SERVER2"), std::vector<std::string>{"\\\\SERVER2\\Public"});
  EXPECT_TRUE(Children("\\\\DC1").empty()) << "only administrative shares there";

  // Usage and type narrow the listing.
  EXPECT_TRUE(Children("\\\\SERVER2", RESOURCEUSAGE_CONTAINER).empty());
  EXPECT_TRUE(Children("\\\\SERVER2", 0, RESOURCETYPE_PRINT).empty());
  EXPECT_TRUE(Children("WORKGROUP", RESOURCEUSAGE_CONNECTABLE).empty()) << "computers are containers";

  // A share is no container; what is not reached is said so.
  struct Row {
    const char* name;
    const char* container;
    DWORD error;
  };
  const Row rows[] = {{"share", "\\\\SERVER2\\Public", ERROR_NOT_CONTAINER},
                      {"unknown computer", "\\\\NOWHERE", ERROR_BAD_NETPATH},
                      {"unknown group", "ELSEWHERE", ERROR_BAD_NET_NAME}};
  for (const Row& row : rows) {
    NETRESOURCE r;
    r.lpRemoteName = row.container;
    HANDLE h = nullptr;
    EXPECT_EQ(WNetOpenEnum(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, &r, &h), row.error) << row.name;
  }
}

// A buffer that holds one record gives one record a call; one that holds none says the size.
TEST_F(NeighbourhoodTest, AOneEntryBufferPagesRecordByRecord) {
  MakeSecondMachine("SERVER2");
  MakeSecondMachine("SERVER3");
  NETRESOURCE group;
  group.lpRemoteName = "WORKGROUP";
  HANDLE h = nullptr;
  ASSERT_EQ(WNetOpenEnum(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, &group, &h), NO_ERROR);
  std::vector<std::string> names;
  DWORD size = 1;
  for (int guard = 0; guard < 20; ++guard) {
    DWORD count = 0xFFFFFFFF, bytes = size;
    std::vector<NETRESOURCE> page;
    DWORD status = WNetEnumResource(h, &count, &page, &bytes);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) {
      ASSERT_GT(bytes, size) << "the size needed";
      ASSERT_TRUE(page.empty());
      size = bytes;
      continue;
    }
    ASSERT_EQ(status, NO_ERROR);
    ASSERT_EQ(page.size(), 1u) << "a buffer sized for one record holds one";
    names.push_back(page[0].lpRemoteName);
  }
  WNetCloseEnum(h);
  EXPECT_EQ(names, (std::vector<std::string>{"\\\\" + Me(), "\\\\SERVER2", "\\\\SERVER3"}));
}

TEST_F(NeighbourhoodTest, ResourcesTheirParentsAndTheProvider) {
  MakeSecondMachine("SERVER2");
  ASSERT_EQ(Share("SERVER2", "Public", "C:\\Users", "for everyone"), NERR_Success);
  NETRESOURCE in, out;
  in.lpRemoteName = "\\\\server2\\Public\\docs\\a.txt";
  std::string system;
  DWORD size = 10;
  ASSERT_EQ(WNetGetResourceInformation(in, &out, &size, &system), ERROR_MORE_DATA);
  ASSERT_EQ(WNetGetResourceInformation(in, &out, &size, &system), NO_ERROR);
  EXPECT_EQ(out.lpRemoteName, "\\\\SERVER2\\Public");
  EXPECT_EQ(out.lpComment, "for everyone");
  EXPECT_EQ(out.dwDisplayType, RESOURCEDISPLAYTYPE_SHARE);
  EXPECT_EQ(out.dwUsage, RESOURCEUSAGE_CONNECTABLE);
  EXPECT_EQ(system, "\\docs\\a.txt");

  // Parents up to the root, each a container above the last.
  std::vector<std::string> chain;
  for (NETRESOURCE r = out; !r.lpRemoteName.empty();) {
    NETRESOURCE parent;
    size = 4096;
    ASSERT_EQ(WNetGetResourceParent(r, &parent, &size), NO_ERROR) << r.lpRemoteName;
    chain.push_back(parent.lpRemoteName);
    r = parent;
    if (chain.size() > 5) break;
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"\\\\SERVER2", "WORKGROUP", kWindowsNetworkProvider, ""}));

  struct Row {
    const char* name;
    const char* remote;
    DWORD error;
  };
  const Row rows[] = {{"no such share", "\\\\SERVER2\\Nothing", ERROR_BAD_NET_NAME},
                      {"no such computer", "\\\\NOWHERE\\x", ERROR_BAD_NETPATH},
                      {"no such domain", "FABRIKAM", ERROR_BAD_NET_NAME}};
  for (const Row& row : rows) {
    in.lpRemoteName = row.remote;
    size = 4096;
    EXPECT_EQ(WNetGetResourceInformation(in, &out, &size, &system), row.error) << row.name;
  }

  std::string provider;
  size = 4;
  EXPECT_EQ(WNetGetProviderName(WNNC_NET_LANMAN, &provider, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(WNetGetProviderName(WNNC_NET_LANMAN, &provider, &size), NO_ERROR);
  EXPECT_EQ(provider, kWindowsNetworkProvider);
  EXPECT_EQ(WNetGetProviderName(0x00010000, &provider, &size), ERROR_NO_NETWORK);
  NETINFOSTRUCT info;
  ASSERT_EQ(WNetGetNetworkInformation(kWindowsNetworkProvider, &info), NO_ERROR);
  EXPECT_EQ(static_cast<DWORD>(info.wNetType) << 16, WNNC_NET_LANMAN);
  EXPECT_EQ(WNetGetNetworkInformation("Other Network", &info), ERROR_BAD_PROVIDER);

  // Performance: fixed figures for a share reached, by its name or a connected drive.
  NETCONNECTINFOSTRUCT perf;
  in.lpRemoteName = "\\\\SERVER2\\Public";
  ASSERT_EQ(MultinetGetConnectionPerformance(in, &perf), NO_ERROR);
  EXPECT_EQ(perf.dwFlags, WNCON_FORNETCARD);
  EXPECT_EQ(perf.dwSpeed, 1000000u);
  NETRESOURCE drive;
  drive.lpLocalName = "Q:";
  EXPECT_EQ(MultinetGetConnectionPerformance(drive, &perf), ERROR_NOT_CONNECTED);
  drive.dwType = RESOURCETYPE_DISK;
  drive.lpRemoteName = "\\\\SERVER2\\Public";
  ASSERT_EQ(WNetAddConnection2(drive, "", "", 0), NO_ERROR);
  EXPECT_EQ(MultinetGetConnectionPerformance(drive, &perf), NO_ERROR);
}

}  // namespace
}  // namespace win
