// Descriptors kept with files: the one a file shows before anyone sets one, what a set keeps,
// what a descriptor can never give beyond the host's rights, damaged records, the record's
// parser, and encryption, which no volume offers.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/files/tests/FilesFixture.h"
#include "Platform/kernel/Handles.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Token.h"

int DescriptorAttributeFuzzOne(const std::uint8_t* data, std::size_t size);

namespace {

using namespace win;

constexpr unsigned kStandardUid = 65534;

std::vector<BYTE> FromSddl(const std::string& sddl) {
  std::vector<BYTE> bytes;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1, &bytes)) << sddl;
  return bytes;
}

std::string Sddl(const std::string& file, SECURITY_INFORMATION si) {
  std::vector<BYTE> sd;
  SetLastError(kSentinel);
  if (!GetFileSecurity(file, si, &sd)) return "error " + std::to_string(GetLastError());
  std::string text;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(sd, SDDL_REVISION_1, si, &text));
  return text;
}

std::string SidText(unsigned uid) {
  std::string text;
  ConvertSidToStringSid(SidOfHostUser(uid), &text);
  return text;
}

class FileSecurityTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    if (getuid() != 0 && zelvo::test::ChildRole().empty()) GTEST_SKIP() << "needs root";
  }
};

TEST_F(FileSecurityTest, AFileWithoutARecordShowsItsOwnerAndMode) {
  WriteHost("root.txt", "x");
  ::chmod(Host("root.txt").c_str(), 0644);
  WriteHost("user.txt", "x");
  ::chmod(Host("user.txt").c_str(), 0600);
  ASSERT_EQ(::chown(Host("user.txt").c_str(), kStandardUid, kStandardUid), 0);
  std::string const user = SidText(kStandardUid);
  struct Row {
    const char* file;
    SECURITY_INFORMATION si;
    std::string expected;
  } const rows[] = {
      {"root.txt", 7, "O:SYG:SYD:(A;;0x1f019f;;;SY)(A;;FR;;;WD)"},
      {"user.txt", 5, "O:" + user + "D:(A;;0x1f019f;;;" + user + ")(A;;FA;;;SY)"},
      {"user.txt", 4, "D:(A;;0x1f019f;;;" + user + ")(A;;FA;;;SY)"},
      {"missing.txt", 4, "error 2"},
  };
  for (auto const& row : rows) EXPECT_EQ(Sddl(Win(row.file), row.si), row.expected) << row.file << " " << row.si;
}

