// The shortcut reader and writer: every shape the writer makes read as lnkinfo reads it, the
// target as the shell resolves it, program information files, and bad bytes.
#include "Platform/shell/ShellLink.h"

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "tools/testsupport/LnkBytes.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace win {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes Ansi(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
// A counted string of the string-data section, in UTF-16.
Bytes Counted(std::string_view s) {
  Bytes wide = Utf8ToUtf16LEBytes(s, false);
  Bytes b = {static_cast<std::uint8_t>(wide.size() / 2), static_cast<std::uint8_t>(wide.size() / 512)};
  Append(b, wide);
  return b;
}

// The header of a shortcut with the given link flags.
Bytes Header(std::uint32_t flags) {
  Bytes b = MakeShellLink("C:\\x");
  b.resize(0x4C);
  Put32(b, 20, flags);
  return b;
}

// An empty item-ID list, then link info in its oldest form (ANSI only, 0x1C header) whose path
// is a base and a common suffix.
Bytes AnsiLinkInfoAfterIdList(std::string_view base, std::string_view suffix) {
  Bytes b = Header(0x01 | 0x02);
  Append(b, {2, 0, 0, 0});
  const Bytes volume = {0x11, 0, 0, 0, 3, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x10, 0, 0, 0, 0};
  Bytes info(0x1C, 0);
  Append(info, volume);
  const std::size_t baseAt = info.size();
  Append(info, Ansi(base));
  const std::size_t suffixAt = info.size();
  Append(info, Ansi(suffix));
  Put32(info, 0x00, static_cast<std::uint32_t>(info.size()));
  Put32(info, 0x04, 0x1C);
  Put32(info, 0x08, 1);
  Put32(info, 0x0C, 0x1C);
  Put32(info, 0x10, static_cast<std::uint32_t>(baseAt));
  Put32(info, 0x18, static_cast<std::uint32_t>(suffixAt));
  Append(b, info);
  Append(b, {0, 0, 0, 0});
  return b;
}

// No link info: a name and a relative path in UTF-16.
Bytes RelativeOnly(std::string_view name, std::string_view relative) {
  Bytes b = Header(0x04 | 0x08 | 0x80);
  Append(b, Counted(name));
  Append(b, Counted(relative));
  Append(b, {0, 0, 0, 0});
  return b;
}

// What lnkinfo prints for `field` ("Local path", "Relative path"); empty when it refuses the file.
std::string LnkInfo(const Bytes& bytes, const std::string& field, const std::filesystem::path& folder) {
  const auto file = folder / "fixture.lnk";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return zelvo::test::LnkInfoField(file, field);
}

TEST(ShellLink, AgreesWithLnkinfo) {
  zelvo::test::TempDir dir;
  const Bytes made = MakeShellLink("D:\\Ünïcode\\ツール.exe");
  struct Row {
    const char* name;
    Bytes bytes;
    const char* field;       // lnkinfo's line for the target
    const char* ourPrefix;   // what our reader puts before it (the link's own folder)
  } rows[] = {
      {"Unicode link info, as the machine writes it", made, "Local path", ""},
      {"ANSI link info after an item-ID list, base and suffix", AnsiLinkInfoAfterIdList("C:\\Tools\\", "app.exe"),
       "Local path", ""},
      {"no link info: the relative path from the link's folder", RelativeOnly("Tool", "..\\Tool\\tool.exe"),
       "Relative path", "C:\\Links\\"},
  };
  for (const Row& r : rows) {
    const std::string expected = LnkInfo(r.bytes, r.field, dir.path());
    ASSERT_FALSE(expected.empty()) << r.name << ": lnkinfo read no target";
    const ShellLinkResult ours = ReadShellLinkTarget(r.bytes.data(), r.bytes.size(), "C:\\Links");
    ASSERT_TRUE(ours.target) << r.name << ": " << ours.error;
    EXPECT_EQ(*ours.target, r.ourPrefix + expected) << r.name;
  }

  // Cut inside its link info: lnkinfo cannot open it and the reader says why.
  const Bytes cut(made.begin(), made.begin() + 0x4C + 0x30);
  EXPECT_EQ(LnkInfo(cut, "Local path", dir.path()), "");
  const ShellLinkResult refused = ReadShellLinkTarget(cut.data(), cut.size(), "C:\\Links");
  EXPECT_FALSE(refused.target);
  EXPECT_EQ(refused.error, "The link info size is out of range.");
}

