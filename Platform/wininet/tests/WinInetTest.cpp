// WinInet's URL cracking and URL cache, urlmon's MIME sniffing and shlwapi's file URLs, as a
// caller sees them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/wininet/WinInet.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

int FuzzCrackUrl(const std::uint8_t* data, std::size_t size);

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

URL_COMPONENTSA Buffers(DWORD size = 1024) {
  URL_COMPONENTSA c;
  for (auto* b : {&c.Scheme, &c.HostName, &c.UserName, &c.Password, &c.UrlPath, &c.ExtraInfo}) b->Length = size;
  return c;
}

TEST(InternetCrackUrl, SplitsAndDecodes) {
  struct Row {
    const char* name;
    const char* url;
    const char* scheme;
    const char* host;
    const char* user;
    const char* password;
    const char* path;
    const char* extra;
    int port;
  } rows[] = {
      {"plain", "zelvo://data/Pacemoor/pqm_infobox.htm", "zelvo", "data", "", "", "/Pacemoor/pqm_infobox.htm", "", 0},
      {"decoded path", "zelvo://data/a%20b/%2e%2e/x.htm", "zelvo", "data", "", "", "/a b/../x.htm", "", 0},
      {"extra", "zelvo://iconloader/C:/Program%20Files/x.exe?32", "zelvo", "iconloader", "", "",
       "/C:/Program Files/x.exe", "?32", 0},
      {"fragment", "zelvo://res/page.htm#top", "zelvo", "res", "", "", "/page.htm", "#top", 0},
      {"credentials and port", "http://me:pw@example.org:8080/p?q=%41", "http", "example.org", "me", "pw", "/p",
       "?q=A", 8080},
      {"default port", "https://example.org", "https", "example.org", "", "", "", "", 443},
      {"no authority", "about:blank", "about", "", "", "", "blank", "", 0},
  };
  for (const Row& r : rows) {
    URL_COMPONENTSA c = Buffers();
    ASSERT_TRUE(InternetCrackUrlA(r.url, 0, ICU_DECODE | ICU_ESCAPE, c)) << r.name << " " << GetLastError();
    EXPECT_EQ(c.Scheme.Text, r.scheme) << r.name;
    EXPECT_EQ(c.HostName.Text, r.host) << r.name;
    EXPECT_EQ(c.UserName.Text, r.user) << r.name;
    EXPECT_EQ(c.Password.Text, r.password) << r.name;
    EXPECT_EQ(c.UrlPath.Text, r.path) << r.name;
    EXPECT_EQ(c.UrlPath.Length, std::string(r.path).size()) << r.name;
    EXPECT_EQ(c.ExtraInfo.Text, r.extra) << r.name;
    EXPECT_EQ(c.nPort, r.port) << r.name;
  }
  // Without decoding the path stays as written; the length given (terminator included) cuts it.
  URL_COMPONENTSA c = Buffers();
  ASSERT_TRUE(InternetCrackUrlA("zelvo://data/a%20b", 0, 0, c));
  EXPECT_EQ(c.UrlPath.Text, "/a%20b");
  c = Buffers();
  ASSERT_TRUE(InternetCrackUrlA("zelvo://data/abc/def", 15, ICU_DECODE, c));
  EXPECT_EQ(c.UrlPath.Text, "/ab");
  // Each length comes back as the component's own, as in the caller's record.
  EXPECT_EQ(c.UrlPath.Length, 3u);
}

