// The shortcut plug-in over a copy of the template machine, with shortcuts made by the machine's
// writer: what it collects, which shortcuts it finds broken, and what cleaning deletes, keeps
// and prunes, on both profile layouts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "Linkrit/LKP_Links.h"
#include "Linkrit/LK_Views.h"
#include "Linkrit/SearchEngine.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/files/Files.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/shell/ShellLink.h"
#include "Platform/storage/Storage.h"
#include "tools/testsupport/HostCallFaults.h"
#include "tools/testsupport/LnkBytes.h"
#include "tools/testsupport/TestSupport.h"

using namespace Linkrit;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTool = "C:\\Program Files\\Tool\\tool.exe";
constexpr const char* kDoc = "C:\\Docs\\here.txt";

fs::path Host(const std::string& winPath) {
  auto host = win::HostPathFromWinPath(winPath);
  EXPECT_TRUE(host.has_value()) << winPath;
  return host.value_or(fs::path());
}

void Put(const std::string& winPath, const std::vector<std::uint8_t>& bytes) {
  const fs::path host = Host(winPath);
  fs::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

void PutLink(const std::string& winPath, const std::string& target) { Put(winPath, win::MakeShellLink(target)); }

std::string Folder(int csidl) {
  std::string f = Zvregistry::GetFolderLocStr(csidl);
  EXPECT_FALSE(f.empty()) << "CSIDL " << csidl;
  return f + "\\";
}

// Empties a folder of the machine, so a test decides alone what it holds.
void Empty(const std::string& winFolder) {
  const fs::path host = Host(winFolder);
  fs::create_directories(host);
  for (const auto& e : fs::directory_iterator(host)) fs::remove_all(e.path());
}

struct Found {
  std::string missing;
  std::string subfolder;
  int area = -1;
};

// Scans and gives each problem by its shortcut's path.
std::map<std::string, Found> Scan(TRQPLinks& links) {
  links.PrepareScan();
  for (int area = 0; area < links.AreaCount(); ++area) links.ScanArea(area);
  std::map<std::string, Found> found;
  for (const auto& p : SweepErrors())
    found[p->ExistingFile] = {p->MissingFile, p->StartMenuSubfolder, p->Area};
  return found;
}

class LinksTestBase : public zelvo::test::MachineTest {
 protected:
  using MachineTest::MachineTest;
  void SetUp() override {
    MachineTest::SetUp();
    ClearSweepErrors();
    Cancelled() = false;
    Put(kTool, {'M', 'Z'});
    Put(kDoc, {'x'});
    // The default machine comes with broken shortcuts of its own; each test here decides alone.
    for (int csidl : {0x00, 0x08}) Empty(Folder(csidl));
    Empty(Folder(0x1a) + "Microsoft\\Internet Explorer\\Quick Launch\\");
    fs::remove_all(Host(Folder(0x02) + "Lumen Software"));
  }
  void TearDown() override {
    ClearSweepErrors();
    MachineTest::TearDown();
  }
};

class LinksTest : public LinksTestBase {};

// The default machine's profile as it comes, shortcuts and history lists, for runs of the whole
// cleaner.
class LinksProfileTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ClearSweepErrors();
    Cancelled() = false;
  }
  void TearDown() override {
    ClearSweepErrors();
    MachineTest::TearDown();
  }
};

// A profile of the shapes a cleaner meets on a new machine, each with the answer a user expects:
// shortcuts the shell wrote in its code page (with and without the Unicode item-ID list, and to a
// name the code page lacks), arguments on the default machine's network (N:) and removable (F:)
// drives, whose media are away, 8.3 short paths, targets on the image volumes D: and E:, and a
// read-only shortcut.
struct Shape {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string missing;  // empty: working, never listed
  bool readOnly = false;
};

constexpr const char* kCv = "C:\\Docs\\Ann\u2019s CV \u2013 2024.txt";
constexpr const char* kCvAnsi = "C:\\Docs\\Ann\x92s CV \x96 2024.txt";
constexpr const char* kRussian = "C:\\Docs\\\u0416\u0438\u0437\u043d\u044c.txt";

