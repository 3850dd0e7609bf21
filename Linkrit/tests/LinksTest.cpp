// The shortcut plug-in over a copy of the template machine, with shortcuts made by the machine's
// writer: what it collects, which shortcuts it finds broken, and what cleaning deletes, keeps
// and prunes, on both profile layouts.
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "Linkrit/LKP_Links.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/files/Files.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/shell/ShellLink.h"
#include "tools/testsupport/HostCallFaults.h"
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