TEST(ShellLink, BadInputGetsAClearError) {
  auto good = MakeShellLink("C:\\Program Files\\Tool\\tool.exe");
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t patchAt;
    std::uint8_t value;
    const char* error;
  } cases[] = {
      {"empty", 0, 0, 0, "The file is shorter than a shortcut header."},
      {"short header", 40, 0, 0, "The file is shorter than a shortcut header."},
      {"header size", good.size(), 0, 0x4D, "The header size is not 76 bytes."},
      {"class id", good.size(), 5, 0x00, "The file is not a shell link."},
      {"link info cut", 0x4C + 0x10, 0, 0x4C, "The link info header runs beyond the end of the file."},
      {"link info size", good.size(), 0x4C + 1, 0x7F, "The link info size is out of range."},
      {"header size inside info", good.size(), 0x4C + 4, 0xFF, "The link info header size is out of range."},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes.resize(c.size);
    if (c.patchAt < bytes.size()) bytes[c.patchAt] = c.value;
    auto r = ReadShellLinkTarget(bytes.data(), bytes.size());
    EXPECT_FALSE(r.target) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // A relative path counted past the end of the file.
  Bytes rel = RelativeOnly("Tool", "tool.exe");
  rel.resize(rel.size() - 8);
  EXPECT_EQ(ReadShellLinkTarget(rel.data(), rel.size(), "C:\\Links").error, "A string runs beyond the end of the file.");
}

// Everything lnkinfo prints of a shortcut: the "Link information" lines by name, and the item-ID
// list's names in order (each item's "Shell folder name", "Volume name" or "Long name").
struct LnkInfoDump {
  bool read = false;
  std::map<std::string, std::string> fields;
  std::vector<std::string> items;
  std::string text;
};

LnkInfoDump RunLnkInfo(const Bytes& bytes, const std::filesystem::path& folder) {
  const auto file = folder / "shape.lnk";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  LnkInfoDump dump;
  int rc = -1;
  dump.text = zelvo::test::HostCommandOutput("lnkinfo '" + file.string() + "' 2>/dev/null", &rc);
  dump.read = rc == 0;
  std::istringstream lines(dump.text);
  std::string line, section;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '\t') section = line;
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name(Trim(line.substr(0, colon)));
    const std::string value = line.substr(colon + 2);
    if (section == "Link information:" && line.rfind("\t\t", 0) != 0) dump.fields[name] = value;
    if (section == "Link target identifier:" &&
        (name == "Shell folder name" || name == "Volume name" || name == "Long name"))
      dump.items.push_back(value);
  }
  return dump;
}