std::vector<Shape> ProfileShapes() {
  using zelvo::test::LnkBytes;
  auto link = [](auto fill) {
    win::ShellLink l;
    fill(l);
    return win::MakeShellLink(l);
  };
  const std::string quillpad = "C:\\Program Files (x86)\\Quillpad Notes\\quillpad.exe";
  return {
      {"code page, no Unicode part", LnkBytes({kCvAnsi, {}, {}}), ""},
      {"code page beside a Unicode item-ID list", LnkBytes({kCvAnsi, {"C:\\", "Docs", "Ann\u2019s CV \u2013 2024.txt"}, {}}), ""},
      {"a name the code page lacks", LnkBytes({"C:\\Docs\\?????.txt", {"C:\\", "Docs", "\u0416\u0438\u0437\u043d\u044c.txt"}, {}}),
       ""},
      {"code page in the argument", LnkBytes({"C:\\Program Files\\Tool\\tool.exe", {}, std::string("\"") + kCvAnsi + "\""}), ""},
      {"an argument on the away network drive", link([](auto& l) { l.localPath = kTool; l.arguments = "N:\\Reports\\q3.xls"; }),
       ""},
      {"an argument on the away removable drive",
       link([](auto& l) { l.localPath = kTool; l.arguments = "\"F:\\Photos\\album 1.jpg\""; }), ""},
      {"a short path", LnkBytes({"C:\\PROGRA~2\\QUILLP~1\\QUILLPAD.EXE", {}, {}}), ""},
      {"a short path in lower case", LnkBytes({"c:\\progra~2\\quillp~1\\quillpad.exe", {}, {}}), ""},
      {"a target on D:", win::MakeShellLink("D:\\Readme.txt"), ""},
      {"a target on E:", win::MakeShellLink("E:\\Readme.txt"), ""},
      {"code page, target gone", LnkBytes({"C:\\Docs\\Bob\x92s notes \x96 old.txt", {}, {}}),
       "C:\\Docs\\Bob\u2019s notes \u2013 old.txt"},
      {"code page in a gone argument", LnkBytes({"C:\\Program Files\\Tool\\tool.exe", {}, "\"C:\\Docs\\\x93" "Draft\x94.txt\""}),
       "C:\\Docs\\\u201cDraft\u201d.txt"},
      {"a short path, gone", LnkBytes({"C:\\PROGRA~2\\GONEAP~1\\GONE.EXE", {}, {}}), "C:\\PROGRA~2\\GONEAP~1\\GONE.EXE"},
      {"a target gone on D:", win::MakeShellLink("D:\\Games\\old.exe"), "D:\\Games\\old.exe"},
      {"a target gone on E:", win::MakeShellLink("E:\\Games\\old.exe"), "E:\\Games\\old.exe"},
      {"an argument gone on D:", link([](auto& l) { l.localPath = kTool; l.arguments = "D:\\Letters\\gone.txt"; }),
       "D:\\Letters\\gone.txt"},
      {"an argument gone on C:", link([&](auto& l) { l.localPath = quillpad; l.arguments = "\"C:\\Docs\\gone.txt\""; }),
       "C:\\Docs\\gone.txt"},
      {"a read-only shortcut, target gone", win::MakeShellLink("C:\\Games\\gone.exe"), "C:\\Games\\gone.exe", true},
  };
}

// Lays the profile on the desktop beside what is there; the files its working shortcuts name.
void PutProfile(const std::string& desktop) {
  Put(kTool, {'M', 'Z'});
  Put(kCv, {'c', 'v'});
  Put(kRussian, {'r'});
  for (const Shape& shape : ProfileShapes()) {
    Put(desktop + shape.name + ".lnk", shape.bytes);
    if (shape.readOnly) win::SetFileAttributes(desktop + shape.name + ".lnk", win::FILE_ATTRIBUTE_READONLY);
  }
}

class LinksLayoutTest : public LinksTestBase, public ::testing::WithParamInterface<win::machine::WindowsVersion> {
 public:
  LinksLayoutTest() : LinksTestBase({GetParam(), GetParam() != win::machine::WindowsVersion::XP}) {}
  void SetUp() override {
    LinksTestBase::SetUp();
    // The profiles and shell folders where that Windows keeps them, as `zelvo-machine version` lays them.
    ASSERT_EQ(win::machine::SetProfileLayout(GetParam()), 0u);
  }
};

}  // namespace

