// Initialisation files: the text engine and the private-profile calls over the machine's drives.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/ProfileText.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using namespace win;
namespace fs = std::filesystem;

constexpr DWORD kSentinel = 0xDEADBEEF;

const std::string kOpera =
    "; Opera Preferences version 2.1\r\n"
    "\r\n"
    "[Network]\r\n"
    "Max Connections Server = 8\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "not a pair\r\n"
    "\r\n"
    "[Cache]\r\n"
    ";Size=1\r\n"
    "Size=400\r\n"
    "Size=500\r\n"
    "[cache]\r\n"
    "Later=1\r\n";

TEST(ProfileText, Reads) {
  struct Row {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string> value;
  } rows[] = {
      {"names are case-insensitive, blanks trimmed", kOpera, "network", "max connections server", "8"},
      {"one pair of quotes goes, blanks inside stay", kOpera, "Network", "Quoted", "  spaced  "},
      {"a comment is no key", kOpera, "Cache", ";Size", std::nullopt},
      {"the first of a repeated key", kOpera, "Cache", "Size", "400"},
      {"the first of a repeated section", kOpera, "Cache", "Later", std::nullopt},
      {"a key of another section", kOpera, "Network", "Size", std::nullopt},
      {"a missing section", kOpera, "Other", "Size", std::nullopt},
      {"LF line ends and no end at all", "[S]\nk=v\n[T]\nk=w", "T", "k", "w"},
      {"a key before every section", "k=v\n[S]\n", "S", "k", std::nullopt},
      {"an empty value", "[S]\nk=\n", "S", "k", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ProfileValue(r.text, r.section, r.key), r.value) << r.name;
}

TEST(ProfileText, ChangesKeepTheRestOfTheFile) {
  struct Row {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string> value;
    std::string expected;
  } rows[] = {
      {"a value is replaced on its own line, the key spelled as before", "; c\r\n[S]\r\nk = 1 ; x\r\nz\r\n", "S",
       "K", "2", "; c\r\n[S]\r\nk=2\r\nz\r\n"},
      {"a new key goes after the section's last line, before blank lines", "[S]\r\na=1\r\n\r\n[T]\r\n", "S", "b", "2",
       "[S]\r\na=1\r\nb=2\r\n\r\n[T]\r\n"},
      {"a new section goes at the end with the file's line ends", "[S]\na=1", "T", "b", "2", "[S]\na=1\n[T]\nb=2\n"},
      {"a new file gets CRLF", "", "S", "k", "v", "[S]\r\nk=v\r\n"},
      {"a deleted key takes its line with it", "[S]\r\na=1\r\nb=2\r\n", "S", "a", std::nullopt, "[S]\r\nb=2\r\n"},
      {"the last line without its end", "[S]\na=1\nb=2", "S", "b", std::nullopt, "[S]\na=1\n"},
      {"deleting what is missing changes nothing", kOpera, "Cache", "Nothing", std::nullopt, kOpera},
  };
  for (const auto& r : rows) EXPECT_EQ(ProfileWithValue(r.text, r.section, r.key, r.value), r.expected) << r.name;

  EXPECT_EQ(ProfileWithoutSection(kOpera, "NETWORK"),
            "; Opera Preferences version 2.1\r\n\r\n[Cache]\r\n;Size=1\r\nSize=400\r\nSize=500\r\n[cache]\r\nLater=1\r\n");
  EXPECT_EQ(ProfileWithoutSection("[A]\na=1\n[B]\nb=1", "B"), "[A]\na=1\n");
  EXPECT_EQ(ProfileWithoutSection(kOpera, "Missing"), kOpera);
  EXPECT_EQ(ProfileSectionNames(kOpera), (std::vector<std::string>{"Network", "Cache"}));
  EXPECT_EQ(ProfileSectionNames("no sections\n[unclosed\n"), std::vector<std::string>{});
}

TEST(ProfileText, SectionLines) {
  struct Row {
    const char* name;
    std::string text;
    const char* section;
    std::vector<std::string> lines;
  } rows[] = {
      {"pairs trimmed around the sign, quotes and other lines kept, blanks dropped", kOpera, "network",
       {"Max Connections Server=8", "Quoted=\"  spaced  \"", "not a pair"}},
      {"comments and repeated keys in file order; the first of a repeated section", kOpera, "Cache",
       {";Size=1", "Size=400", "Size=500"}},
      {"a missing section", kOpera, "Other", {}},
      {"paths without a sign, LF line ends, up to the next header", "[OptimalLayoutFile]\nVersion=1\nC:\\A.EXE\n[X]\ny\n",
       "OptimalLayoutFile", {"Version=1", "C:\\A.EXE"}},
  };
  for (const auto& r : rows) EXPECT_EQ(ProfileSectionLines(r.text, r.section), r.lines) << r.name;
}

// Any bytes: the fuzz entry over a small corpus, every cut of it and mutations of it.
TEST(ProfileText, SurvivesCutAndMutatedFiles) {
  const std::string corpus[] = {kOpera, "[a]\r\n\r\n=\r\n[]\r\n[b\r\nk==v\r\n\"\"=\"\r\n", std::string("[\0]\n\0=\0", 8),
                                "[x]\rk=v\r[y]\r\r\n\n\n;"};
  auto run = [](const std::string& s) {
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::uint32_t seed = 2024;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const std::string& text : corpus) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) ASSERT_EQ(run(text.substr(0, cut)), 0);
    for (int i = 0; i < 1000; ++i) {
      std::string m = text;
      for (int j = 0, n = 1 + next() % 4; j < n; ++j) m[next() % m.size()] = "[]=;\r\n\" a\0"[next() % 10];
      ASSERT_EQ(run(m), 0) << m;
    }
  }
}