std::string Hex8(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// The shapes the writer makes, as the default machine and the cleaner's tables use them.
struct Shape {
  const char* name;
  ShellLink link;
  ShellLinkShape layout;
  const char* target;       // ShellLinkPath with the test's expander, from "C:\Links"
};

std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  {
    ShellLink l;
    l.idListPath = "C:\\Program Files\\Tool Kit\\tööl.exe";
    l.localPath = "C:\\Program Files\\Tool Kit\\tööl.exe";
    l.driveSerial = 0x1234ABCD;
    l.volumeLabel = "SYSTEM";
    l.description = "Tööl, the kit's own";
    l.relativePath = "..\\Program Files\\Tool Kit\\tööl.exe";
    l.workingDirectory = "C:\\Program Files\\Tool Kit";
    l.arguments = "/open \"C:\\Docs\\a b.txt\"";
    l.iconLocation = "C:\\Program Files\\Tool Kit\\tool.ico";
    l.iconIndex = 3;
    l.showCommand = 7;
    l.hotKey = 0x0654;
    l.fileSize = 12345;
    l.fileAttributes = 0x21;
    l.creationTime = 0x01D0000000000000;
    shapes.push_back({"every string, item-ID list and Unicode link info", l, {}, "C:\\Program Files\\Tool Kit\\tööl.exe"});
  }
  {
    ShellLink l;
    l.localPath = "C:\\PROGRA~1\\TOOLKI~1\\TOOL.EXE";
    l.description = "Short names";
    l.arguments = "-x";
    shapes.push_back({"8.3 path, ANSI strings and the oldest link info", l, {false, false},
                      "C:\\PROGRA~1\\TOOLKI~1\\TOOL.EXE"});
  }
  {
    ShellLink l;
    l.networkPath = "\\\\fileserver\\share\\Reports\\q3.xls";
    l.deviceName = "N:";
    shapes.push_back({"a share through a mapped drive", l, {}, "N:\\Reports\\q3.xls"});
  }
  {
    ShellLink l;
    l.networkPath = "\\\\fileserver\\share\\Reports\\q4.xls";
    shapes.push_back({"a share without a drive", l, {false, true}, "\\\\fileserver\\share\\Reports\\q4.xls"});
  }
  {
    ShellLink l;
    l.localPath = "F:\\Photos\\album.exe";
    l.driveType = 2;  // DRIVE_REMOVABLE
    l.volumeLabel = "STICK";
    shapes.push_back({"a removable drive", l, {}, "F:\\Photos\\album.exe"});
  }
  {
    ShellLink l;
    l.idListPath = "C:\\Program Files\\Tool Kit\\tool.exe";
    l.environmentTarget = "%ProgramFiles%\\Tool Kit\\tool.exe";
    l.iconEnvironment = "%SystemRoot%\\system32\\shell32.dll";
    l.iconLocation = "%SystemRoot%\\system32\\shell32.dll";
    l.iconIndex = 4;
    shapes.push_back({"an environment-variable target and icon", l, {}, "<%ProgramFiles%\\Tool Kit\\tool.exe>"});
  }
  {
    ShellLink l;
    l.idListPath = "C:\\Windows\\Installer\\{90120000-0030-0000-0000-0000000FF1CE}\\wordicon.exe";
    l.installerId = "w_]gAVn-0Q?`eRZN3x)F>xWordFiles";
    l.description = "Word";
    shapes.push_back({"an advertised installer shortcut", l, {},
                      "C:\\Windows\\Installer\\{90120000-0030-0000-0000-0000000FF1CE}\\wordicon.exe"});
  }
  {
    ShellLink l;
    l.idListPath = "D:\\Games\\Old Game\\game.exe";
    shapes.push_back({"an item-ID list alone", l, {}, "D:\\Games\\Old Game\\game.exe"});
  }
  {
    ShellLink l;
    l.relativePath = "..\\Tool\\tool.exe";
    l.workingDirectory = "C:\\Tool";
    shapes.push_back({"a relative path alone", l, {}, "C:\\Links\\..\\Tool\\tool.exe"});
  }
  return shapes;
}

std::optional<std::string> Bracket(std::string_view p) { return "<" + std::string(p) + ">"; }

// Every field that both the reader and lnkinfo give of `bytes` agrees.
void ExpectAgreesWithLnkinfo(const Bytes& bytes, const std::filesystem::path& folder) {
  const ShellLinkRead ours = ReadShellLink(bytes.data(), bytes.size());
  ASSERT_TRUE(ours.isShellLink);
  ASSERT_EQ(ours.error, "");
  const LnkInfoDump lnk = RunLnkInfo(bytes, folder);
  ASSERT_TRUE(lnk.read) << lnk.text;
  const ShellLink& l = ours.link;
  auto expectField = [&](const char* field, const std::optional<std::string>& value) {
    auto it = lnk.fields.find(field);
    if (!value) {
      EXPECT_EQ(it, lnk.fields.end()) << field << " is printed but not read:\n" << lnk.text;
      return;
    }
    ASSERT_NE(it, lnk.fields.end()) << field << " is read but not printed:\n" << lnk.text;
    EXPECT_EQ(it->second, *value) << field;
  };
  expectField("File size", std::to_string(l.fileSize) + " bytes");
  expectField("Icon index", std::to_string(l.iconIndex));
  expectField("File attribute flags", Hex8(l.fileAttributes));
  if (l.driveType) {
    expectField("Drive serial number", Hex8(l.driveSerial));
    expectField("Volume label", l.volumeLabel);
    EXPECT_NE(lnk.fields.at("Drive type").find("(" + std::to_string(*l.driveType) + ")"), std::string::npos);
  }
  expectField("Local path", l.localPath);
  expectField("Network path", l.networkPath);
  expectField("Description", l.description);
  expectField("Relative path", l.relativePath);
  expectField("Working directory", l.workingDirectory);
  expectField("Command line arguments", l.arguments);
  // Where a link keeps its icon in an environment block, that is the icon location it names.
  expectField("Icon location", l.iconEnvironment ? l.iconEnvironment : l.iconLocation);
  expectField("Environment variables location", l.environmentTarget);
  EXPECT_EQ(l.idListNames, lnk.items);
}