TEST_F(LinksTest, TellsBrokenShortcutsFromWorkingOnes) {
  std::ofstream(MachinePath() / "drives.tsv") << "F\t2\t" << (MachinePath() / "drive_f").string() << "\n"
                                              << "N\t4\t" << (MachinePath() / "drive_n").string() << "\n";
  fs::create_directories(MachinePath() / "drive_f");
  fs::create_directories(MachinePath() / "drive_n");
  const std::string desktop = Folder(0x00);
  const std::string installer = Folder(0x1a) + "Microsoft\\Installer\\{0A1B}\\icon.exe";
  // How many folders up from the desktop the drive's root is, for a relative target.
  std::string up;
  for (char c : desktop.substr(3)) up += c == '\\' ? "..\\" : "";

  auto link = [](auto fill) {
    win::ShellLink l;
    fill(l);
    return win::MakeShellLink(l);
  };
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* missing;  // null: not broken
  };
  const Row rows[] = {
      {"working", win::MakeShellLink(kTool), nullptr},
      {"target gone", win::MakeShellLink("C:\\Program Files\\Gone\\gone.exe"), "C:\\Program Files\\Gone\\gone.exe"},
      {"removable drive", win::MakeShellLink("F:\\away.exe"), nullptr},
      {"network drive", win::MakeShellLink("N:\\away.exe"), nullptr},
      {"network share", link([](auto& l) { l.networkShare = "\\\\srv\\share"; l.networkPath = "\\\\srv\\share\\a.exe"; }),
       nullptr},
      {"installer file", win::MakeShellLink(installer), nullptr},
      {"argument file gone",
       link([](auto& l) { l.localPath = kTool; l.arguments = "\"C:\\Docs\\gone file.txt\""; }), "C:\\Docs\\gone file.txt"},
      {"argument file there", link([](auto& l) { l.localPath = kTool; l.arguments = kDoc; }), nullptr},
      {"switch argument", link([](auto& l) { l.localPath = kTool; l.arguments = "/s C:\\Docs\\gone.txt"; }), nullptr},
      {"relative argument", link([](auto& l) { l.localPath = kTool; l.arguments = "gone.txt"; }), nullptr},
      {"url argument", link([](auto& l) { l.localPath = kTool; l.arguments = "http://x/gone.txt"; }), nullptr},
      {"short name there",
       link([](auto& l) { l.localPath = "C:\\PROGRA~1\\Tool\\tool.exe"; l.idListPath = kTool; }), nullptr},
      {"short name gone",
       link([](auto& l) { l.localPath = "C:\\PROGRA~1\\Gone\\GONE~1.EXE"; l.idListPath = "C:\\Program Files\\Gone\\gone app.exe"; }),
       "C:\\Program Files\\Gone\\gone app.exe"},
      {"relative there", link([&](auto& l) { l.relativePath = up + "Program Files\\Tool\\tool.exe"; }), nullptr},
      {"relative gone", link([&](auto& l) { l.relativePath = up + "Program Files\\Gone\\gone.exe"; }),
       "C:\\Program Files\\Gone\\gone.exe"},
      {"id list there", link([](auto& l) { l.idListPath = kTool; }), nullptr},
      {"id list gone", link([](auto& l) { l.idListPath = "C:\\Old\\old.exe"; }), "C:\\Old\\old.exe"},
      {"environment gone", link([](auto& l) { l.environmentTarget = "%SystemRoot%\\Gone\\x.exe"; }),
       "C:\\Windows\\Gone\\x.exe"},
      {"no target", link([](auto& l) { l.description = "just words"; }), nullptr},
      {"not a shortcut", {'n', 'o', 'p', 'e'}, nullptr},
  };
  for (const Row& r : rows) Put(desktop + r.name + ".lnk", r.bytes);
  Put(desktop + "dos gone.pif", win::MakePif({"Dos", "C:\\DOS\\gone.com", "C:\\DOS", ""}));
  Put(desktop + "dos there.pif", win::MakePif({"Dos", kTool, "C:\\", ""}));

  TRQPLinks links;
  const auto found = Scan(links);
  for (const Row& r : rows) {
    const auto it = found.find(desktop + r.name + ".lnk");
    if (!r.missing) {
      EXPECT_EQ(it, found.end()) << r.name;
      continue;
    }
    ASSERT_NE(it, found.end()) << r.name;
    EXPECT_EQ(it->second.missing, r.missing) << r.name;
    EXPECT_EQ(it->second.area, 1) << r.name;
  }
  EXPECT_EQ(found.count(desktop + "dos gone.pif"), 1u);
  EXPECT_EQ(found.count(desktop + "dos there.pif"), 0u);
}