TEST(InternetCrackUrl, RefusesWhatItCannotSplit) {
  struct Row {
    const char* name;
    std::string url;
    DWORD buffers;
    DWORD error;
  } rows[] = {
      {"no scheme", "data/x.htm", 1024, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"empty scheme", "://x", 1024, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"cut escape", "zelvo://data/x%2", 1024, ERROR_INTERNET_INVALID_URL},
      {"not hex", "zelvo://data/x%zz", 1024, ERROR_INTERNET_INVALID_URL},
      {"decoded NUL", "zelvo://data/x.htm%00.png", 1024, ERROR_INTERNET_INVALID_URL},
      {"bad port", "http://h:99999/", 1024, ERROR_INTERNET_INVALID_URL},
      {"path too long", "zelvo://data/" + std::string(1100, 'a'), 1024, ERROR_INSUFFICIENT_BUFFER},
      {"exactly no room for the terminator", "zelvo://data/abc", 4, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Row& r : rows) {
    URL_COMPONENTSA c = Buffers(r.buffers);
    SetLastError(kSentinel);
    EXPECT_FALSE(InternetCrackUrlA(r.url, 0, ICU_DECODE | ICU_ESCAPE, c)) << r.name;
    EXPECT_EQ(GetLastError(), r.error) << r.name;
  }
}

TEST(UrlCreateFromPath, MakesFileUrls) {
  struct Row {
    const char* path;
    const char* url;
    HRESULT result;
  } rows[] = {
      {"C:\\Program Files\\Zelvo\\x.htm", "file:///C:/Program%20Files/Zelvo/x.htm", S_OK},
      {"C:\\a#b\\100%.htm", "file:///C:/a%23b/100%25.htm", S_OK},
      {"\\\\server\\share\\x", "file://server/share/x", S_OK},
      {"file:///C:/already", "file:///C:/already", S_FALSE},
  };
  for (const Row& r : rows) {
    std::string url;
    DWORD length = 2055;
    EXPECT_EQ(UrlCreateFromPathA(r.path, url, &length, 0), r.result) << r.path;
    EXPECT_EQ(url, r.url) << r.path;
    EXPECT_EQ(length, std::string(r.url).size()) << r.path;
  }
  std::string url = "untouched";
  DWORD length = 10;
  EXPECT_EQ(UrlCreateFromPathA("C:\\long enough", url, &length, 0), E_POINTER);
  EXPECT_EQ(url, "untouched");
  EXPECT_EQ(length, std::string("file:///C:/long%20enough").size());
  EXPECT_EQ(UrlCreateFromPathA("", url, &length, 0), E_INVALIDARG);
}

TEST(FindMimeFromData, SniffsPagesAndImages) {
  struct Row {
    const char* name;
    std::string data;
    const char* proposed;
    const char* mime;
  } rows[] = {
      {"html", "  <!DOCTYPE html><html></html>", "text/xml", "text/html"},
      {"html with BOM", "\xEF\xBB\xBF<html>", nullptr, "text/html"},
      {"xml", "<?xml version=\"1.0\"?><a/>", nullptr, "text/xml"},
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "text/xml", "image/x-png"},
      {"gif", "GIF89a...", nullptr, "image/gif"},
      {"icon", std::string("\0\0\1\0\1\0", 6), nullptr, "image/x-icon"},
      {"style sheet: the proposal", "body { color: red; }", "text/xml", "text/xml"},
      {"text without proposal", "plain words", nullptr, "text/plain"},
      {"bytes without proposal", std::string("\x01\x02\x03", 3), nullptr, "application/octet-stream"},
      {"empty: the proposal", "", "text/xml", "text/xml"},
  };
  for (const Row& r : rows) {
    // As the handler calls it: a zero-filled buffer of 1024 bytes.
    std::string buffer = r.data;
    buffer.resize(1024, '\0');
    std::string mime;
    EXPECT_EQ(FindMimeFromData(nullptr, nullptr, buffer.data(), 1024, r.proposed, 0, mime, 0), S_OK) << r.name;
    EXPECT_EQ(mime, r.mime) << r.name;
  }
  std::string mime;
  EXPECT_EQ(FindMimeFromData(nullptr, nullptr, nullptr, 0, "text/xml", 0, mime, 0), E_INVALIDARG);
}