TEST(ShellLink, EveryShapeReadsAsLnkinfoReadsIt) {
  zelvo::test::TempDir dir;
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const Bytes bytes = MakeShellLink(shape.link, shape.layout);
    ExpectAgreesWithLnkinfo(bytes, dir.path());
    const ShellLink l = ReadShellLink(bytes.data(), bytes.size()).link;
    // What lnkinfo does not print, or prints wrongly (this lnkinfo shows the file size as the
    // show command and the hot key), against what was written.
    EXPECT_EQ(l.showCommand, shape.link.showCommand);
    EXPECT_EQ(l.hotKey, shape.link.hotKey);
    EXPECT_EQ(l.creationTime, shape.link.creationTime);
    EXPECT_EQ(l.idListPath, shape.link.idListPath);
    EXPECT_EQ(l.deviceName, shape.link.deviceName);
    EXPECT_EQ(l.installerId, shape.link.installerId);
    EXPECT_EQ(l.IsAdvertised(), shape.link.installerId.has_value());
    EXPECT_EQ(ShellLinkPath(l, "C:\\Links", Bracket), shape.target);
  }
}

// Shortcuts as the shell writes them, ANSI strings in its code page (Windows-1252 here): bytes
// 0x80-0x9F are the typographic characters of that page, never control characters, and where
// the ANSI path could not hold a name the item-ID list's Unicode names give the target.
TEST(ShellLink, AnsiStringsReadInTheCodePageWindowsWroteThemIn) {
  zelvo::test::TempDir dir;
  const std::string cv = "C:\\Docs\\Ann\x92s CV \x96 2024.txt";  // as the ANSI code page holds it
  const std::string cvText = "C:\\Docs\\Ann\u2019s CV \u2013 2024.txt";
  struct Row {
    const char* name;
    zelvo::test::LnkSpec spec;
    std::string target;     // ShellLinkPath
    std::string arguments;  // the link's arguments
  } rows[] = {
      {"ANSI link info alone", {cv, {}, {}}, cvText, ""},
      {"the rest of 0x80-0x9F", {"C:\\\x80 \x85 \x93q\x94 \x8a\x9c\x9f.txt", {}, {}},
       "C:\\\u20ac \u2026 \u201cq\u201d \u0160\u0153\u0178.txt", ""},
      {"ANSI link info beside a Unicode item-ID list", {cv, {"C:\\", "Docs", "Ann\u2019s CV \u2013 2024.txt"}, {}},
       cvText, ""},
      {"a name the code page lacks", {"C:\\Docs\\?????.txt", {"C:\\", "Docs", "\u0416\u0438\u0437\u043d\u044c.txt"}, {}},
       "C:\\Docs\\\u0416\u0438\u0437\u043d\u044c.txt", ""},
      {"an item-ID list of another file", {"C:\\Old\\a\x96" "b.txt", {"C:\\", "New", "a.txt"}, {}},
       "C:\\Old\\a\u2013b.txt", ""},
      {"ANSI arguments", {"C:\\Tools\\app.exe", {}, "\"" + cv + "\" /x"}, "C:\\Tools\\app.exe",
       "\"" + cvText + "\" /x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes bytes = zelvo::test::LnkBytes(r.spec);
    ExpectAgreesWithLnkinfo(bytes, dir.path());
    const ShellLink link = ReadShellLink(bytes.data(), bytes.size()).link;
    EXPECT_EQ(ShellLinkPath(link), r.target);
    EXPECT_EQ(link.arguments.value_or(""), r.arguments);
  }
}

TEST(ShellLink, DefaultMachineShortcutsReadAsLnkinfoReadsThem) {
  zelvo::test::TempDir dir;
  int count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine::DataFolder() / "machine")) {
    const std::string ext = UpcaseName(entry.path().extension().string());
    if (!entry.is_regular_file() || ext != ".LNK") continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ExpectAgreesWithLnkinfo(bytes, dir.path());
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST(ShellLink, TargetAndCommandLineAsTheShellResolvesThem) {
  // An environment target that cannot be expanded falls back to the item-ID list.
  ShellLink env;
  env.idListPath = "C:\\Program Files\\Tool\\tool.exe";
  env.environmentTarget = "%NOPE%\\tool.exe";
  env.flags = SLDF_HAS_EXP_SZ;
  EXPECT_EQ(ShellLinkPath(env, "C:\\Links", [](std::string_view) { return std::optional<std::string>(); }),
            "C:\\Program Files\\Tool\\tool.exe");
  EXPECT_EQ(ShellLinkPath(env), "C:\\Program Files\\Tool\\tool.exe") << "no expander: the plain target";
  // A link the writer marks as having no link info to trust is resolved through its item-ID list.
  ShellLink forced;
  forced.localPath = "C:\\Old\\place.exe";
  forced.idListPath = "C:\\New\\place.exe";
  forced.flags = SLDF_FORCE_NO_LINKINFO;
  const Bytes bytes = MakeShellLink(forced);
  EXPECT_EQ(ShellLinkPath(ReadShellLink(bytes.data(), bytes.size()).link), "C:\\New\\place.exe");
  // A relative path needs the link's folder.
  ShellLink rel;
  rel.relativePath = "tool.exe";
  EXPECT_EQ(ShellLinkPath(rel), std::nullopt);
  EXPECT_EQ(ShellLinkPath(rel, "C:\\Links\\"), "C:\\Links\\tool.exe");

  EXPECT_EQ(ShellLinkCommandLine("C:\\Tools\\app.exe", ""), "\"C:\\Tools\\app.exe\"");
  EXPECT_EQ(ShellLinkCommandLine("C:\\My Tools\\app.exe", "/open \"C:\\a b.txt\""),
            "\"C:\\My Tools\\app.exe\" /open \"C:\\a b.txt\"");
  // The old entry point reads the same target from every shape, and the description.
  for (const Shape& shape : Shapes()) {
    const Bytes b = MakeShellLink(shape.link, shape.layout);
    const ShellLinkResult r = ReadShellLinkTarget(b.data(), b.size(), "C:\\Links");
    const auto plain = ShellLinkPath(ReadShellLink(b.data(), b.size()).link, "C:\\Links");
    EXPECT_EQ(r.target, plain) << shape.name;
    EXPECT_EQ(r.description, shape.link.description) << shape.name;
  }
}

TEST(ShellLink, ProgramInformationFiles) {
  const PifFile made{"Old Editor", "C:\\DOS\\EDIT.COM", "C:\\DOS", "C:\\DOCS\\README.TXT"};
  const Bytes bytes = MakePif(made);
  const PifRead read = ReadPif(bytes.data(), bytes.size());
  ASSERT_TRUE(read.pif) << read.error;
  EXPECT_EQ(read.pif->title, made.title);
  EXPECT_EQ(read.pif->program, made.program);
  EXPECT_EQ(read.pif->workingDirectory, made.workingDirectory);
  EXPECT_EQ(read.pif->arguments, made.arguments);
  // A bare basic section (the oldest files) is read too; a 386 section's parameters win.
  Bytes basic(bytes.begin(), bytes.begin() + 0x171);
  EXPECT_TRUE(ReadPif(basic.data(), basic.size()).pif);
  Bytes changed = bytes;
  std::memcpy(changed.data() + 0x171 + 22 + 22 + 0x28, "/Q\0", 3);
  EXPECT_EQ(ReadPif(changed.data(), changed.size()).pif->arguments, "/Q");

  struct Case {
    const char* name;
    std::size_t size;
    std::size_t patchAt;
    std::uint8_t value;
    const char* error;
  } cases[] = {
      {"shorter than the basic section", 0x170, 0, 0, "The file is shorter than a program information file."},
      {"no program", bytes.size(), 0x24, 0, "The program information file names no program."},
      {"section heading cut", 0x171 + 10, 0x100, 0, ""},  // no heading at all: the basic section stands
      {"heading past the end", bytes.size(), 0x171 + 16, 0xF0, "A section heading runs beyond the end of the file."},
      {"data past the end", bytes.size(), 0x171 + 22 + 21, 0x7F, "A section's data runs beyond the end of the file."},
      {"heading pointing back", bytes.size(), 0x171 + 22 + 17, 0x00,
       "A section heading points back into the file."},
  };
  for (const Case& c : cases) {
    Bytes b = bytes;
    b.resize(c.size);
    if (c.patchAt < b.size()) b[c.patchAt] = c.value;
    if (std::string(c.name) == "heading pointing back") b[0x171 + 22 + 16] = 0x10;
    const PifRead r = ReadPif(b.data(), b.size());
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.pif.has_value(), std::string(c.error).empty()) << c.name;
  }
}