TEST_F(FileSecurityTest, ASetDescriptorIsKeptAndTheModeIsNotTouched) {
  WriteHost("kept.txt", "x");
  ::chmod(Host("kept.txt").c_str(), 0640);
  ASSERT_TRUE(SetFileSecurity(Win("kept.txt"), DACL_SECURITY_INFORMATION,
                              FromSddl("D:P(D;;FW;;;BG)(A;OICI;FA;;;BA)(A;;FR;;;BU)")))
      << GetLastError();
  EXPECT_EQ(Sddl(Win("kept.txt"), DACL_SECURITY_INFORMATION), "D:P(D;;FW;;;BG)(A;OICI;FA;;;BA)(A;;FR;;;BU)");
  // The owner stays what the host says until someone sets another.
  EXPECT_EQ(Sddl(Win("kept.txt"), OWNER_SECURITY_INFORMATION), "O:SY");
  struct stat st {};
  ASSERT_EQ(::stat(Host("kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  SetLastError(kSentinel);
  EXPECT_FALSE(SetFileSecurity(Win("kept.txt"), DACL_SECURITY_INFORMATION, std::vector<BYTE>{1, 2, 3}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_EQ(Sddl(Win("kept.txt"), DACL_SECURITY_INFORMATION), "D:P(D;;FW;;;BG)(A;OICI;FA;;;BA)(A;;FR;;;BU)");
}

TEST_F(FileSecurityTest, TheAuditListNeedsThePrivilege) {
  WriteHost("audit.txt", "x");
  EXPECT_EQ(Sddl(Win("audit.txt"), SACL_SECURITY_INFORMATION), "error 1314");
  SetLastError(kSentinel);
  EXPECT_FALSE(SetFileSecurity(Win("audit.txt"), SACL_SECURITY_INFORMATION, FromSddl("S:(AU;FA;FA;;;WD)")));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
}

TEST_F(FileSecurityTest, ADamagedRecordIsReportedAndReplacedWhole) {
  WriteHost("damaged.txt", "x");
  const char junk[] = "ZNSD\x01\0\0\0\xff\xff\0\0garbage";
  ASSERT_EQ(::setxattr(Host("damaged.txt").c_str(), "user.NTSD", junk, sizeof junk - 1, 0), 0);
  EXPECT_EQ(Sddl(Win("damaged.txt"), DACL_SECURITY_INFORMATION), "error 1338");
  ASSERT_TRUE(SetFileSecurity(Win("damaged.txt"), DACL_SECURITY_INFORMATION, FromSddl("D:(A;;FA;;;SY)")));
  EXPECT_EQ(Sddl(Win("damaged.txt"), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION), "O:SYD:(A;;FA;;;SY)");
}

// A descriptor that grants every account everything gives a standard user no more than the
// host's mode; its own descriptor is out of its reach too.
TEST_F(FileSecurityTest, ADaclNeverWidensTheHostsRights) {
  if (zelvo::test::ChildRole() != "user") {
    WriteHost("open.txt", "x");
    ::chmod(Host("open.txt").c_str(), 0644);
    ASSERT_TRUE(SetFileSecurity(Win("open.txt"), DACL_SECURITY_INFORMATION, FromSddl("D:(A;;FA;;;WD)")));
    WriteHost("closed.txt", "x");
    ::chmod(Host("closed.txt").c_str(), 0644);
    ASSERT_TRUE(SetFileSecurity(Win("closed.txt"), DACL_SECURITY_INFORMATION, FromSddl("D:(A;;FA;;;SY)")));
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(Host("open.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    return;
  }
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFile(Win("open.txt"), GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Sddl(Win("open.txt"), DACL_SECURITY_INFORMATION), "D:(A;;FA;;;WD)");
  SetLastError(kSentinel);
  EXPECT_FALSE(SetFileSecurity(Win("open.txt"), DACL_SECURITY_INFORMATION, FromSddl("D:(A;;FA;;;WD)(A;;FA;;;BU)")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The descriptor the owner set refuses this account even the reading of itself.
  EXPECT_EQ(Sddl(Win("closed.txt"), DACL_SECURITY_INFORMATION), "error 5");
}

TEST_F(FileSecurityTest, NoVolumeEncrypts) {
  WriteHost("plain.txt", "x");
  struct Row {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  } const rows[] = {
      {"encrypt", [&] { return EncryptFile(Win("plain.txt")); }, ERROR_VOLUME_NOT_SUPPORT_EFS},
      {"decrypt", [&] { return DecryptFile(Win("plain.txt"), 0); }, ERROR_VOLUME_NOT_SUPPORT_EFS},
      {"encrypt a missing file", [&] { return EncryptFile(Win("missing.txt")); }, ERROR_FILE_NOT_FOUND},
  };
  for (auto const& row : rows) {
    SetLastError(kSentinel);
    EXPECT_FALSE(row.call()) << row.what;
    EXPECT_EQ(GetLastError(), row.error) << row.what;
  }
  DWORD status = kSentinel;
  ASSERT_TRUE(FileEncryptionStatus(Win("plain.txt"), &status));
  EXPECT_EQ(status, FILE_SYSTEM_NOT_SUPPORT);
  EXPECT_EQ(ReadHost("plain.txt"), "x");
}

TEST(DescriptorAttribute, ParsesOnlyWholeRecords) {
  std::vector<BYTE> sd = FromSddl("O:SYG:SYD:(A;;FA;;;SY)");
  std::vector<BYTE> good = files::MakeDescriptorAttribute(sd);
  auto with = [&](std::size_t at, BYTE b) {
    auto v = good;
    v[at] = b;
    return v;
  };
  auto trailing = good;
  trailing.push_back(0);
  struct Row {
    const char* what;
    std::vector<BYTE> value;
    bool ok;
  } const rows[] = {
      {"whole record", good, true},
      {"empty", {}, false},
      {"header only", std::vector<BYTE>(good.begin(), good.begin() + 12), false},
      {"other magic", with(0, 'X'), false},
      {"other version", with(4, 2), false},
      {"reserved byte set", with(6, 1), false},
      {"length too long", with(8, static_cast<BYTE>(good[8] + 1)), false},
      {"byte after the descriptor", trailing, false},
      {"descriptor revision 2", with(12, 2), false},
  };
  for (auto const& row : rows) {
    std::vector<BYTE> out = {7};
    EXPECT_EQ(files::ParseDescriptorAttribute(row.value, &out), row.ok) << row.what;
    EXPECT_EQ(out, row.ok ? sd : std::vector<BYTE>{7}) << row.what;
  }
  // The fuzz entry over every cut and over random byte changes: no crash, no read out of bounds.
  for (std::size_t n = 0; n <= good.size(); ++n) DescriptorAttributeFuzzOne(good.data(), n);
  std::mt19937 random(22);
  for (int i = 0; i < 2000; ++i) {
    auto v = good;
    v[random() % v.size()] = static_cast<BYTE>(random());
    DescriptorAttributeFuzzOne(v.data(), v.size());
  }
}

}  // namespace
