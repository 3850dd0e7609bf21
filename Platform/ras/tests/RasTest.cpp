// The phone book: entries, their properties and the caller's buffer rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/ras/RasApi.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

class RasTest : public zelvo::test::MachineTest {
 protected:
  void WritePhoneBook(const std::string& text) {
    auto host = HostPathFromWinPath(SystemPhoneBookPath());
    ASSERT_TRUE(host);
    std::filesystem::create_directories(host->parent_path());
    std::ofstream(*host) << text;
  }
};

TEST_F(RasTest, NoPhoneBookIsAnEmptyOne) {
  std::vector<RASENTRYNAME> names(100);
  DWORD cb = 100 * kRasEntryNameSize, count = 99;
  ASSERT_EQ(RasEnumEntries("", "", &names, &cb, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);
  RASENTRY e;
  DWORD size = kRasEntrySize;
  EXPECT_EQ(RasGetEntryProperties("", "Office", &e, &size), ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
}

TEST_F(RasTest, EntriesAndTheirDevices) {
  WritePhoneBook(
      "[Office VPN]\nType=2\nDeviceType=VPN\nDeviceName=WAN Miniport (PPTP)\nPhoneNumber=vpn.example.com\n\n"
      "[Dial-up]\nType=1\nDeviceType=modem\nDeviceName=Standard 56000 bps Modem\nPhoneNumber=0123\n");
  std::vector<RASENTRYNAME> names(100);
  DWORD cb = 100 * kRasEntryNameSize, count = 0;
  ASSERT_EQ(RasEnumEntries("", "", &names, &cb, &count), ERROR_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(cb, 2 * kRasEntryNameSize);
  EXPECT_EQ(names[0].szEntryName, "Office VPN");
  EXPECT_EQ(names[1].szEntryName, "Dial-up");
  EXPECT_EQ(names[0].dwFlags, REN_AllUsers);

  RASENTRY e;
  DWORD size = kRasEntrySize;
  ASSERT_EQ(RasGetEntryProperties("", "office vpn", &e, &size), ERROR_SUCCESS);
  EXPECT_EQ(e.szDeviceType, "VPN");
  EXPECT_EQ(e.dwType, RASET_Vpn);
  EXPECT_EQ(e.szLocalPhoneNumber, "vpn.example.com");

  // Buffer rules: too few records, a record of another size, a properties buffer too small.
  std::vector<RASENTRYNAME> one(1);
  cb = kRasEntryNameSize;
  EXPECT_EQ(RasEnumEntries("", "", &one, &cb, &count), ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cb, 2 * kRasEntryNameSize);
  one[0].dwSize = 532;
  cb = kRasEntryNameSize;
  EXPECT_EQ(RasEnumEntries("", "", &one, &cb, &count), ERROR_INVALID_SIZE);
  size = 100;
  EXPECT_EQ(RasGetEntryProperties("", "Dial-up", &e, &size), ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, kRasEntrySize);
  e.dwSize = 100;
  size = kRasEntrySize;
  EXPECT_EQ(RasGetEntryProperties("", "Dial-up", &e, &size), ERROR_INVALID_SIZE);
  cb = 100 * kRasEntryNameSize;
  EXPECT_EQ(RasEnumEntries("", "C:\\nowhere\\book.pbk", &names, &cb, &count), ERROR_CANNOT_OPEN_PHONEBOOK);
}

}  // namespace
}  // namespace win
