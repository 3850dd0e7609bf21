// The file security component over the machine's files: the descriptor it writes as another
// reader of the format decodes it, the drive and machine of a path, and encryption, which no
// volume of the machine offers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Components/winlayer/FilSecur.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/security/Sid.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;
using winlayer::test::SambaSddl;

namespace {

std::string SidText(const std::string& account) {
  std::string domain, text;
  if (auto sid = AllocSID("", account, domain)) win::ConvertSidToStringSid(*sid, &text);
  return text;
}

class FileSecurity : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    std::filesystem::create_directories(MachinePath() / "drive_c" / "fs");
  }
  void MakeFile(const std::string& name) const { std::ofstream(MachinePath() / "drive_c" / "fs" / name) << "x"; }
  PackageScope package_;
};

TEST_F(FileSecurity, WritesTheAccessListAsOneDescriptorOtherReadersDecode) {
  MakeFile("a.txt");
  TNTFileSecurity sec;
  sec.SetFileName("C:\\fs\\a.txt");
  TAccessControlList* list = sec.GetAccessList();
  list->BeginUpdate();
  list->Clear();
  list->Add("Administrators", win::FILE_ALL_ACCESS, actAccessAllowed, AceFlag(acfObjInherit) | AceFlag(acfContainer));
  list->Add("Guest", win::FILE_GENERIC_WRITE, actAccessDenied, 0);
  list->EndUpdate();

  std::vector<win::BYTE> stored;
  ASSERT_TRUE(win::GetFileSecurity("C:\\fs\\a.txt", 7, &stored)) << win::GetLastError();
  // The denial goes first, whatever the order it was added in; the owner is the host's.
  EXPECT_EQ(SambaSddl(stored), "O:SYG:SYD:(D;;0x00120116;;;" + SidText("Guest") + ")(A;OICI;0x001f01ff;;;BA)");
  EXPECT_EQ(sec.FileOwner(), "SYSTEM");
  TAccessControlList* again = sec.GetAccessList();
  ASSERT_EQ(again->Count(), 2);
  EXPECT_EQ(again->Items(0)->AceType(), actAccessDenied);
  EXPECT_EQ(again->Items(1)->Mask(), win::FILE_ALL_ACCESS);
}

TEST_F(FileSecurity, AnEmptyNameReadsNothing) {
  TNTFileSecurity sec;
  EXPECT_EQ(sec.GetAccessList()->Count(), 0);
  EXPECT_EQ(sec.FileOwner(), "");
  EXPECT_EQ(sec.GetFileDrive(), "");
}

TEST_F(FileSecurity, DrivesAndMachinesOfPathsLeaveTheErrorModeAsItWas) {
  struct Row {
    const char* path;
    const char* drive;
    TDriveType type;
    const char* machine;
  } const rows[] = {
      {"C:\\fs\\a.txt", "C:\\", dtFixed, ""},
      {"\\\\SERVER\\share\\dir\\f.txt", "\\\\SERVER\\share\\", dtRemote, "\\\\SERVER"},
      {"relative\\f.txt", "", dtError, ""},
  };
  win::SetErrorMode(win::SEM_NOOPENFILEERRORBOX);
  for (auto const& row : rows) {
    TNTFileSecurity sec;
    sec.SetFileName(row.path);
    EXPECT_EQ(sec.GetFileDrive(), row.drive) << row.path;
    EXPECT_EQ(sec.GetDriveType(), row.type) << row.path;
    EXPECT_EQ(sec.GetMachineName(), row.machine) << row.path;
    EXPECT_EQ(win::GetErrorMode(), win::SEM_NOOPENFILEERRORBOX) << row.path;
  }
  win::SetErrorMode(0);
}

TEST_F(FileSecurity, NothingIsEncryptedAndALongPathIsRefusedNotCut) {
  MakeFile("plain.txt");
  TNTFileSecurity sec;
  sec.SetFileName("C:\\fs\\plain.txt");
  EXPECT_FALSE(sec.GetEncrypted());
  EXPECT_EQ(sec.GetEncryptionStatus(), win::FILE_SYSTEM_NOT_SUPPORT);
  EXPECT_FALSE(sec.GetEncryptable());
  EXPECT_EQ(Raised([&] { sec.SetEncrypted(true); }).ErrorCode, win::ERROR_VOLUME_NOT_SUPPORT_EFS);

  // 257 characters reach the machine whole (the file is not there); 258 are refused before.
  std::string path257 = "C:\\fs\\" + std::string(257 - 6, 'n');
  sec.SetFileName(path257);
  EXPECT_EQ(Raised([&] { sec.GetEncrypted(); }).ErrorCode, win::ERROR_FILE_NOT_FOUND);
  sec.SetFileName(path257 + "n");
  EXPECT_EQ(Raised([&] { sec.GetEncrypted(); }).ErrorCode, win::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(Raised([&] { sec.SetEncrypted(true); }).ErrorCode, win::ERROR_FILENAME_EXCED_RANGE);
  sec.SetDesigning(true);
  EXPECT_EQ(sec.GetEncryptionStatus(), 0xFFFFFFFFu);
}

}  // namespace
