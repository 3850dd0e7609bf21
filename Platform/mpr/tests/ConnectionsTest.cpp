// The workstation's connections: remembered per account, listed, cancelled; nothing mounted.
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/mpr/Mpr.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

class ConnectionsTest : public zelvo::test::MachineTest {
 protected:
  void TearDown() override {
    WNetClearSessionForTest();
    MachineTest::TearDown();
  }
  static DWORD Connect(const std::string& local, const std::string& remote, DWORD type, DWORD flags,
                       const std::string& user = "") {
    NETRESOURCE r;
    r.dwType = type;
    r.lpLocalName = local;
    r.lpRemoteName = remote;
    return WNetAddConnection2(r, "secret-password", user, flags);
  }
  // Every record of an enumeration, read in pages of `size` bytes.
  static std::vector<NETRESOURCE> List(DWORD scope, DWORD size = 16384) {
    HANDLE h = nullptr;
    EXPECT_EQ(WNetOpenEnum(scope, RESOURCETYPE_ANY, 0, nullptr, &h), NO_ERROR);
    std::vector<NETRESOURCE> all;
    for (int guard = 0; guard < 100; ++guard) {
      DWORD count = 0xFFFFFFFF, bytes = size;
      std::vector<NETRESOURCE> page;
      DWORD r = WNetEnumResource(h, &count, &page, &bytes);
      if (r == ERROR_NO_MORE_ITEMS) break;
      if (r == ERROR_MORE_DATA) {
        EXPECT_GT(bytes, size);
        size = bytes;
        continue;
      }
      EXPECT_EQ(r, NO_ERROR);
      EXPECT_EQ(count, page.size());
      all.insert(all.end(), page.begin(), page.end());
    }
    EXPECT_EQ(WNetCloseEnum(h), NO_ERROR);
    return all;
  }
};

TEST_F(ConnectionsTest, ARememberedConnectionIsKeptForTheAccountWithoutItsPassword) {
  ASSERT_EQ(Connect("x:", "\\\\localhost\\C$", RESOURCETYPE_DISK, CONNECT_UPDATE_PROFILE, "alice"), NO_ERROR);
  ASSERT_EQ(Connect("", "\\\\localhost\\IPC$", RESOURCETYPE_ANY, 0), NO_ERROR);
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, "Network\\X", "RemotePath"), std::optional<std::string>("\\\\localhost\\C$"));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, "Network\\X", "UserName"), std::optional<std::string>("alice"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Network\\X", 0, KEY_READ, &key), 0);
  std::string name;
  std::vector<BYTE> data;
  for (DWORD i = 0; RegEnumValue(key, i, &name, nullptr, &data) == 0; ++i)
    EXPECT_EQ(std::string(data.begin(), data.end()).find("s\0e\0c\0r\0e\0t", 0, 11), std::string::npos) << name;
  RegCloseKey(key);

  std::string remote, user;
  EXPECT_EQ(WNetGetConnection("X:", &remote), NO_ERROR);
  EXPECT_EQ(remote, "\\\\localhost\\C$");
  EXPECT_EQ(WNetGetUser("x:", &user), NO_ERROR);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(WNetGetUser("\\\\localhost\\IPC$", &user), NO_ERROR);
  EXPECT_EQ(user, "SYSTEM") << "a connection made with no user is the caller's";

  auto connected = List(RESOURCE_CONNECTED);
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0].lpRemoteName, "\\\\localhost\\IPC$");
  EXPECT_EQ(connected[1].lpLocalName, "X:");
  EXPECT_EQ(connected[1].lpProvider, kWindowsNetworkProvider);
  ASSERT_EQ(List(RESOURCE_REMEMBERED).size(), 1u);
  // Pages too small for one record ask for more room, and still give each once.
  EXPECT_EQ(List(RESOURCE_CONNECTED, 40).size(), 2u);

  // Another process of the account sees only the remembered one.
  WNetClearSessionForTest();
  ASSERT_EQ(List(RESOURCE_CONNECTED).size(), 1u);
  // Cancelled for now, it stays remembered; cancelled with the profile, it is forgotten.
  EXPECT_EQ(WNetCancelConnection2("X:", 0, true), NO_ERROR);
  EXPECT_EQ(WNetGetConnection("X:", &remote), ERROR_NOT_CONNECTED);
  EXPECT_EQ(List(RESOURCE_REMEMBERED).size(), 1u);
  WNetClearSessionForTest();
  EXPECT_EQ(WNetCancelConnection2("x:", CONNECT_UPDATE_PROFILE, true), NO_ERROR);
  EXPECT_TRUE(List(RESOURCE_REMEMBERED).empty());
  EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Network\\X"));
  SetLastError(0);
  EXPECT_EQ(WNetCancelConnection2("X:", CONNECT_UPDATE_PROFILE, true), ERROR_NOT_CONNECTED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_CONNECTED);
}