class ProfileFilesTest : public zelvo::test::MachineTest {
 protected:
  static fs::path Host(const std::string& winPath) { return *HostPathFromWinPath(winPath); }
  static std::string Bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
};

TEST_F(ProfileFilesTest, ReadWriteAndDeleteThroughTheDrives) {
  const std::string ini = "C:\\Users\\Public\\opera6.ini";
  Put(Host("C:\\Users\\Public") / "opera6.ini", kOpera);
  std::string value;
  EXPECT_EQ(GetPrivateProfileString("NETWORK", "Max Connections Server", "def", value, 256, "c:\\users\\public\\OPERA6.INI"), 1u);
  EXPECT_EQ(value, "8");
  SetLastError(kSentinel);
  EXPECT_EQ(GetPrivateProfileString("Network", "Missing", "def", value, 256, ini), 3u);
  EXPECT_EQ(value, "def");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  const std::string key = "Max Connections Server", sixteen = "16";
  ASSERT_TRUE(WritePrivateProfileString("Network", &key, &sixteen, ini)) << GetLastError();
  std::string expected = kOpera;
  expected.replace(expected.find("Max Connections Server = 8"), 26, "Max Connections Server=16");
  EXPECT_EQ(Bytes(Host(ini)), expected);

  ASSERT_TRUE(WritePrivateProfileString("Network", &key, nullptr, ini));
  EXPECT_EQ(GetPrivateProfileString("Network", key, "gone", value, 256, ini), 4u);
  ASSERT_TRUE(WritePrivateProfileString("cache", nullptr, nullptr, ini));
  std::string names;
  EXPECT_EQ(GetPrivateProfileSectionNames(names, 256, ini), 14u);  // the later header stays
  EXPECT_EQ(names, std::string("Network\0cache\0\0", 15));
  EXPECT_EQ(Bytes(Host(ini)).rfind("; Opera Preferences version 2.1\r\n", 0), 0u);
}