TEST_F(LinksTest, EachShapeGetsTheAnswerAUserExpects) {
  const std::string desktop = Folder(0x00);
  PutProfile(desktop);
  TRQPLinks links;
  const auto found = Scan(links);
  for (const Shape& shape : ProfileShapes()) {
    const auto it = found.find(desktop + shape.name + ".lnk");
    if (shape.missing.empty()) {
      EXPECT_EQ(it, found.end()) << shape.name << ": listed, missing " << (it == found.end() ? "" : it->second.missing);
      continue;
    }
    ASSERT_NE(it, found.end()) << shape.name << ": not listed";
    EXPECT_EQ(it->second.missing, shape.missing) << shape.name;
  }
  EXPECT_EQ(found.size(), 8u);
}

// A standard user may pass through a folder it cannot list (0711): whether a name written in
// another case than on disk, or missing, is there cannot be told, and is never called missing.
TEST_F(LinksTest, AFolderTheUserCannotListHidesNothingAsMissing) {
  const fs::path locked = Host("C:\\") / "Locked";
  fs::create_directories(locked);
  std::ofstream(locked / "Report.txt") << "r";
  ::chmod(locked.c_str(), 0711);
  ::chmod((locked / "Report.txt").c_str(), 0644);
  const struct {
    const char* link;
    const char* target;
    bool broken;  // as the standard user sees it
  } rows[] = {
      {"C:\\Links\\exact.lnk", "C:\\Locked\\Report.txt", false},
      {"C:\\Links\\case.lnk", "C:\\LOCKED\\REPORT.TXT", false},
      {"C:\\Links\\gone.lnk", "C:\\Locked\\gone.txt", false},
      {"C:\\Links\\listable.lnk", "C:\\Gone\\gone.txt", true},
  };
  for (const auto& r : rows) PutLink(r.link, r.target);
  // The machine's volume table is its owner's to make; the user only reads it.
  ASSERT_EQ(win::GetDriveType("C:\\"), win::DRIVE_FIXED);
  if (zelvo::test::ChildRole() == "user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(90);
    TRQPLinks links;
    int wrong = 0;
    for (const auto& r : rows) {
      std::string missing;
      if (links.IsBroken(r.link, missing) != r.broken) {
        std::fprintf(stderr, "%s: %s\n", r.link, r.broken ? "not broken" : ("missing " + missing).c_str());
        ++wrong;
      }
    }
    std::exit(wrong);
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
}

TEST_F(LinksTest, CollectsTheFourAreasOnceEach) {
  const std::string desktop = Folder(0x00), startMenu = Folder(0x0b), commonStart = Folder(0x16),
                    commonPrograms = Folder(0x17), recent = Folder(0x08);
  const std::string quick = Folder(0x1a) + "Microsoft\\Internet Explorer\\Quick Launch\\";
  const std::string gone = "C:\\Gone\\gone.exe";
  PutLink(desktop + "Top.lnk", gone);
  PutLink(desktop + "CAPS.LNK", gone);
  PutLink(desktop + "noext", gone);
  PutLink(desktop + "twice.lnk.txt", gone);
  PutLink(startMenu + "Programs\\Vendor\\Suite\\Deep.lnk", gone);
  PutLink(commonPrograms + "Shared\\Common.lnk", gone);
  PutLink(quick + "Quick.lnk", gone);
  PutLink(recent + "letter.txt.lnk", gone);

  TRQPLinks links;
  const auto found = Scan(links);
  EXPECT_EQ(found.count(desktop + "CAPS.LNK"), 1u);
  EXPECT_EQ(found.count(desktop + "noext"), 0u);
  EXPECT_EQ(found.count(desktop + "twice.lnk.txt"), 0u);
  const struct {
    std::string link;
    int area;
    std::string subfolder;
  } rows[] = {
      {desktop + "Top.lnk", 1, "\\#smsubfolder#"},
      {startMenu + "Programs\\Vendor\\Suite\\Deep.lnk", 0, "\\Programs\\Vendor\\Suite"},
      {commonPrograms + "Shared\\Common.lnk", 0, "\\" + commonPrograms.substr(commonStart.size()) + "Shared"},
      {quick + "Quick.lnk", 2, "\\#smsubfolder#"},
      {recent + "letter.txt.lnk", 3, "\\#smsubfolder#"},
  };
  const bool admin = Zvregistry::IsAdmin() || Zvregistry::IsPowerUser();
  for (const auto& r : rows) {
    if (!admin && r.link.rfind(commonPrograms, 0) == 0) continue;  // the common folders are an administrator's
    const auto it = found.find(r.link);
    ASSERT_NE(it, found.end()) << r.link;
    EXPECT_EQ(it->second.area, r.area) << r.link;
    EXPECT_EQ(it->second.subfolder, r.subfolder) << r.link;
  }
  // The detail picture comes from the catalogue: the recent documents' own, the shortcut's else.
  for (const auto& p : SweepErrors())
    EXPECT_EQ(p->IconFile, p->Area == 3 ? "Graphics/linkrit/recent_48.png" : "Graphics/linkrit/shortcut_48.png")
        << p->ExistingFile;
  // Common Programs lies inside the common Start menu: its shortcut is a candidate once (and,
  // for a standard user, not at all).
  int common = 0;
  for (const auto& l : links.StartMenuLinks) common += win::NamesEqual(l, commonPrograms + "Shared\\Common.lnk");
  EXPECT_EQ(common, admin ? 1 : 0);
  int total = 0;
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(links.AreaWeight(a), links.AreaItemCount(a) * 12);
    total += links.AreaItemCount(a);
  }
  EXPECT_EQ(links.ScanTotal, total);
  EXPECT_EQ(links.Weight, total * 12);
}