TEST(ShellLink, DamagedBlocksGetAClearError) {
  ShellLink full = Shapes()[0].link;
  full.environmentTarget = "%ProgramFiles%\\Tool Kit\\tööl.exe";
  const Bytes good = MakeShellLink(full);
  // Offsets of the parts, found from the bytes themselves.
  const std::size_t idList = 0x4C;
  const std::size_t info = idList + 2 + ReadLe16(good.data() + idList);
  const std::size_t volume = info + ReadLe32(good.data() + info + 0x0C);
  const std::size_t block = good.size() - 4 - 0x314;
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    std::size_t size;  // the file cut to this many bytes (0: whole)
    const char* error;
    bool targetStands;
  } cases[] = {
      {"volume ID outside the link info", info + 0x0C, 0xFFFF, 0, "The volume ID lies outside the link info.", true},
      {"volume ID size", volume, 0x7FFFFFFF, 0, "The volume ID size is out of range.", true},
      {"volume label not terminated", volume + 0x0C, 0x0FFF, 0, "The volume label is missing or not terminated.", true},
      {"path block cut", block, 0x314, good.size() - 10, "An extra data block runs beyond the end of the file.", true},
      {"path block too small", block, 0x10, 0, "A path block is shorter than 788 bytes.", true},
      {"block header", block, 6, 0, "An extra data block is shorter than its header.", true},
      {"extra data cut mid-size", block, 0x314, block + 2, "The extra data runs beyond the end of the file.", true},
      {"item-ID list past the end", idList, 0xFFFF, 0, "The item-ID list runs beyond the end of the file.", false},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    if (c.at + 4 <= b.size()) {
      if (c.value > 0xFFFF || std::string(c.name).find("item-ID") == std::string::npos) {
        for (int i = 0; i < 4; ++i) b[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
      } else {
        b[c.at] = static_cast<std::uint8_t>(c.value);
        b[c.at + 1] = static_cast<std::uint8_t>(c.value >> 8);
      }
    }
    if (c.size) b.resize(c.size);
    const ShellLinkRead r = ReadShellLink(b.data(), b.size());
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(ReadShellLinkTarget(b.data(), b.size()).target.has_value(), c.targetStands) << c.name;
  }
  // An item-ID list the reader cannot follow gives no path from it, and nothing else is lost.
  ShellLink onlyList;
  onlyList.idListPath = "C:\\Tools\\tool.exe";
  onlyList.description = "kept";
  Bytes bad = MakeShellLink(onlyList);
  bad[0x4C + 2] = 0x40;  // the first item's size runs past the list
  bad[0x4C + 3] = 0x00;
  const ShellLinkRead r = ReadShellLink(bad.data(), bad.size());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.link.idListPath, std::nullopt);
  EXPECT_EQ(r.link.description, "kept");
  EXPECT_EQ(ReadShellLinkTarget(bad.data(), bad.size()).error, "The shortcut names no file-system target.");
}

// Every cut and many random changes of valid shortcuts of each shape: never a crash or a read out
// of bounds (the sanitizers of the CI build watch).
TEST(ShellLink, SurvivesCutsAndMutations) {
  std::vector<Bytes> seeds = {MakeShellLink("C:\\Program Files\\Tool\\tool.exe"),
                             AnsiLinkInfoAfterIdList("C:\\Tools\\", "app.exe"), RelativeOnly("Tool", "..\\tool.exe"),
                             MakePif({"Editor", "C:\\DOS\\EDIT.COM", "C:\\DOS", "C:\\X.TXT"})};
  for (const Shape& shape : Shapes()) seeds.push_back(MakeShellLink(shape.link, shape.layout));
  std::mt19937 rng(1234);
  for (const Bytes& good : seeds) {
    for (std::size_t n = 0; n < good.size(); ++n) LLVMFuzzerTestOneInput(good.data(), n);
    for (int i = 0; i < 2500; ++i) {
      auto bytes = good;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace win