TEST_F(ProfileFilesTest, SectionFillsTheBufferAsWindowsDoes) {
  const std::string ini = "C:\\Users\\Public\\layout.ini";
  Put(Host("C:\\Users\\Public") / "layout.ini", "[S]\r\nab = 1\r\ncd\r\n[T]\r\n\xF0\x9F\x98\x80=x\r\n");
  using namespace std::string_literals;
  struct Row {
    const char* name;
    const char* section;
    DWORD size;
    DWORD returned;
    std::string buffer;
  } rows[] = {
      {"room to spare", "S", 100, 8, "ab=1\0cd\0\0"s},
      {"an exact fit", "S", 9, 8, "ab=1\0cd\0\0"s},
      {"one short: the last entry cut, two zeros after it", "S", 8, 6, "ab=1\0c\0\0"s},
      {"a cut at an entry's end", "S", 7, 5, "ab=1\0\0\0"s},
      {"cut inside the first entry", "S", 4, 2, "ab\0\0"s},
      {"only the two zeros fit", "S", 2, 0, "\0\0"s},
      {"a cut through a surrogate pair takes the whole character", "T", 3, 1, "\0\0\0"s},
  };
  for (const Row& r : rows) {
    std::string buffer;
    EXPECT_EQ(GetPrivateProfileSection(r.section, buffer, r.size, ini), r.returned) << r.name;
    EXPECT_EQ(buffer, r.buffer) << r.name;
  }
  std::string buffer = "stale";
  SetLastError(kSentinel);
  EXPECT_EQ(GetPrivateProfileSection("Missing", buffer, 100, ini), 0u);
  EXPECT_EQ(buffer, "\0"s);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(kSentinel);
  EXPECT_EQ(GetPrivateProfileSection("S", buffer, 100, "C:\\Users\\Public\\none.ini"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProfileFilesTest, StringFillsTheBufferAsWindowsDoes) {
  const std::string ini = "C:\\Users\\Public\\buffer.ini";
  Put(Host("C:\\Users\\Public") / "buffer.ini",
      "[S]\r\nkey = value\r\nsingle='quoted'\r\nodd=\"half'\r\nK2=x\r\nkey=again\r\n[T]\r\nface=\xF0\x9F\x98\x80!\r\n[s]\r\n");
  using namespace std::string_literals;
  const std::optional<std::string_view> none;
  struct Row {
    const char* name;
    std::optional<std::string_view> section, key, def;
    DWORD size;
    DWORD returned;
    std::string buffer;
  } rows[] = {
      {"room to spare", "S", "KEY", "d", 100, 5, "value"},
      {"an exact fit: the value and its zero", "S", "key", "d", 6, 5, "value"},
      {"one short: cut, size - 1", "S", "key", "d", 5, 4, "valu"},
      {"a buffer of one holds only the zero", "S", "key", "d", 1, 0, ""},
      {"single quotes go as double ones do", "S", "single", "d", 100, 6, "quoted"},
      {"quotes that do not match stay", "S", "odd", "d", 100, 6, "\"half'"},
      {"a cut through a surrogate pair drops the pair", "T", "face", "d", 2, 1, ""},
      {"the default loses its trailing blanks", "S", "missing", "def  \t", 100, 3, "def"},
      {"a null default is empty", "S", "missing", none, 100, 0, ""},
      {"the default is cut as a value is", "S", "missing", "default", 4, 3, "def"},
      {"null key: the section's keys once each, file order", "S", none, "d", 100, 18, "key\0single\0odd\0K2\0\0"s},
      {"null key, list cut: two zeros, size - 2", "S", none, "d", 9, 7, "key\0sin\0\0"s},
      {"null section: the sections", none, "key", "d", 100, 4, "S\0T\0\0"s},
      {"null section of a tiny buffer", none, none, "d", 3, 1, "S\0\0"s},
      {"null key of a missing section: an empty list", "U", none, "d", 100, 0, "\0"s},
  };
  for (const Row& r : rows) {
    std::string buffer = "stale";
    EXPECT_EQ(GetPrivateProfileString(r.section, r.key, r.def, buffer, r.size, ini), r.returned) << r.name;
    EXPECT_EQ(buffer, r.buffer) << r.name;
  }
}

// What the machine writes is an ini file another reader takes as such: python's configparser,
// strict about repeated sections and keys, reads back the values the machine reads.
TEST_F(ProfileFilesTest, ConfigparserReadsWhatWasWritten) {
  const std::string ini = "C:\\Users\\Public\\written.ini";
  const fs::path host = Host("C:\\Users\\Public") / "written.ini";
  Put(host, "; kept\r\n[User Prefs]\r\nHot List File Ver2=C:\\bookmarks.adr\r\nOld=1\r\n\r\n[Gone]\r\nx=1\r\n");
  auto write = [&](const char* section, std::optional<std::string> key, std::optional<std::string> value) {
    ASSERT_TRUE(WritePrivateProfileString(section, key ? &*key : nullptr, value ? &*value : nullptr, ini))
        << section << " " << GetLastError();
  };
  write("Performance", "Max Connections Server", "16");
  write("performance", "MAX CONNECTIONS SERVER", "20");  // the same key, whatever its case
  write("User Prefs", "Title", "Opera \xC3\xBC \xE2\x82\xAC");
  write("User Prefs", "Old", std::nullopt);
  write("Gone", std::nullopt, std::nullopt);
  write("Network", "HostName Expansion Prefix", "www.");
  write("Network", "Enable HostName Expansion", "");

  // Ours, section by section in file order.
  std::string ours;
  auto list = [](const std::string& buffer) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0'; at = buffer.find('\0', at) + 1)
      out.push_back(buffer.substr(at, buffer.find('\0', at) - at));
    return out;
  };
  std::string sections;
  GetPrivateProfileSectionNames(sections, 4096, ini);
  for (const std::string& section : list(sections)) {
    std::string keys;
    GetPrivateProfileString(section, std::nullopt, "", keys, 4096, ini);
    for (const std::string& key : list(keys)) {
      std::string value;
      GetPrivateProfileString(section, key, "", value, 4096, ini);
      ours += section + "\t" + key + "\t" + value + "\n";
    }
  }
  // Double quotes only, so the script goes to python3 -c inside single quotes.
  const std::string script =
      "import configparser,sys\n"
      "c=configparser.ConfigParser(delimiters=(\"=\",),comment_prefixes=(\";\",),interpolation=None,strict=True)\n"
      "c.optionxform=str\n"
      "c.read_string(open(sys.argv[1],encoding=\"utf-8\").read())\n"
      "for s in c.sections():\n"
      "  for k,v in c.items(s): print(s+\"\\t\"+k+\"\\t\"+v)\n";
  int rc = -1;
  const std::string read =
      zelvo::test::HostCommandOutput("python3 -c '" + script + "' '" + host.string() + "' 2>&1", &rc);
  ASSERT_EQ(rc, 0) << read;
  EXPECT_EQ(read, ours);
  EXPECT_EQ(ours,
            "User Prefs\tHot List File Ver2\tC:\\bookmarks.adr\n"
            "User Prefs\tTitle\tOpera \xC3\xBC \xE2\x82\xAC\n"
            "Performance\tMax Connections Server\t20\n"
            "Network\tHostName Expansion Prefix\twww.\n"
            "Network\tEnable HostName Expansion\t\n");
}

TEST_F(ProfileFilesTest, MissingFilesAndBareNames) {
  std::string value;
  SetLastError(kSentinel);
  EXPECT_EQ(GetPrivateProfileString("S", "k", "default", value, 256, "C:\\Users\\Public\\none.ini"), 7u);
  EXPECT_EQ(value, "default");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::string names = "stale";
  EXPECT_EQ(GetPrivateProfileSectionNames(names, 256, "C:\\Users\\Public\\none.ini"), 0u);
  EXPECT_EQ(names, std::string(1, '\0'));

  // Deleting in a missing file makes no file.
  const std::string k = "k";
  EXPECT_TRUE(WritePrivateProfileString("S", &k, nullptr, "C:\\Users\\Public\\none.ini"));
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\Public") / "none.ini"));

  // A bare name is a file of the Windows folder.
  const std::string v = "1";
  ASSERT_TRUE(WritePrivateProfileString("boot", &k, &v, "zelvo.ini")) << GetLastError();
  EXPECT_EQ(Bytes(Host("C:\\Windows") / "zelvo.ini"), "[boot]\r\nk=1\r\n");
  EXPECT_EQ(GetPrivateProfileString("boot", "k", "", value, 256, "C:\\WINDOWS\\zelvo.ini"), 1u);
}

TEST_F(ProfileFilesTest, RefusesWhatWouldBreakTheFile) {
  const std::string ini = "C:\\Users\\Public\\refused.ini";
  const std::string good = "k", value = "v";
  const std::string badKeys[] = {"k=x", "[k", "", " k", "k\r\n[Evil]"};
  const std::string badValue = "v\r\n[Evil]\r\nk=x";
  for (const std::string& key : badKeys) {
    SetLastError(kSentinel);
    EXPECT_FALSE(WritePrivateProfileString("S", &key, &value, ini)) << key;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << key;
  }
  EXPECT_FALSE(WritePrivateProfileString("S]x", &good, &value, ini));
  EXPECT_FALSE(WritePrivateProfileString("", &good, &value, ini));
  EXPECT_FALSE(WritePrivateProfileString("S", &good, &badValue, ini));
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\Public") / "refused.ini"));
}

TEST_F(ProfileFilesTest, NoFileButARegularOneIsRead) {
  // A FIFO is refused at once rather than waited on; a file too large is refused unread.
  const fs::path folder = Host("C:\\Users\\Public");
  ASSERT_EQ(::mkfifo((folder / "fifo.ini").c_str(), 0644), 0);
  std::string value;
  SetLastError(kSentinel);
  EXPECT_EQ(GetPrivateProfileString("S", "k", "d", value, 256, "C:\\Users\\Public\\fifo.ini"), 1u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const std::string k = "k", v = "v";
  SetLastError(kSentinel);
  EXPECT_FALSE(WritePrivateProfileString("S", &k, &v, "C:\\Users\\Public\\fifo.ini"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  Put(folder / "huge.ini", "[S]\nk=v\n");
  fs::resize_file(folder / "huge.ini", (16u << 20) + 1);
  SetLastError(kSentinel);
  EXPECT_EQ(GetPrivateProfileString("S", "k", "d", value, 256, "C:\\Users\\Public\\huge.ini"), 1u);
  EXPECT_EQ(value, "d");
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  SetLastError(kSentinel);
  EXPECT_FALSE(WritePrivateProfileString("S", &k, &v, "C:\\Users\\Public\\huge.ini"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(fs::file_size(folder / "huge.ini"), (16u << 20) + 1);
}

}  // namespace