// Cleaning deletes each broken shortcut only once it is kept in the session, removes the folders
// that became empty inside an area, and never an area's root or its parents, whichever layout;
// nothing at or below the AppData folder is removed (Vista keeps the user's Start menu there).
// Reversing the session puts everything back.
TEST_P(LinksLayoutTest, CleaningPrunesInsideAreasOnlyAndReversesWhole) {
  if (!Zvregistry::IsAdmin() && !Zvregistry::IsPowerUser()) GTEST_SKIP() << "the common folders are an administrator's";
  const bool xp = GetParam() == win::machine::WindowsVersion::XP;
  const std::string startMenu = Folder(0x0b), commonStart = Folder(0x16), commonPrograms = Folder(0x17),
                    commonDesktop = Folder(0x19), recent = Folder(0x08);
  for (const auto& f : {commonStart, commonDesktop, recent}) Empty(f);
  const std::string gone = "C:\\Gone\\gone.exe";
  const std::vector<std::string> shortcuts = {
      commonPrograms + "Vendor\\Suite\\Deep.lnk", startMenu + "Programs\\Own\\Mine.lnk", commonPrograms + "Only.lnk",
      commonStart + "Top.lnk", commonDesktop + "Desk.lnk", recent + "doc.lnk"};
  for (const auto& s : shortcuts) PutLink(s, gone);

  TRQPLinks links;
  const auto found = Scan(links);
  for (const auto& s : shortcuts) ASSERT_EQ(found.count(s), 1u) << s;
  ASSERT_TRUE(Zvregistry::BackupStart(7, "Broken shortcuts"));
  const int session = Zvregistry::CurrentBackupSessionId();
  links.PrepareClean();
  links.Clean();
  Zvregistry::BackupEnd();

  for (std::size_t i = 0; i < SweepErrors().size(); ++i) EXPECT_TRUE(SweepErrors()[i]->Fixed) << i;
  for (const auto& s : shortcuts) EXPECT_FALSE(fs::exists(Host(s))) << s;
  EXPECT_FALSE(fs::exists(Host(commonPrograms + "Vendor"))) << "emptied subfolders go";
  EXPECT_EQ(fs::exists(Host(startMenu + "Programs\\Own")), !xp) << "removed on XP, below AppData on Vista";
  for (const auto& root : {startMenu + "Programs", startMenu, commonPrograms, commonStart, commonDesktop, recent})
    EXPECT_TRUE(fs::is_directory(Host(root))) << root << " stays";

  ASSERT_EQ(UndoCenter::ReverseSession(session), win::ERROR_SUCCESS);
  for (const auto& s : shortcuts) EXPECT_TRUE(fs::exists(Host(s))) << s << " comes back";
}