TEST_F(ConnectionsTest, BadConnectionsAreRefusedAndKeepNothing) {
  struct Row {
    const char* name;
    std::string local, remote;
    DWORD type, result;
  };
  const Row rows[] = {
      {"unknown server", "Y:", "\\\\NOSUCH\\C$", RESOURCETYPE_DISK, ERROR_BAD_NETPATH},
      {"unknown share", "Y:", "\\\\localhost\\Nothing", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {"no share at all", "Y:", "\\\\localhost", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {"not a UNC name", "Y:", "C:\\Windows", RESOURCETYPE_DISK, ERROR_BAD_NET_NAME},
      {"a drive of the machine", "C:", "\\\\localhost\\C$", RESOURCETYPE_DISK, ERROR_ALREADY_ASSIGNED},
      {"no such device", "YY:", "\\\\localhost\\C$", RESOURCETYPE_DISK, ERROR_BAD_DEVICE},
      {"a drive of no type", "Y:", "\\\\localhost\\C$", RESOURCETYPE_ANY, ERROR_BAD_DEV_TYPE},
      {"a printer port as a disk", "LPT1:", "\\\\localhost\\C$", RESOURCETYPE_DISK, ERROR_BAD_DEV_TYPE},
  };
  for (const Row& row : rows) {
    SetLastError(0);
    EXPECT_EQ(Connect(row.local, row.remote, row.type, CONNECT_UPDATE_PROFILE), row.result) << row.name;
    EXPECT_EQ(GetLastError(), row.result) << row.name;
  }
  EXPECT_TRUE(List(RESOURCE_CONNECTED).empty());
  EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Network"));
  ASSERT_EQ(Connect("Y:", "\\\\localhost\\C$", RESOURCETYPE_DISK, 0), NO_ERROR);
  EXPECT_EQ(Connect("y:", "\\\\localhost\\ADMIN$", RESOURCETYPE_DISK, 0), ERROR_ALREADY_ASSIGNED);
  HANDLE h = nullptr;
  EXPECT_EQ(WNetOpenEnum(4, RESOURCETYPE_ANY, 0, nullptr, &h), ERROR_INVALID_PARAMETER);
  DWORD count = 1, size = 100;
  std::vector<NETRESOURCE> page;
  EXPECT_EQ(WNetEnumResource(reinterpret_cast<HANDLE>(0x1230), &count, &page, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WNetCloseEnum(reinterpret_cast<HANDLE>(0x1230)), ERROR_INVALID_HANDLE);
}

// Each account remembers its own connections.
TEST_F(ConnectionsTest, AStandardUserRemembersItsOwnConnections) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    EXPECT_TRUE(List(RESOURCE_REMEMBERED).empty()) << "root's are not this account's";
    EXPECT_EQ(Connect("Z:", "\\\\localhost\\C$", RESOURCETYPE_DISK, CONNECT_UPDATE_PROFILE), ERROR_ALREADY_ASSIGNED);
    EXPECT_EQ(Connect("Q:", "\\\\localhost\\C$", RESOURCETYPE_DISK, CONNECT_UPDATE_PROFILE), NO_ERROR);
    EXPECT_EQ(List(RESOURCE_REMEMBERED).size(), 1u);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  ASSERT_EQ(Connect("R:", "\\\\localhost\\C$", RESOURCETYPE_DISK, CONNECT_UPDATE_PROFILE), NO_ERROR);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  auto mine = List(RESOURCE_REMEMBERED);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].lpLocalName, "R:");
}

}  // namespace
}  // namespace win
