// .reg text: byte-exact round trips, the accepted forms, and files refused whole.
#include <gtest/gtest.h>

#include "Platform/core/Strings.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

using namespace win;

namespace {

class RegFileTest : public zelvo::test::MachineTest {};

struct Value {
  std::string name;
  DWORD type;
  std::vector<BYTE> data;
};

std::vector<Value> ReadAll(HKEY root, const char* path) {
  std::vector<Value> out;
  RegKey k;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, k.put())) return out;
  Value v;
  for (DWORD i = 0; RegEnumValue(k.get(), i, &v.name, &v.type, &v.data) == ERROR_SUCCESS; ++i) out.push_back(v);
  return out;
}

bool operator==(const Value& a, const Value& b) { return a.name == b.name && a.type == b.type && a.data == b.data; }

TEST_F(RegFileTest, RoundTripIsByteExactForEveryType) {
  std::vector<BYTE> long_binary(300);
  for (std::size_t i = 0; i < long_binary.size(); ++i) long_binary[i] = static_cast<BYTE>(i * 7);
  std::vector<Value> values = {
      {"", REG_SZ, RegStringData("default value")},
      {"sz", REG_SZ, RegStringData("quote \" backslash \\ end\\")},
      {"sz unicode \xE2\x82\xAC", REG_SZ, RegStringData("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80")},
      {"sz empty", REG_SZ, RegStringData("")},
      {"sz no terminator", REG_SZ, {'a', 0, 'b', 0}},
      {"sz odd length", REG_SZ, {'a', 0, 'b'}},
      {"sz inner nul", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}},
      {"sz line break", REG_SZ, RegStringData("one\r\ntwo")},
      {"expand", REG_EXPAND_SZ, RegStringData("%SystemRoot%\\system32")},
      {"binary", REG_BINARY, long_binary},
      {"binary empty", REG_BINARY, {}},
      {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"dword odd size", REG_DWORD, {1, 2}},
      {"multi", REG_MULTI_SZ, RegMultiStringData({"one", "two \"2\"", ""})},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"none", REG_NONE, {}},
      {"none data", REG_NONE, {0xAA}},
      {"big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
      {"odd type", 0xABCDEF, {1, 2, 3}},
      {"name \"quoted\" \\", REG_DWORD, {1, 0, 0, 0}},
  };
  RegKey k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip\\Sub Key", 0, KEY_ALL_ACCESS, k.put()), 0);
  for (auto const& v : values)
    ASSERT_EQ(RegSetValueEx(k.get(), v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size())), 0) << v.name;
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip", "top", 5), 0);

  for (bool utf8 : {false, true}) {
    std::string text;
    ASSERT_EQ(ExportRegText(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip", &text, utf8), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip"), ERROR_SUCCESS);
    RegFileResult r = ImportRegText(text);
    ASSERT_TRUE(r) << r.message;
    std::vector<Value> back = ReadAll(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip\\Sub Key");
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(back[i] == values[i]) << values[i].name;
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip", "top"), 5u);
    std::string again;
    ASSERT_EQ(ExportRegText(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip", &again, utf8), ERROR_SUCCESS);
    EXPECT_EQ(again, text);
  }
}

TEST_F(RegFileTest, ReadsWhatTheRegistryEditorWrites) {
  std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_CURRENT_USER\\Software\\Imported]\r\n"
      "@=\"default\"\r\n"
      "\"Dword\"=dword:0000002a\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,\\\r\n"
      "  00,00\r\n"
      "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"Gone\"=-\r\n"
      "\r\n"
      "[-HKEY_CURRENT_USER\\Software\\Imported\\Old]\r\n";
  ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Imported", "Gone", 1), 0);
  ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Imported\\Old\\Deeper", "x", 1), 0);
  // Also as UTF-16LE with its byte-order mark.
  auto wide = Utf8ToUtf16LEBytes(text);
  std::string utf16 = "\xFF\xFE" + std::string(wide.begin(), wide.end());
  for (const std::string& bytes : {text, utf16}) {
    RegFileResult r = ImportRegText(bytes);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, "Software\\Imported", ""), "default");
    EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, "Software\\Imported", "Dword"), 42u);
    EXPECT_EQ(RegGetMultiString(HKEY_CURRENT_USER, "Software\\Imported", "Multi"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, "Software\\Imported", "Qword"), 1u);
    EXPECT_FALSE(RegGetDword(HKEY_CURRENT_USER, "Software\\Imported", "Gone"));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Software\\Imported\\Old"));
  }
}