INSTANTIATE_TEST_SUITE_P(Layouts, LinksLayoutTest,
                         ::testing::Values(win::machine::WindowsVersion::Vista, win::machine::WindowsVersion::XP),
                         [](const auto& info) {
                           return info.param == win::machine::WindowsVersion::XP ? std::string("XP")
                                                                                 : std::string("Vista");
                         });

// A backup that fails at any of its writes leaves the shortcut where it is and its problem open.
TEST_F(LinksTest, AFailedBackupLeavesTheShortcutAndItsProblem) {
  const std::string folder = Folder(0x00) + "Kept\\";
  PutLink(folder + "twin.lnk", "C:\\Gone\\a.exe");
  PutLink(folder + "gone.lnk", "C:\\Gone\\b.exe");
  Put(folder + "notes.txt", {'n'});  // the folder never becomes empty: no pruning writes
  TRQPLinks links;
  Scan(links);
  ASSERT_EQ(SweepErrors().size(), 2u);
  ASSERT_TRUE(Zvregistry::BackupStart(7, "Broken shortcuts"));
  std::size_t twin = 0, target = 1;
  if (SweepErrors()[0]->ExistingFile != folder + "twin.lnk") std::swap(twin, target);
  SweepErrors()[target]->Selected = false;
  std::size_t writes = 0;
  {
    zelvo::test::HostCallFaults count;
    links.Clean();
    writes = count.Calls(zelvo::test::HostCall::Write);
  }
  ASSERT_TRUE(SweepErrors()[twin]->Fixed);
  ASSERT_GT(writes, 0u);
  SweepErrors()[target]->Selected = true;
  for (std::size_t n = 1; n <= writes; ++n) {
    {
      zelvo::test::HostCallFaults faults;
      faults.FailNth(zelvo::test::HostCall::Write, n, ENOSPC);
      links.Clean();
    }
    EXPECT_TRUE(fs::exists(Host(folder + "gone.lnk"))) << "write " << n;
    EXPECT_FALSE(SweepErrors()[target]->Fixed) << "write " << n;
  }
  EXPECT_EQ(OpenProblemCount(), 1);
  links.Clean();
  Zvregistry::BackupEnd();
  EXPECT_TRUE(SweepErrors()[target]->Fixed);
  EXPECT_FALSE(fs::exists(Host(folder + "gone.lnk")));

  ClearSweepErrors();
  PutLink(folder + "later.lnk", "C:\\Gone\\c.exe");
  Scan(links);
  links.Clean();
  EXPECT_TRUE(fs::exists(Host(folder + "later.lnk"))) << "outside a backup session nothing is deleted";
  EXPECT_EQ(OpenProblemCount(), 1);
}

