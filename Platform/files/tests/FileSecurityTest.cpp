// Descriptors kept with files: the one a file shows before anyone sets one, what a set keeps,
// what a descriptor can never give beyond the host's rights, damaged records, the record's
// parser, and encryption, which no volume offers.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Where the file system keeps no extended attributes (a ramfs, mounted in a mount namespace of a
// child's own, so nothing outside it changes), the record is a sidecar that only the machine's
// owner writes, read back the same way; a record another account could have made is not believed.
TEST_F(FileSecurityTest, WithoutExtendedAttributesTheRecordIsASidecarOnlyTheMachinesOwnerWrites) {
  constexpr int kNoNamespace = 77;
  if (zelvo::test::ChildRole() != "ramfs") {
    int const verdict = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "ramfs");
    if (verdict == kNoNamespace) GTEST_SKIP() << "no mount namespace for a ramfs here";
    EXPECT_EQ(verdict, 0);
    return;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoNamespace);
  std::filesystem::create_directories(Host("nx"));
  if (::mount("none", Host("nx").c_str(), "ramfs", 0, "mode=0755") != 0) _exit(kNoNamespace);
  WriteHost("nx\\kept.txt", "x");
  ::chmod(Host("nx\\kept.txt").c_str(), 0644);
  WriteHost("nx\\plain.txt", "x");
  ::chmod(Host("nx\\plain.txt").c_str(), 0644);
  WriteHost("nx\\mine.txt", "x");
  ASSERT_EQ(::chown(Host("nx\\mine.txt").c_str(), kStandardUid, kStandardUid), 0);
  ASSERT_NE(::setxattr(Host("nx\\kept.txt").c_str(), "user.x", "1", 1, 0), 0);
  ASSERT_EQ(errno, EOPNOTSUPP);

  std::string const kept = "D:(A;;FR;;;WD)(A;;FA;;;SY)";
  ASSERT_TRUE(SetFileSecurity(Win("nx\\kept.txt"), DACL_SECURITY_INFORMATION, FromSddl(kept)));
  EXPECT_EQ(Sddl(Win("nx\\kept.txt"), DACL_SECURITY_INFORMATION), kept);
  EXPECT_EQ(Sddl(Win("nx\\plain.txt"), 7), "O:SYG:SYD:(A;;0x1f019f;;;SY)(A;;FR;;;WD)") << "no record: owner and mode";
  std::filesystem::path const folder = MachinePath() / "security" / "FileSecurity";
  std::vector<std::filesystem::path> records;
  for (auto const& e : std::filesystem::directory_iterator(folder)) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(records[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A standard account reads the record but can neither make one nor change one.
  pid_t const pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(kStandardUid, kStandardUid, kStandardUid) != 0) _exit(90);
    int failures = 0;
    if (Sddl(Win("nx\\kept.txt"), DACL_SECURITY_INFORMATION) != kept) failures |= 1;
    SetLastError(kSentinel);
    if (SetFileSecurity(Win("nx\\mine.txt"), DACL_SECURITY_INFORMATION, FromSddl("D:(A;;FA;;;WD)")) ||
        GetLastError() != ERROR_ACCESS_DENIED)
      failures |= 2;
    if (::open((folder / "planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) >= 0 || errno != EACCES) failures |= 4;
    if (::open(records[0].c_str(), O_WRONLY) >= 0 || errno != EACCES) failures |= 8;
    if (::rename(records[0].c_str(), (folder / "moved").c_str()) == 0 || errno != EACCES) failures |= 16;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 read, 2 set, 4 plant, 8 rewrite, 16 move";

  // A record that another account owns, or could have written, is not believed; the owner's next
  // set replaces it whole.
  struct Row {
    const char* what;
    unsigned owner;
    unsigned mode;
  } const rows[] = {{"another account's", kStandardUid, 0644}, {"writable by others", 0, 0664}};
  for (auto const& row : rows) {
    ASSERT_EQ(::chown(records[0].c_str(), row.owner, row.owner), 0) << row.what;
    ASSERT_EQ(::chmod(records[0].c_str(), row.mode), 0) << row.what;
    EXPECT_EQ(Sddl(Win("nx\\kept.txt"), DACL_SECURITY_INFORMATION), "error 1338") << row.what;
    ASSERT_TRUE(SetFileSecurity(Win("nx\\kept.txt"), DACL_SECURITY_INFORMATION, FromSddl(kept))) << row.what;
    EXPECT_EQ(Sddl(Win("nx\\kept.txt"), DACL_SECURITY_INFORMATION), kept) << row.what;
    ASSERT_EQ(::stat(records[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << row.what;
  }
}

// A program that names nothing of the files area but GetNamedSecurityInfo's file objects (the
// install helper's trust check) reads a file's security too: the linker keeps the unit that
// registers them.
TEST_F(FileSecurityTest, AProgramAskingOnlyByNameReadsAFilesSecurity) {
  int exitCode = -1;
  std::string const output =
      zelvo::test::HostCommandOutput(std::string("'") + ZELVO_FILES_SECURITY_PROBE + "' 'C:\\Windows' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << "its answer: " << exitCode << " " << output;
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
