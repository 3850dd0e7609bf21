// The registry as Windows behaves: errors, values byte-exact, enumeration, info, security.
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/RegistryInternal.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

class RegistryTest : public zelvo::test::MachineTest {};

HKEY Create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyEx(root, path, 0, sam, &k), ERROR_SUCCESS) << path;
  return k;
}

TEST_F(RegistryTest, DefaultMachineHasItsKeys) {
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"),
            "Windows Vista (TM) Ultimate");
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "Software\\Zelvo", "ExceptionHandling"), 0u);
  EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
  EXPECT_TRUE(RegKeyExists(HKEY_USERS, ".DEFAULT\\Control Panel\\Desktop"));
  EXPECT_TRUE(machine::Is64BitMachine());
  EXPECT_EQ(machine::GetWindowsVersion(), machine::WindowsVersion::Vista);
  EXPECT_EQ(machine::ServicePack(), 2u);
}

TEST_F(RegistryTest, ErrorsAsWindowsGivesThem) {
  RegKey k(Create(HKEY_CURRENT_USER, "Software\\T"));
  HKEY out = nullptr;
  std::vector<BYTE> data;
  struct {
    const char* what;
    LONG got, want;
  } rows[] = {
      {"open missing", RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Nope", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND},
      {"query missing value", RegQueryValueEx(k.get(), "nope", nullptr, &data), ERROR_FILE_NOT_FOUND},
      {"delete missing value", RegDeleteValue(k.get(), "nope"), ERROR_FILE_NOT_FOUND},
      {"bad handle", RegQueryValueEx(reinterpret_cast<HKEY>(0x4242), "x", nullptr, &data), ERROR_INVALID_HANDLE},
      {"close bad handle", RegCloseKey(reinterpret_cast<HKEY>(0x4242)), ERROR_INVALID_HANDLE},
      {"leading backslash", RegOpenKeyEx(HKEY_CURRENT_USER, "\\Software", 0, KEY_READ, &out), ERROR_BAD_PATHNAME},
      {"enum past end", [&] { std::string n; return RegEnumKeyEx(k.get(), 0, &n); }(), ERROR_NO_MORE_ITEMS},
      {"enum values past end", [&] { std::string n; return RegEnumValue(k.get(), 0, &n); }(), ERROR_NO_MORE_ITEMS},
      {"key directly under HKLM", RegCreateKeyEx(HKEY_LOCAL_MACHINE, "NewHive", 0, KEY_ALL_ACCESS, &out),
       ERROR_ACCESS_DENIED},
      {"other machine", RegConnectRegistry("\\\\FARAWAY", HKEY_LOCAL_MACHINE, &out), ERROR_BAD_NETPATH},
      {"key name too long", RegCreateKeyEx(HKEY_CURRENT_USER, std::string(256, 'k'), 0, KEY_ALL_ACCESS, &out),
       ERROR_INVALID_PARAMETER},
  };
  for (auto const& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST_F(RegistryTest, ValuesAreByteExactForEveryType) {
  RegKey k(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"));
  struct {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  } rows[] = {
      {"", REG_SZ, RegStringData("default")},
      {"none", REG_NONE, {}},
      {"sz no terminator", REG_SZ, {'a', 0, 'b'}},
      {"expand", REG_EXPAND_SZ, RegStringData("%SystemRoot%\\x")},
      {"binary", REG_BINARY, {0, 1, 2, 0xFF}},
      {"dword", REG_DWORD, {1, 2, 3, 4}},
      {"dword short", REG_DWORD, {1}},
      {"multi", REG_MULTI_SZ, RegMultiStringData({"a", "b c"})},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"odd type", 0x12345, {9}},
      {"empty binary", REG_BINARY, {}},
  };
  for (auto const& r : rows)
    ASSERT_EQ(RegSetValueEx(k.get(), r.name, r.type, r.data.data(), static_cast<DWORD>(r.data.size())), 0) << r.name;
  for (auto const& r : rows) {
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(RegQueryValueEx(k.get(), r.name, &type, &data), ERROR_SUCCESS) << r.name;
    EXPECT_EQ(type, r.type) << r.name;
    EXPECT_EQ(data, r.data) << r.name;
  }
  // Enumeration keeps the order values were first set in.
  std::string name;
  for (DWORD i = 0; i < std::size(rows); ++i) {
    ASSERT_EQ(RegEnumValue(k.get(), i, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, rows[i].name);
  }
}

// The machine's own stores read a key's values in one call: the same names, types, data and
// order as enumerating them one by one, and the same refusals.
TEST_F(RegistryTest, AllValuesInOneCallAreWhatEnumerationGives) {
  RegKey k(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Whole"));
  ASSERT_EQ(RegSetString(k.get(), "", "b", "second"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(k.get(), "", "A", 7), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(k.get(), "", "", "default"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(k.get(), "", "gone", "x"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(k.get(), "gone"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(k.get(), "empty", REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(k.get(), "", "b", "changed"), ERROR_SUCCESS);  // keeps its place

  std::vector<reg::ValueEntry> all;
  ASSERT_EQ(reg::EnumValues(k.get(), &all), ERROR_SUCCESS);
  std::vector<reg::ValueEntry> oneByOne;
  reg::ValueEntry v;
  for (DWORD i = 0; RegEnumValue(k.get(), i, &v.name, &v.type, &v.data) == ERROR_SUCCESS; ++i) oneByOne.push_back(v);
  ASSERT_EQ(all.size(), 4u);
  ASSERT_EQ(all.size(), oneByOne.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, oneByOne[i].name) << i;
    EXPECT_EQ(all[i].type, oneByOne[i].type) << i;
    EXPECT_EQ(all[i].data, oneByOne[i].data) << i;
  }
  EXPECT_EQ(all[0].name, "b");
  EXPECT_EQ(all[0].data, RegStringData("changed"));

  RegKey enumOnly;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Whole", 0, KEY_ENUMERATE_SUB_KEYS, enumOnly.put()),
            ERROR_SUCCESS);
  EXPECT_EQ(reg::EnumValues(enumOnly.get(), &all), ERROR_ACCESS_DENIED);
  ASSERT_EQ(reg::EnumValues(HKEY_LOCAL_MACHINE, &all), ERROR_SUCCESS);  // a root has no values
  EXPECT_TRUE(all.empty());
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Whole"), ERROR_SUCCESS);
  EXPECT_EQ(reg::EnumValues(k.get(), &all), ERROR_KEY_DELETED);
  EXPECT_EQ(reg::EnumValues(k.get(), nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, BufferFormReportsSizeAndMoreData) {
  RegKey k(Create(HKEY_CURRENT_USER, "Software\\T"));
  ASSERT_EQ(RegSetString(k.get(), "", "v", "hello"), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueEx(k.get(), "v", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  BYTE small[4];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(k.get(), "v", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(type, REG_SZ);
  BYTE big[12];
  size = sizeof big;
  EXPECT_EQ(RegQueryValueEx(k.get(), "v", &type, big, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(big, "h\0e\0l\0l\0o\0\0\0", 12), 0);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  RegKey k(Create(HKEY_CURRENT_USER, "Software\\MixedCase"));
  ASSERT_EQ(RegSetDword(k.get(), "", "Value", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, "SOFTWARE\\mixedcase", "VALUE"), 1u);
  ASSERT_EQ(RegSetDword(k.get(), "", "VALUE", 2), ERROR_SUCCESS);
  std::string name;
  ASSERT_EQ(RegEnumValue(k.get(), 0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Value");
  EXPECT_EQ(RegEnumValue(k.get(), 1, &name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, CreateReportsDispositionAndEnumeratesSorted) {
  DWORD disp = 0;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\E\\b", 0, KEY_ALL_ACCESS, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\E\\B", 0, KEY_ALL_ACCESS, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  RegCloseKey(k);
  for (const char* n : {"Software\\E\\c", "Software\\E\\A"}) RegCloseKey(Create(HKEY_CURRENT_USER, n));
  RegKey e(Create(HKEY_CURRENT_USER, "Software\\E"));
  std::vector<std::string> names;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(e.get(), i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
}

TEST_F(RegistryTest, DeleteKeyNeedsALeafAndOpenHandlesSeeItGone) {
  RegKey parent(Create(HKEY_CURRENT_USER, "Software\\D"));
  RegKey child(Create(HKEY_CURRENT_USER, "Software\\D\\child"));
  ASSERT_EQ(RegSetDword(child.get(), "", "v", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Software\\D"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(parent.get(), "child"), ERROR_SUCCESS);
  std::vector<BYTE> data;
  EXPECT_EQ(RegQueryValueEx(child.get(), "v", nullptr, &data), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetDword(child.get(), "", "v", 1), ERROR_KEY_DELETED);
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\D\\x\\y\\z"));
  EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Software\\D"), ERROR_SUCCESS);
  EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Software\\D"));
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, DeleteTreeWithoutSubKeyEmptiesTheKey) {
  RegKey k(Create(HKEY_CURRENT_USER, "Software\\Tree"));
  RegCloseKey(Create(k.get(), "a\\b"));
  ASSERT_EQ(RegSetDword(k.get(), "", "v", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTree(k.get(), ""), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(k.get(), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.subKeys, 0u);
  EXPECT_EQ(info.values, 0u);
}

TEST_F(RegistryTest, QueryInfoCountsInUtf16Units) {
  RegKey k(Create(HKEY_CURRENT_USER, "Software\\Info"));
  FILETIME before = GetSystemTimeAsFileTime();
  RegCloseKey(Create(k.get(), "short"));
  RegCloseKey(Create(k.get(), "\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80"));  // "été" and one astral character: 5 units
  ASSERT_EQ(RegSetBinary(k.get(), "", "\xE2\x82\xAC\xE2\x82\xAC", {1, 2, 3, 4, 5, 6, 7}), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(k.get(), "", "d", 1), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(k.get(), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.subKeys, 2u);
  EXPECT_EQ(info.maxSubKeyLen, 5u);
  EXPECT_EQ(info.values, 2u);
  EXPECT_EQ(info.maxValueNameLen, 2u);
  EXPECT_EQ(info.maxValueLen, 7u);
  EXPECT_GT(info.securityDescriptorSize, 20u);
  EXPECT_GE(FileTimeToUInt64(info.lastWriteTime), FileTimeToUInt64(before));
}

TEST_F(RegistryTest, HandleAccessIsChecked) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Acc"));
  RegKey ro;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Acc", 0, KEY_READ, ro.put()), ERROR_SUCCESS);
  DWORD one = 1;
  EXPECT_EQ(RegSetValueEx(ro.get(), "v", REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  RegKey wo;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Acc", 0, KEY_SET_VALUE, wo.put()), ERROR_SUCCESS);
  std::string name;
  EXPECT_EQ(RegEnumKeyEx(wo.get(), 0, &name), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, LocalConnectionsWork) {
  for (std::string name : {std::string(), std::string("."), std::string("\\\\") + machine::ComputerName()}) {
    RegKey k;
    ASSERT_EQ(RegConnectRegistry(name, HKEY_LOCAL_MACHINE, k.put()), ERROR_SUCCESS) << name;
    EXPECT_EQ(RegGetDword(k.get(), "SOFTWARE\\Zelvo", "ExceptionHandling"), 0u);
  }
}

// Another computer of the network is its own machine: a reconnect reads its keys, not ours,
// and a key written there stays there.
TEST_F(RegistryTest, AReconnectReachesTheSecondMachinesKeys) {
  MakeSecondMachine("SECOND");
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", "Where", "here"), ERROR_SUCCESS);
  for (std::string name : {"\\\\SECOND", "second"}) {
    SCOPED_TRACE(name);
    RegKey remote;
    ASSERT_EQ(RegConnectRegistry(name, HKEY_LOCAL_MACHINE, remote.put()), ERROR_SUCCESS);
    EXPECT_EQ(RegGetString(remote.get(), "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                           "ComputerName"),
              "SECOND");
    EXPECT_EQ(RegGetString(remote.get(), "SOFTWARE\\Probe", "Where"), name == "second" ? std::optional<std::string>("there") : std::nullopt);
    ASSERT_EQ(RegSetString(remote.get(), "SOFTWARE\\Probe", "Where", "there"), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", "Where"), "here");
  EXPECT_NE(machine::ComputerName(), "SECOND");

  RegKey users, out;
  ASSERT_EQ(RegConnectRegistry("\\\\SECOND", HKEY_USERS, users.put()), ERROR_SUCCESS);
  EXPECT_TRUE(RegKeyExists(users.get(), ".DEFAULT\\Control Panel\\Desktop"));
  EXPECT_EQ(RegConnectRegistry("\\\\SECOND", HKEY_CURRENT_USER, out.put()), ERROR_INVALID_HANDLE);
  for (std::string name : {"\\\\THIRD", "\\\\SECOND\\x", "\\\\..\\SECOND"}) {
    EXPECT_EQ(RegConnectRegistry(name, HKEY_LOCAL_MACHINE, out.put()), ERROR_BAD_NETPATH) << name;
  }
}

}  // namespace

// The registry's owner reads its published copy while that copy holds the last commit; a commit
// that was never published (its writer died in between) is read from the hive itself.
TEST_F(RegistryTest, TheOwnerReadsTheLastCommitPublishedOrNot) {
  const char* key = "SOFTWARE\\Zelvo\\Probe";
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "Shown", "published"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "Other", "committed only"), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, "Shown"), "published");
  // Another writer commits to the hive and publishes nothing.
  const std::string hive = (MachinePath() / "registry" / "SOFTWARE.db").string();
  int rc = -1;
  std::string out = zelvo::test::HostCommandOutput(
      "sqlcipher '" + hive +
          "' \"UPDATE vals SET data=(SELECT data FROM vals WHERE uname='OTHER') WHERE uname='SHOWN';\" 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, "Shown"), "committed only");
  // The next commit publishes both, and reads go back to the copy.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "Third", "3"), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, "Shown"), "committed only");
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, "Third"), "3");
}

// An enumeration by index reads a key's values once while no commit comes; another process's
// commit (a value removed, one added) shows at the next call through a handle already open,
// before it is published and after.
TEST_F(RegistryTest, AnEnumerationShowsAnotherProcessesValuesAtItsNextCall) {
  const char* key = "SOFTWARE\\Zelvo\\Listed";
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "ZProbeA", "a"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "ZProbeB", "b"), ERROR_SUCCESS);
  RegKey k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, k.put()), ERROR_SUCCESS);
  auto names = [&] {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
      std::string name;
      DWORD type = 0;
      std::vector<BYTE> data;
      LONG rc = RegEnumValue(k.get(), i, &name, &type, &data);
      if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        return out;
      }
      out.push_back(name);
    }
  };
  const std::vector<std::string> before = {"ZProbeA", "ZProbeB"}, after = {"ZProbeB", "ZProbeC"};
  ASSERT_EQ(names(), before);
  ASSERT_EQ(names(), before);
  const std::string hive = (MachinePath() / "registry" / "SOFTWARE.db").string();
  int rc = -1;
  std::string out = zelvo::test::HostCommandOutput(
      "sqlcipher '" + hive +
          "' \"INSERT INTO vals(key, name, uname, type, data) SELECT key, 'ZProbeC', 'ZPROBEC', type, data FROM vals "
          "WHERE uname='ZPROBEB'; DELETE FROM vals WHERE uname='ZPROBEA';\" 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(names(), after);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Probe", "Published", "1"), ERROR_SUCCESS);
  EXPECT_EQ(names(), after);
}

// The owner looks at a hive's change counter in a mapping of the hive file's first page. A hive
// file cut short under it (inside its header, or to nothing, which faults a reader of the page)
// fails the calls as a failed read did, and the process goes on; put back, the hive reads again.
TEST_F(RegistryTest, AHiveCutShortFailsItsCallsAndReadsAgainOncePutBack) {
  const char* key = "SOFTWARE\\Zelvo\\Probe";
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "Shown", "kept"), ERROR_SUCCESS);
  RegKey k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, k.put()), ERROR_SUCCESS);
  std::uint64_t before = 0;
  ASSERT_EQ(reg::HiveStamp(k.get(), &before), ERROR_SUCCESS);
  const std::string hive = (MachinePath() / "registry" / "SOFTWARE.db").string();
  std::string whole;
  {
    std::ifstream in(hive, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(whole.size(), 100u);
  // Cut in place (the inode SQLite and the mapping hold), and written back in place.
  for (off_t size : {off_t{26}, off_t{20}, off_t{0}, off_t{0}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(::truncate(hive.c_str(), size), 0);
    std::uint64_t cut = 0;
    EXPECT_NE(reg::HiveStamp(k.get(), &cut), ERROR_SUCCESS);
    std::vector<BYTE> data;
    EXPECT_NE(RegQueryValueEx(k.get(), "Shown", nullptr, &data), ERROR_SUCCESS);
    int fd = ::open(hive.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
    ::close(fd);
    std::uint64_t back = 0;
    EXPECT_EQ(reg::HiveStamp(k.get(), &back), ERROR_SUCCESS);
    EXPECT_EQ(back, before);
    EXPECT_EQ(RegGetString(k.get(), "", "Shown"), "kept");
  }
  // The mapping's fault handler takes only its own pages: a bus fault anywhere else still ends
  // the process, as it did before any hive was mapped.
  zelvo::test::TempDir dir;
  const std::string empty = (dir.path() / "empty").string();
  int fd = ::open(empty.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(page, MAP_FAILED);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    volatile char c = *static_cast<volatile char*>(page);
    (void)c;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::munmap(page, 4096);
}