// A link in the Start menu to a folder elsewhere is neither entered nor removed: what lies
// behind it is not the cleaner's.
TEST_F(LinksTest, ALinkToAFolderOutsideTheAreasIsLeftAlone) {
  const std::string programs = Folder(0x0b) + "Programs\\";
  Put("C:\\Sentinel\\placeholder", {});  // makes C:\Sentinel so its host path is known
  const fs::path sentinelHost = Host("C:\\Sentinel");
  PutLink("C:\\Sentinel\\Broken.lnk", "C:\\Gone\\gone.exe");
  const fs::path linkFolder = Host(programs + "Lonely");
  fs::create_directories(linkFolder);
  fs::create_directory_symlink(sentinelHost, linkFolder / "Elsewhere");
  fs::create_symlink(sentinelHost / "Broken.lnk", Host(programs) / "Linked.lnk");
  PutLink(programs + "Lonely\\Last.lnk", "C:\\Gone\\gone.exe");

  TRQPLinks links;
  const auto found = Scan(links);
  EXPECT_EQ(found.count(programs + "Lonely\\Elsewhere\\Broken.lnk"), 0u);
  EXPECT_EQ(found.count(programs + "Linked.lnk"), 0u);
  ASSERT_EQ(found.count(programs + "Lonely\\Last.lnk"), 1u);
  ASSERT_TRUE(Zvregistry::BackupStart(7, "Broken shortcuts"));
  links.Clean();
  Zvregistry::BackupEnd();
  EXPECT_FALSE(fs::exists(Host(programs + "Lonely\\Last.lnk")));
  EXPECT_TRUE(fs::is_symlink(linkFolder / "Elsewhere"));
  EXPECT_TRUE(fs::exists(sentinelHost / "Broken.lnk"));
  EXPECT_TRUE(fs::exists(sentinelHost / "placeholder"));
}

TEST_F(LinksTest, TheScanCommandListsWhatTheCleanerFinds) {
  const std::string desktop = Folder(0x00);
  PutLink(desktop + "Old Game.lnk", "C:\\Games\\Old\\game.exe");
  int code = -1;
  const std::string out = zelvo::test::HostCommandOutput(std::string(ZELVO_LINKRIT_TOOL) + " scan", &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Shortcuts on the desktop:\n  Old Game\n    shortcut: " + desktop + "Old Game.lnk\n"
                     "    missing:  C:\\Games\\Old\\game.exe\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(Host(desktop + "Old Game.lnk"))) << "it only lists";
}

namespace {

// The default machine's own broken shortcuts, as its set-up lays them out.
std::set<std::string> DefaultBrokenShortcuts() {
  const std::string desktop = Folder(0x00);
  return {desktop + "Starfall.lnk",
          desktop + "Budget 2007.lnk",
          desktop + "Old Editor.pif",
          Folder(0x02) + "Lumen Software\\Lumen Paint Help.lnk",
          Folder(0x1a) + "Microsoft\\Internet Explorer\\Quick Launch\\Chartwell.lnk",
          Folder(0x08) + "Quarterly Report.lnk"};
}

// Every file below the cleaner's areas and the history lists' values and profile, as they are:
// what a reversal must give back byte for byte.
std::map<std::string, std::string> Snapshot(const std::vector<std::string>& historyKeys) {
  std::map<std::string, std::string> state;
  for (int csidl : {0x00, 0x19, 0x0b, 0x16, 0x08, 0x1a}) {
    const fs::path root = Host(Folder(csidl));
    if (!fs::exists(root)) continue;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      std::string value = std::to_string(st.st_mode);
      if (it->is_regular_file()) value += ":" + zelvo::test::WholeFileBytes(it->path());
      state[it->path().string()] = value;
    }
  }
  for (const auto& key : historyKeys) {
    std::vector<std::pair<std::string, std::string>> values;
    Zvregistry::EnumRegValuesEx(win::HKEY_CURRENT_USER, key, values);
    for (const auto& [name, data] : values) state["HKCU\\" + key + "\\" + name] = data;
  }
  return state;
}

}  // namespace

// The scan command over the default machine's profile with the shapes beside it lists exactly
// the broken shortcuts, the machine's own and the profile's, each with what is missing.
TEST_F(LinksProfileTest, TheScanCommandListsExactlyTheBrokenShortcuts) {
  const std::string desktop = Folder(0x00);
  PutProfile(desktop);
  std::map<std::string, std::string> expected;
  for (const std::string& link : DefaultBrokenShortcuts()) expected[link] = "";
  for (const Shape& shape : ProfileShapes())
    if (!shape.missing.empty()) expected[desktop + shape.name + ".lnk"] = shape.missing;
  int code = -1;
  const std::string out = zelvo::test::HostCommandOutput(std::string(ZELVO_LINKRIT_TOOL) + " scan", &code);
  ASSERT_EQ(code, 0) << out;
  std::map<std::string, std::string> listed;
  std::istringstream lines(out);
  std::string line, shortcut;
  while (std::getline(lines, line)) {
    if (line.rfind("    shortcut: ", 0) == 0) shortcut = line.substr(14);
    if (line.rfind("    missing:  ", 0) == 0 && !shortcut.empty()) listed[shortcut] = line.substr(14);
    if (line.rfind("    list:", 0) == 0) shortcut.clear();
  }
  for (auto& [link, missing] : expected)
    if (missing.empty() && listed.count(link)) missing = listed[link];  // the machine's own: listed is enough
  EXPECT_EQ(listed, expected) << out;
  EXPECT_NE(out.find(std::to_string(expected.size()) + " broken."), std::string::npos) << out;
}

