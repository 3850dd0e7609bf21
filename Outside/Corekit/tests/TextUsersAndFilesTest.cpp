// Corekit's term test and GUID packing, localisable registry texts, the program search of the
// command-line splitter, the user list, and the file unit.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Outside/Corekit/Encodedecode.h"
#include "Outside/Corekit/Stringhelper.h"
#include "Outside/Corekit/Unetapi.h"
#include "Outside/Corekit/Zvfileutils.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Strings.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/modules/ModuleStrings.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using win::HKEY_LOCAL_MACHINE;

namespace {

TEST(Stringhelper, TermTestAndPackedGuids) {
  const std::vector<std::string> terms = {"Update", "Service Pack"};
  struct Row {
    const char* text;
    int flag;
    bool in;
  } rows[] = {
      {"Security UPDATE for Windows", 0, true}, {"Security UPDATE for Windows", 1, true},
      {"Updater 2", 0, true},                   {"Updater 2", 1, false},
      {"Office Service Pack 3", 1, true},       {"AutoUpdate", 1, false},
      {"(update)", 1, true},                    {"Quillpad Notes", 0, false},
  };
  for (const auto& r : rows) EXPECT_EQ(Stringhelper::IsIn(terms, r.text, r.flag), r.in) << r.text << " " << r.flag;
  EXPECT_FALSE(Stringhelper::IsIn({""}, "anything"));

  EXPECT_EQ(Stringhelper::GUIDStringToCompressedGUIDString("{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}"),
            "04A2C1F6E7B355C4A9E1D2B4C8E7F910");
  EXPECT_EQ(Stringhelper::GUIDStringToCompressedGUIDString("{6f1c2a40-3b7e-4c55-9a1e-2d4b8c7e9f01}"),
            "04A2C1F6E7B355C4A9E1D2B4C8E7F910");
  for (const char* bad : {"", "{}", "6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01", "{6F1C2A40-3B7E-4C55-9A1E+2D4B8C7E9F01}",
                          "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F0G}"})
    EXPECT_EQ(Stringhelper::GUIDStringToCompressedGUIDString(bad), "") << bad;
}

TEST(Stringhelper, WildCardMasksAndReplacements) {
  struct Row {
    const char* name;
    const char* text;
    const char* mask;
    bool caseSensitive;
    bool matches;
  } const rows[] = {
      {"a run and an extension", "REPORT.DOC", "*.doc", false, true},
      {"case counts when asked", "REPORT.DOC", "*.doc", true, false},
      {"a run may be empty", "abc", "a*bc", false, true},
      {"one character exactly", "abc", "a?c", false, true},
      {"no character for the one", "ac", "a?c", false, false},
      {"the whole text must match", "abcd", "a?c", false, false},
      {"a run backtracks", "aXbXbc", "a*bc", false, true},
      {"a dot is only a dot", "name", "name.*", false, false},
      {"one character is a whole UTF-8 character", "Ä.TXT", "?.txt", false, true},
      {"letters beyond ASCII without case", "ärger", "ÄR*", false, true},
      {"an empty mask takes only an empty text", "", "", false, true},
      {"an empty mask and a text", "x", "", false, false},
      {"a stray byte is one character", "a\xE5" "b", "a?b", false, true},
      {"a long mask of runs does not take long", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
       "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c", false, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(Stringhelper::MatchWildCard(r.text, r.mask, '?', '*', r.caseSensitive), r.matches) << r.name;
  // Other wildcard characters: '*' and '?' are then plain characters.
  EXPECT_TRUE(Stringhelper::MatchWildCard("abbbc", "a#c", '%', '#'));
  EXPECT_TRUE(Stringhelper::MatchWildCard("abc", "a%c", '%', '#'));
  EXPECT_FALSE(Stringhelper::MatchWildCard("abc", "a*", '%', '#'));
  EXPECT_FALSE(Stringhelper::MatchWildCard("a?c", "abc"));  // '?' in the text is just a character

  EXPECT_EQ(Stringhelper::Replace("a\x05" "b\x05", "\x05", "\xE5"), "a\xE5" "b\xE5");
  EXPECT_EQ(Stringhelper::Replace("aaa", "a", "aa"), "aaaaaa");  // replacements are not searched again
  EXPECT_EQ(Stringhelper::Replace("abcabc", "bc", ""), "aa");
  EXPECT_EQ(Stringhelper::Replace("abc", "", "x"), "abc");
}

TEST(Stringhelper, MenuTextsQuotesAndFields) {
  struct Row {
    const char* text;
    const char* noAccel;
    const char* noQuotes;
  } rows[] = {
      {"&Open", "Open", "&Open"},
      {"Save && &Exit", "Save & Exit", "Save && &Exit"},
      {"trailing&", "trailing", "trailing&"},
      {"\"C:\\Program Files\\a b.exe\" \"x\"", "\"C:\\Program Files\\a b.exe\" \"x\"",
       "C:\\Program Files\\a b.exe x"},
      {"", "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Stringhelper::RemoveAccelChar(r.text), r.noAccel) << r.text;
    EXPECT_EQ(Stringhelper::RemoveQuotationMarks(r.text), r.noQuotes) << r.text;
  }
  EXPECT_EQ(Stringhelper::ParamX("HKEY_CLASSES_ROOT\\.txt\\ShellNew", 2, "\\"), ".txt");
  EXPECT_EQ(Stringhelper::ParamX("1*C:\\Docs\\report.doc*x", 2, "*"), "C:\\Docs\\report.doc");
  EXPECT_EQ(Stringhelper::ParamX("a*b", 1, "*"), "a");
  EXPECT_EQ(Stringhelper::ParamX("a*b", 3, "*"), "");
  EXPECT_EQ(Stringhelper::ParamX("a*b", 0, "*"), "");
  EXPECT_EQ(Stringhelper::ParamX("a::b::c", 3, "::"), "c");
  EXPECT_EQ(Stringhelper::ParamX("abc", 1, ""), "");
}

// Python's quopri reads what the encoder writes and the decoder reads what quopri writes (with its
// soft line breaks); where quopri breaks no line, the two encodings are the same to the byte.
// One Python run answers for every text.
TEST(Encodedecode, QuotedPrintableAgreesWithPythonsQuopri) {
  auto hex = [](std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out = "x";  // never an empty argument
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  auto unhex = [](std::string_view text) {
    std::string raw;
    for (std::size_t i = 1; i + 1 < text.size(); i += 2)
      raw += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return raw;
  };
  const std::string texts[] = {
      "HKEY_CLASSES_ROOT\\.txt",
      "Grüße aus Köln, ツール",
      "a=b c\td",
      "trailing blank ",
      std::string("nul\0and\x7f\x01", 9),
      "two\r\nlines\r\n",
      std::string(200, 'x') + " and a long tail of text that quopri breaks into lines " + std::string(100, '='),
      "",
  };
  // For each text: quopri's decoding of our encoding, then quopri's own encoding.
  std::string command =
      "python3 -c 'import quopri,sys\n"
      "for a in sys.argv[1:]:\n"
      "  d = bytes.fromhex(a[1:])\n"
      "  print(\"x\" + quopri.decodestring(d).hex() if a[0] == \"o\" else "
      "\"x\" + quopri.encodestring(d, quotetabs=True).hex())'";
  for (const std::string& text : texts) {
    std::string ours = hex(Encodedecode::EncodeQuotedPrintable(text, true));
    ours[0] = 'o';
    command += " " + ours + " " + hex(text);
  }
  int rc = -1;
  std::istringstream lines(zelvo::test::HostCommandOutput(command, &rc));
  ASSERT_EQ(rc, 0);
  for (const std::string& text : texts) {
    std::string decodedOurs, theirsHex;
    ASSERT_TRUE(std::getline(lines, decodedOurs) && std::getline(lines, theirsHex)) << text;
    const std::string ours = Encodedecode::EncodeQuotedPrintable(text, true);
    EXPECT_EQ(ours.find_first_of(" \t\r\n"), std::string::npos) << text;
    EXPECT_EQ(unhex(decodedOurs), text) << "quopri reading ours: " << ours;
    const std::string theirs = unhex(theirsHex);
    EXPECT_EQ(Encodedecode::DecodeQuotedPrintable(theirs), text) << "reading quopri's: " << theirs;
    if (theirs.find('\n') == std::string::npos) EXPECT_EQ(ours, theirs) << text;
    EXPECT_EQ(Encodedecode::DecodeQuotedPrintable(ours), text);
  }
  // Blanks stay without the flag, but not at the end; an "=" that starts no escape stays.
  EXPECT_EQ(Encodedecode::EncodeQuotedPrintable("a b\t", false), "a b=09");
  EXPECT_EQ(Encodedecode::DecodeQuotedPrintable("=4a=4A=zz=4"), "JJ=zz=4");
}

TEST(Encodedecode, UrlDecoding) {
  EXPECT_EQ(Encodedecode::UrlDecode("file:///C:/My%20Music/song%C3%A9.mp3"), "file:///C:/My Music/songé.mp3");
  EXPECT_EQ(Encodedecode::UrlDecode("100%25+%zz%4"), "100%+%zz%4");
  const std::string text = "C:\\Docs\\a b&c=d.txt";
  EXPECT_EQ(Encodedecode::UrlDecode(Encodedecode::UrlEncode(text)), text);
}

TEST(ModuleStrings, TableShapes) {
  struct Row {
    const char* name;
    std::string bytes;
    bool table;
    bool found;
    const char* text;
  } rows[] = {
      {"plain", "STRINGTABLE\n101\tLumen Works\n", true, true, "Lumen Works"},
      {"crlf and escapes", "STRINGTABLE\r\n7\tx\r\n101\tTwo\\nlines \\\\ here\r\n", true, true, "Two\nlines \\ here"},
      {"other id", "STRINGTABLE\n102\tOther\n", true, false, ""},
      {"garbage lines", "STRINGTABLE\n\t\n101\n1x1\tno\n999999\tno\n", true, false, ""},
      {"no header", "101\tLumen\n", false, false, ""},
      {"bad utf8", "STRINGTABLE\n101\t\xff\xfe\n", true, false, ""},
  };
  for (const auto& r : rows) {
    std::string text;
    bool found = true;
    EXPECT_EQ(win::modules::FindStringInTable(r.bytes, 101, text, found), r.table) << r.name;
    EXPECT_EQ(found, r.found) << r.name;
    if (r.found) {
      EXPECT_EQ(text, r.text) << r.name;
    }
  }
}

class CorekitAppsTest : public zelvo::test::TuningMachineTest {
 protected:
  fs::path Drive() const { return win::machine::Folder() / "drive_c"; }
  void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
};

TEST_F(CorekitAppsTest, LocalizedRegistryStrings) {
  WriteFile(Drive() / "Program Files" / "Lumen" / "lumenres.dll", "STRINGTABLE\n101\tLumen Works Ltd.\n");
  WriteFile(Drive() / "Windows" / "System32" / "sysres.dll", "STRINGTABLE\n5\tThe System\n");
  WriteFile(Drive() / "Program Files" / "Lumen" / "code.dll", "MZ\x90\n");
  const std::string key = "SOFTWARE\\LocalizedTest";
  struct Row {
    const char* value;
    const char* expected;
  } rows[] = {
      {"Plain Publisher", "Plain Publisher"},
      {"@C:\\Program Files\\Lumen\\lumenres.dll,-101", "Lumen Works Ltd."},
      {"@%ProgramFiles%\\Lumen\\lumenres.dll,-101", "Lumen Works Ltd."},
      {"@sysres.dll,-5", "The System"},
      {"@C:\\Program Files\\Lumen\\lumenres.dll,-102", "def"},
      {"@C:\\Program Files\\Lumen\\code.dll,-101", "def"},
      {"@C:\\Program Files\\Lumen\\missing.dll,-101", "def"},
      {"@C:\\Program Files\\Lumen\\lumenres.dll,101", "def"},
      {"@C:\\Program Files\\Lumen\\lumenres.dll,-", "def"},
      {"@C:\\Program Files\\Lumen\\lumenres.dll,-99999999999", "def"},
      {"", ""},
  };
  for (const auto& r : rows) {
    ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, key, "Publisher", r.value), 0);
    EXPECT_EQ(Zvregistry::GetLocalizedStringFromRegistry(HKEY_LOCAL_MACHINE, key, "Publisher", "def"), r.expected)
        << r.value;
  }
  EXPECT_EQ(Zvregistry::GetLocalizedStringFromRegistry(HKEY_LOCAL_MACHINE, key, "Missing", "def"), "def");
}

TEST_F(CorekitAppsTest, BareProgramNamesAreFoundInTheSystemFolder) {
  WriteFile(Drive() / "Windows" / "System32" / "MsiExec.exe", "");
  std::string program, arguments;
  ASSERT_TRUE(Zvregistry::FindFileAndVerifyArguments("MsiExec.exe /X{6F1C2A40}", program, arguments));
  EXPECT_TRUE(win::NamesEqual(program, "C:\\Windows\\System32\\MsiExec.exe")) << program;
  EXPECT_EQ(arguments, "/X{6F1C2A40}");
  EXPECT_FALSE(Zvregistry::FindFileAndVerifyArguments("NoSuchTool.exe /X", program, arguments));
}

TEST_F(CorekitAppsTest, UserListCarriesHives) {
  Unetapi::TZVUsers users;
  ASSERT_TRUE(users.Refresh());
  ASSERT_GT(users.Count(), 0u);
  for (std::size_t i = 0; i < users.Count(); ++i) {
    const auto& u = users.Item(i);
    EXPECT_EQ(u.Hive.SID.rfind("S-1-5-21-", 0), 0u) << u.Name << " " << u.Hive.SID;
    EXPECT_EQ(u.Hive.FileName, "C:\\Users\\" + u.Name + "\\NTUSER.DAT");
  }
}

TEST_F(CorekitAppsTest, FileUnit) {
  struct Row {
    const char* folder;
    const char* path;
    bool sub;
  } rows[] = {
      {"C:\\Users\\Public\\Start Menu", "c:\\users\\public\\start menu\\Programs\\x.lnk", true},
      {"C:\\Users\\Public\\Start Menu\\", "C:\\Users\\Public\\Start Menu", true},
      {"C:\\Users\\Public\\Start", "C:\\Users\\Public\\Start Menu\\x.lnk", false},
      {"C:\\", "C:\\Windows", true},
      {"", "C:\\Windows", false},
  };
  for (const auto& r : rows) EXPECT_EQ(Zvfileutils::IsSubDir(r.folder, r.path), r.sub) << r.folder << " | " << r.path;

  WriteFile(Drive() / "Menu" / "a.lnk", "");
  WriteFile(Drive() / "Menu" / "Sub" / "b.LNK", "");
  WriteFile(Drive() / "Menu" / "c.txt", "");
  WriteFile(Drive() / "Elsewhere" / "secret.lnk", "");
  fs::create_directory_symlink(Drive() / "Elsewhere", Drive() / "Menu" / "Linked");
  std::vector<std::string> files;
  Zvfileutils::AddFilesToList("C:\\Menu", "*.lnk", files, true);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"C:\\Menu\\Sub\\b.LNK", "C:\\Menu\\a.lnk"}));

  win::FILETIME epoch = win::FileTimeFromUnixSeconds(0);
  Corekit::TDateTime date = Zvfileutils::FileTimeToDateTime(epoch);
  EXPECT_NEAR(date, 25569.0, 1.0);  // 1 January 1970, within the host's zone offset
}

}  // namespace