TEST_F(RegFileTest, MalformedFileIsRefusedWholeWithItsLine) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Bad]\n\"ok\"=dword:1\n";
  struct {
    const char* what;
    std::string text;
    std::size_t line;
  } rows[] = {
      {"no header", "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Bad]\n", 1},
      {"empty file", "", 1},
      {"unknown root", head + "[HKEY_NOWHERE\\x]\n", 5},
      {"key without bracket", head + "[HKEY_CURRENT_USER\\Software\\x\n", 5},
      {"bad hex byte", head + "\"h\"=hex:01,zz\n", 5},
      {"hex byte too long", head + "\"h\"=hex:012\n", 5},
      {"bad dword", head + "\"d\"=dword:123456789\n", 5},
      {"dword not hex", head + "\"d\"=dword:12g4\n", 5},
      {"bad type", head + "\"t\"=hex(zz):01\n", 5},
      {"unterminated name", head + "\"name=dword:1\n", 5},
      {"unterminated string", head + "\"s\"=\"abc\n", 5},
      {"unknown escape", head + "\"s\"=\"a\\qb\"\n", 5},
      {"text after string", head + "\"s\"=\"a\" junk\n", 5},
      {"missing equals", head + "\"s\" \"a\"\n", 5},
      {"unknown form", head + "\"s\"=word:1\n", 5},
      {"value before key", "Windows Registry Editor Version 5.00\n\"v\"=dword:1\n", 2},
      {"value in deleted key", head + "[-HKEY_CURRENT_USER\\Software\\Gone]\n\"v\"=dword:1\n", 6},
      {"continued line counted from its start", head + "\"h\"=hex:01,\\\n  02,\\\n  xx\n", 5},
      {"odd UTF-16", "\xFF\xFE\x41", 1},
      {"invalid UTF-8", head + "\"s\"=\"\xC3\x28\"\n", 5},
  };
  for (auto const& r : rows) {
    RegFileResult res = ImportRegText(r.text);
    EXPECT_EQ(res.error, ERROR_INVALID_DATA) << r.what;
    EXPECT_EQ(res.line, r.line) << r.what << ": " << res.message;
    EXPECT_NE(res.message.find("line " + std::to_string(r.line)), std::string::npos) << r.what;
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Software\\Bad")) << r.what;
  }
}

TEST_F(RegFileTest, ChangeRefusedHalfWayLeavesEveryHiveAsItWas) {
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_CURRENT_USER\\Software\\Half]\n"
      "\"v\"=dword:1\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Half]\n"
      "\"v\"=dword:1\n"
      "[HKEY_LOCAL_MACHINE\\NotAHive]\n";
  RegFileResult r = ImportRegText(text);
  EXPECT_EQ(r.error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(r.line, 6u);
  EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Software\\Half"));
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Half"));
}

TEST_F(RegFileTest, ExportWritesFilesTheImportReads) {
  zelvo::test::TempDir dir;
  auto file = dir.path() / "zelvo.reg";
  ASSERT_EQ(ExportRegFile(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", file), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling", 9), 0);
  RegFileResult r = ImportRegFile(file);
  ASSERT_TRUE(r) << r.message;
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling"), 0u);
  EXPECT_EQ(ImportRegFile(dir.path() / "missing.reg").error, ERROR_FILE_NOT_FOUND);
}

TEST(RegFileParser, SurvivesMutatedInput) {
  std::string text;
  {
    zelvo::test::FreshMachine machine;
    ASSERT_EQ(RegSetBinary(HKEY_CURRENT_USER, "Software\\Fuzz", "b", std::vector<BYTE>(100, 0x5A)), 0);
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, "Software\\Fuzz", "s", "a \"quoted\" \\ text"), 0);
    ASSERT_EQ(ExportRegText(HKEY_CURRENT_USER, "Software\\Fuzz", &text), ERROR_SUCCESS);
  }
  auto run = [](const std::string& s) {
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(run(text), 0);
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (std::size_t cut = 0; cut <= text.size(); ++cut) EXPECT_EQ(run(text.substr(0, cut)), 0);
  for (int i = 0; i < 3000; ++i) {
    std::string m = text;
    for (int j = 0, n = 1 + next() % 4; j < n; ++j) m[next() % m.size()] = static_cast<char>(next() >> 8);
    EXPECT_EQ(run(m), 0);
  }
}

}  // namespace