TEST(InternetCrackUrl, FuzzCorpusReplays) {
  std::vector<std::string> seeds;
  for (const auto& entry : fs::directory_iterator(ZELVO_CRACK_URL_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 4u);
  static constexpr std::string_view kPieces("%:/?#@\\0a.\x80\0", 12);
  std::mt19937 rng(2020);
  for (const auto& seed : seeds) {
    for (int i = 0; i < 500; ++i) {
      std::string m = seed.substr(0, rng() % (seed.size() + 1));
      for (int e = int(rng() % 4); e > 0 && !m.empty(); --e) m[rng() % m.size()] = kPieces[rng() % kPieces.size()];
      ::FuzzCrackUrl(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
    }
  }
}

class UrlCacheTest : public zelvo::test::MachineTest {};

fs::path HostOf(const std::string& winPath) {
  auto host = HostPathFromWinPath(winPath);
  EXPECT_TRUE(host.has_value()) << winPath;
  return host.value_or(fs::path());
}

void WriteAll(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// Makes, fills and commits an entry; returns its file's Windows path.
std::string Cache(const std::string& url, const std::string& content, std::uint64_t modified) {
  std::string file;
  EXPECT_TRUE(CreateUrlCacheEntryA(url, 0, "htm", file, 0)) << GetLastError();
  WriteAll(HostOf(file), content);
  const std::string mime = "text/html";
  auto header = Utf8ToUtf16LEBytes(mime, true);
  EXPECT_TRUE(CommitUrlCacheEntryA(url, file, UInt64ToFileTime(modified + 864000000000ull), UInt64ToFileTime(modified),
                                   NORMAL_CACHE_ENTRY, header.data(), DWORD(header.size()), "htm", nullptr))
      << GetLastError();
  return file;
}

TEST_F(UrlCacheTest, EntryLivesFromCommitToDelete) {
  const std::string url = "zelvo://data/Pacemoor/page.htm";
  std::string file = Cache(url, "<html>1</html>", 1000);
  EXPECT_EQ(HostOf(file).extension(), ".htm");

  INTERNET_CACHE_ENTRY_INFOA info;
  DWORD size = 1024;
  ASSERT_TRUE(RetrieveUrlCacheEntryFileA(url, info, &size, 0)) << GetLastError();
  EXPECT_EQ(info.SourceUrlName, url);
  EXPECT_TRUE(NamesEqual(info.LocalFileName, file)) << info.LocalFileName;
  EXPECT_EQ(FileTimeToUInt64(info.LastModifiedTime), 1000u);
  EXPECT_EQ(FileTimeToUInt64(info.ExpireTime), 1000u + 864000000000ull);
  EXPECT_EQ(info.SizeLow, 14u);
  EXPECT_EQ(Utf16LEBytesToUtf8(info.HeaderInfo.data(), info.HeaderInfo.size() - 2), "text/html");
  EXPECT_EQ(info.FileExtension, "htm");
  EXPECT_EQ(size, 80 + url.size() + 1 + file.size() + 1 + info.HeaderInfo.size() + 4);

  // Locked by this process: not deleted until unlocked.
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteUrlCacheEntry(url));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(UnlockUrlCacheEntryFile(url, 0));
  SetLastError(kSentinel);
  EXPECT_FALSE(UnlockUrlCacheEntryFile(url, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_TRUE(DeleteUrlCacheEntry(url)) << GetLastError();
  EXPECT_FALSE(fs::exists(HostOf(file)));
  SetLastError(kSentinel);
  EXPECT_FALSE(RetrieveUrlCacheEntryFileA(url, info, &size, 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteUrlCacheEntry(url));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(UrlCacheTest, RecommitReplacesTheOldFileAndSmallBuffersAreRefused) {
  const std::string url = "zelvo://data/x.css";
  std::string first = Cache(url, "one", 1);
  std::string second = Cache(url, "two!", 2);
  EXPECT_FALSE(fs::exists(HostOf(first)));
  INTERNET_CACHE_ENTRY_INFOA info;
  DWORD size = 50;
  SetLastError(kSentinel);
  EXPECT_FALSE(RetrieveUrlCacheEntryFileA(url, info, &size, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(size, 80u);
  EXPECT_FALSE(UnlockUrlCacheEntryFile(url, 0));  // a refused retrieve takes no lock
  ASSERT_TRUE(RetrieveUrlCacheEntryFileA(url, info, &size, 0));
  EXPECT_EQ(FileTimeToUInt64(info.LastModifiedTime), 2u);
  EXPECT_EQ(info.SizeLow, 4u);
  EXPECT_TRUE(UnlockUrlCacheEntryFile(url, 0));

  // Extensions that are no plain short name are dropped, never put into a file name.
  for (const char* ext : {"../../x", "a/b", "toolongext", ""}) {
    std::string file;
    ASSERT_TRUE(CreateUrlCacheEntryA("zelvo://data/e", 0, ext, file, 0)) << ext;
    EXPECT_EQ(HostOf(file).extension(), "") << ext;
    EXPECT_EQ(HostOf(file).parent_path(), HostOf(second).parent_path()) << ext;
  }
}

TEST_F(UrlCacheTest, CommitTakesOnlyTheCachesOwnFiles) {
  fs::path outside = MachinePath() / "drive_c" / "outside.htm";
  WriteAll(outside, "x");
  std::string made;
  ASSERT_TRUE(CreateUrlCacheEntryA("zelvo://data/a", 0, "htm", made, 0));
  fs::path planted = HostOf(made).parent_path() / "cffffffffffffffff.htm";
  ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);
  for (std::string file : {WinPathFromHostPath(outside), std::string("C:\\outside.htm"), WinPathFromHostPath(planted),
                           std::string("not a path")}) {
    SetLastError(kSentinel);
    EXPECT_FALSE(CommitUrlCacheEntryA("zelvo://data/a", file, {}, {}, NORMAL_CACHE_ENTRY, nullptr, 0, "", nullptr))
        << file;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << file;
  }
}

// Another account has a cache of its own and cannot read, replace or plant anything in this one.
TEST_F(UrlCacheTest, AnotherAccountCannotReachTheCache) {
  const std::string url = "zelvo://data/secret.htm";
  if (zelvo::test::ChildRole() == "user") {
    zelvo::test::DropToStandardUser();
    fs::path rootFolder = machine::Folder() / "wininet" / "0";
    errno = 0;
    EXPECT_LT(open((rootFolder / "index.tsv").c_str(), O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(symlink("/etc/passwd", (rootFolder / "cffffffffffffffff.htm").c_str()), 0);
    EXPECT_NE(rename(rootFolder.c_str(), (machine::Folder() / "wininet" / "moved").c_str()), 0);
    INTERNET_CACHE_ENTRY_INFOA info;
    DWORD size = 1024;
    EXPECT_FALSE(RetrieveUrlCacheEntryFileA(url, info, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Its own entry of the same URL is its own.
    Cache(url, "mine", 7);
    ASSERT_TRUE(RetrieveUrlCacheEntryFileA(url, info, &size, 0)) << GetLastError();
    EXPECT_EQ(FileTimeToUInt64(info.LastModifiedTime), 7u);
    EXPECT_EQ(HostOf(info.LocalFileName).parent_path().filename(), "65534");
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  std::string file = Cache(url, "root's page", 5);
  struct stat st {};
  ASSERT_EQ(stat(HostOf(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((machine::Folder() / "wininet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  INTERNET_CACHE_ENTRY_INFOA info;
  DWORD size = 1024;
  ASSERT_TRUE(RetrieveUrlCacheEntryFileA(url, info, &size, 0));
  EXPECT_EQ(FileTimeToUInt64(info.LastModifiedTime), 5u);
  EXPECT_TRUE(UnlockUrlCacheEntryFile(url, 0));
}

}  // namespace

// A damaged index line is dropped, not read: a time of twenty digits past 64 bits included.
// A standard user takes LocalSystem's cache folder name first (a link to a folder of its own):
// root sets it aside and caches in a folder of its own.
TEST_F(UrlCacheTest, AFolderNamePlantedForRootIsSetAside) {
  const fs::path shared = machine::Folder() / "wininet";
  if (zelvo::test::ChildRole() == "plant") {
    zelvo::test::DropToStandardUser();
    const fs::path decoy = shared / "decoy";
    std::exit(mkdir(decoy.c_str(), 0777) == 0 && chmod(decoy.c_str(), 0777) == 0 &&
                      symlink(decoy.c_str(), (shared / "0").c_str()) == 0
                  ? 0
                  : 1);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "plant"), 0);
  const std::string file = Cache("zelvo://data/page.htm", "root's page", 5);
  struct stat st {};
  ASSERT_EQ(lstat((shared / "0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700);
  EXPECT_EQ(HostOf(file).parent_path().filename(), "0");
  EXPECT_TRUE(fs::is_empty(shared / "decoy"));
}

TEST_F(UrlCacheTest, ADamagedIndexLineIsNoEntry) {
  const std::string url = "zelvo://data/Pacemoor/page.htm";
  Cache(url, "<html>1</html>", 1000);
  const fs::path index = machine::Folder() / "wininet" / std::to_string(geteuid()) / "index.tsv";
  std::ifstream in(index, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string modified = "\t1000\t";
  const std::size_t at = text.find(modified);
  ASSERT_NE(at, std::string::npos) << text;
  WriteAll(index, text.replace(at, modified.size(), "\t99999999999999999999\t"));
  INTERNET_CACHE_ENTRY_INFOA info;
  DWORD size = 1024;
  SetLastError(kSentinel);
  EXPECT_FALSE(RetrieveUrlCacheEntryFileA(url, info, &size, 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