// A shortcut that cannot be deleted (read-only) stays, its problem open, and stays out of the
// backup session: the summary names it, and the undo centre reverses the rest of the clean whole
// (the other shortcuts, the history values and the office suite's profile).
TEST_F(LinksProfileTest, ACleanWithADeleteThatFailsReversesWholeThroughTheUndoCentre) {
  const std::string suite = Folder(0x02) + "Old Suite\\";
  PutLink(suite + "Kept.lnk", "C:\\Gone\\kept.exe");
  PutLink(suite + "Gone.lnk", "C:\\Gone\\gone.exe");
  ASSERT_TRUE(win::SetFileAttributes(suite + "Kept.lnk", win::FILE_ATTRIBUTE_READONLY));
  TZVLKSearchEngine engine;
  engine.Sleep = [](std::chrono::milliseconds) {};
  engine.Scan();
  std::vector<std::string> historyKeys;
  for (const auto& p : SweepErrors())
    if (p->PluginKey == "MostRecentlyUsed" && p->ProblemType != 2)
      historyKeys.push_back(GetRegistryTarget(*p, "existingkey", "existingvalue").KeyPath);
  ASSERT_EQ(engine.ProblemCount(), 13) << "six shortcuts and five history entries of the machine's, and two";
  const auto before = Snapshot(historyKeys);
  const std::string profile = Folder(0x1a) + "OpenOffice.org2\\user\\registry\\data\\org\\openoffice\\Office\\Common.xcu";
  const std::string profileBefore = zelvo::test::WholeFileBytes(Host(profile));
  ASSERT_FALSE(profileBefore.empty());

  engine.CountSelected();
  engine.Clean(false);
  EXPECT_TRUE(fs::exists(Host(suite + "Kept.lnk")));
  EXPECT_FALSE(fs::exists(Host(suite + "Gone.lnk")));
  EXPECT_NE(zelvo::test::WholeFileBytes(Host(profile)), profileBefore);
  EXPECT_EQ(engine.FixedTotal(), 12);
  EXPECT_EQ(OpenProblemCount(), 1);
  const std::string summary = SummaryHtml(engine, true, true);
  EXPECT_NE(summary.find("The 12 selected shortcuts were successfully deleted."), std::string::npos) << summary;
  EXPECT_NE(summary.find("The shortcut \"" + suite + "Kept.lnk\" could not be deleted and is still there."),
            std::string::npos)
      << summary;

  // The session holds what changed, and nothing of the shortcut that stayed or its folder.
  const int session = UndoCenter::SessionIds().back();
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(session, s), 0u);
  EXPECT_EQ(s.program, "Linkrit");
  int backups = 0;
  for (const auto& r : s.records) {
    if (r.kind == "backup") ++backups;
    if (r.kind == "backup" || r.kind == "folder")
      EXPECT_EQ(r.fields[0].find("Old Suite\\Kept.lnk"), std::string::npos) << r.kind << " " << r.fields[0];
    if (r.kind == "folder") EXPECT_EQ(r.fields[0].find("Old Suite"), std::string::npos) << r.fields[0];
  }
  EXPECT_EQ(backups, 8) << "the six shortcuts, Gone.lnk and the profile";

  int code = -1;
  const std::string out =
      zelvo::test::HostCommandOutput(std::string(ZELVO_REWINDO_PROGRAM) + " --reverse " + std::to_string(session) + " 2>&1", &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, "backup session " + std::to_string(session) + " reversed\n");
  EXPECT_EQ(Snapshot(historyKeys), before);
  EXPECT_EQ(zelvo::test::WholeFileBytes(Host(profile)), profileBefore);
}
