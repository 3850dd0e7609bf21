// The password-zip reader over archives libzip writes here, and the archive password setting.
#include <zip.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/Zvzip.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"

using namespace zelvo::test;

namespace {

// An archive of one entry, encrypted with `method` under `password` (none: stored in the clear).
std::string MakeArchive(const std::string& content, zip_uint16_t method, const char* password) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_source_t* entry = zip_source_buffer(za, content.data(), content.size(), 0);
  const zip_int64_t index = zip_file_add(za, "doc.xml", entry, 0);
  if (password) zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), method, password);
  EXPECT_EQ(zip_close(za), 0);
  std::string bytes;
  zip_source_open(buffer);
  char chunk[4096];
  for (zip_int64_t got; (got = zip_source_read(buffer, chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<std::size_t>(got));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

TEST(ZipTest, ReadsTheEntryWithTheRightPasswordOnly) {
  const std::string doc = "<root>" + std::string(100000, 'x') + "</root>";
  for (zip_uint16_t method : {ZIP_EM_AES_256, ZIP_EM_AES_128, ZIP_EM_TRAD_PKWARE}) {
    SCOPED_TRACE(method);
    const std::string archive = MakeArchive(doc, method, "secret");
    std::string text;
    EXPECT_EQ(Zvzip::ReadPasswordZipBytes(archive, "secret", text), win::ERROR_SUCCESS);
    EXPECT_EQ(text, doc);
    // A wrong password never reads. The entry's check bytes (one for the old cipher, two for AES,
    // over a random header) let a few wrong passwords past, which then fail as damaged data; among
    // ten, at least one is named wrong.
    bool namedWrong = false;
    for (int i = 0; i < 10; ++i) {
      const win::DWORD rc = Zvzip::ReadPasswordZipBytes(archive, "wrong" + std::to_string(i), text);
      EXPECT_TRUE(rc == win::ERROR_INVALID_PASSWORD || rc == win::ERROR_BAD_FORMAT) << rc;
      EXPECT_TRUE(text.empty());
      namedWrong = namedWrong || rc == win::ERROR_INVALID_PASSWORD;
    }
    EXPECT_TRUE(namedWrong);
  }
  // An entry in the clear reads whatever the password.
  std::string text;
  EXPECT_EQ(Zvzip::ReadPasswordZipBytes(MakeArchive("plain", 0, nullptr), "any", text), win::ERROR_SUCCESS);
  EXPECT_EQ(text, "plain");
}

TEST(ZipTest, DamagedArchivesAreRefusedNotRead) {
  const std::string archive = MakeArchive(std::string(5000, 'a'), ZIP_EM_AES_256, "pw");
  std::string text;
  EXPECT_EQ(Zvzip::ReadPasswordZipBytes("", "pw", text), win::ERROR_BAD_FORMAT);
  EXPECT_EQ(Zvzip::ReadPasswordZipBytes("not a zip at all", "pw", text), win::ERROR_BAD_FORMAT);
  EXPECT_EQ(Zvzip::ReadPasswordZipBytes(MakeArchive("", 0, nullptr).substr(0, 10), "pw", text),
            win::ERROR_BAD_FORMAT);
  // Cut at every length and with single bytes flipped: an error or the document, never a crash.
  for (std::size_t cut = 0; cut < archive.size(); cut += 7) {
    const win::DWORD rc = Zvzip::ReadPasswordZipBytes(archive.substr(0, cut), "pw", text);
    EXPECT_NE(rc, win::ERROR_SUCCESS) << cut;
  }
  for (std::size_t at = 0; at < archive.size(); at += 3) {
    std::string bad = archive;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    if (Zvzip::ReadPasswordZipBytes(bad, "pw", text) == win::ERROR_SUCCESS) {
      EXPECT_EQ(text, std::string(5000, 'a'));
    }
  }
}

TEST(ZipTest, AnEntryUnpackingPastTheLimitIsRefused) {
  // A small archive whose document would fill far more memory than any data file needs.
  const std::string archive = MakeArchive(std::string(Zvzip::kMaxArchiveBytes + 1, '0'), ZIP_EM_AES_256, "pw");
  ASSERT_LT(archive.size(), std::size_t{1} << 20);
  std::string text;
  EXPECT_EQ(Zvzip::ReadPasswordZipBytes(archive, "pw", text), win::ERROR_BAD_FORMAT);
  EXPECT_TRUE(text.empty());
}

class ZipMachineTest : public TuningMachineTest {};

TEST_F(ZipMachineTest, ReadsAFileByItsWindowsPathWithTheMachinesPassword) {
  const std::string password = Zvzip::DataArchivePassword();
  ASSERT_FALSE(password.empty());
  TempDir dir;
  const auto host = dir.path() / "list.dat";
  std::ofstream(host, std::ios::binary) << MakeArchive("<list/>", ZIP_EM_AES_256, password.c_str());
  std::string text;
  EXPECT_EQ(Zvzip::ReadPasswordZipText(win::WinPathFromHostPath(host), password, text), win::ERROR_SUCCESS);
  EXPECT_EQ(text, "<list/>");
  EXPECT_EQ(Zvzip::ReadPasswordZipText(win::WinPathFromHostPath(dir.path() / "none.dat"), password, text),
            win::ERROR_FILE_NOT_FOUND);
}

// Every account reads the password (each one's programs open the list); no standard account can
// change it, nor make its own: a user's product settings do not speak for it.
TEST_F(ZipMachineTest, EveryAccountReadsThePasswordAndNoStandardAccountChangesIt) {
  const std::string key = std::string(Zvregistry::kProductRegKey) + "\\Pacemoor";
  if (ChildRole() == "standard-user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(90);
    const std::string password = Zvzip::DataArchivePassword();
    EXPECT_FALSE(password.empty());
    EXPECT_FALSE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, key, "DataArchivePassword", "mine"));
    Zvregistry::SetProductRegStringValue("Pacemoor", "DataArchivePassword", "mine", true, false, false);
    EXPECT_EQ(Zvzip::DataArchivePassword(), password);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  const std::string password = Zvzip::DataArchivePassword();
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(Zvzip::DataArchivePassword(), password);
}

}  // namespace
