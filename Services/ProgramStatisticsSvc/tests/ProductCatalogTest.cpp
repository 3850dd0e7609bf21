#include "Services/ProgramStatisticsSvc/ProductCatalog.h"

#include <gtest/gtest.h>

namespace zvprogst {
namespace {

std::optional<std::string> FakeDevices(std::string_view drive) {
  if (drive == "c:" || drive == "C:") return std::string("\\Device\\HarddiskVolume1");
  if (drive == "d:" || drive == "D:") return std::string("\\Device\\HarddiskVolume12");
  if (drive == "n:") return std::string("\\Device\\LanmanRedirector\\;N:00000000000a3f2c\\server\\share");
  return std::nullopt;
}

ProductRecord Product(std::string id, std::string name, std::string location = {}) {
  ProductRecord p;
  p.productId = std::move(id);
  p.displayName = std::move(name);
  p.installLocation = std::move(location);
  return p;
}

CProductCatalog Sample() {
  return CProductCatalog("C:\\WINDOWS",
                         {
                             Product("M32:Foo", "Foo Editor", "C:\\Program Files\\Foo"),
                             Product("M32:{SUITE}", "Big Suite", "C:\\Program Files\\Suite\\"),
                             Product("M32:SuitePart", "Suite Part", "c:\\program files\\suite\\part"),
                             Product("M32:Acme", "Acme Suite(TM) 2"),
                             Product("M64:Acme", "Acme Suite(TM) 2"),
                             Product("M32:SomeTool", "Some Tool"),
                         },
                         FakeDevices);
}

TEST(ProductCatalog, FindProductForExe) {
  auto catalog = Sample();
  struct Case {
    const char* exe;
    bool found;
    const char* product;
  } cases[] = {
      {"\\device\\harddiskvolume1\\program files\\foo\\foo.exe", true, "M32:Foo"},
      {"\\device\\harddiskvolume1\\program files\\foo\\sub\\x.exe", true, "M32:Foo"},
      // Whole components: foobar is not inside foo.
      {"\\device\\harddiskvolume1\\program files\\foobar\\x.exe", false, ""},
      // The longest location wins, whatever the order of the products.
      {"\\device\\harddiskvolume1\\program files\\suite\\part\\p.exe", true, "M32:SuitePart"},
      {"\\device\\harddiskvolume1\\program files\\suite\\s.exe", true, "M32:{SUITE}"},
      {"\\device\\harddiskvolume1\\windows\\notepad.exe", true, "__SYSTEM__"},
      {"\\device\\harddiskvolume1\\windows\\system32\\svchost.exe", true, "__SYSTEM__"},
      {"\\device\\harddiskvolume1\\windowsapps\\x.exe", false, ""},
      // By folder name; "bin" looks one level up; the first of two views wins.
      {"\\device\\harddiskvolume1\\tools\\some tool\\bin\\st.exe", true, "M32:SomeTool"},
      {"\\device\\harddiskvolume1\\apps\\acme\\a.exe", true, "M32:Acme"},
      {"\\device\\harddiskvolume1\\apps\\acme tools\\a.exe", false, ""},
      {"\\device\\harddiskvolume1\\old\\windows\\x.exe", false, ""},
      {"\\device\\harddiskvolume1\\root.exe", false, ""},
      {"\\device\\harddiskvolume9\\x\\foo\\y.exe", false, ""},
      // HarddiskVolume1 is not the start of HarddiskVolume12.
      {"\\device\\harddiskvolume12\\some tool\\st.exe", true, "M32:SomeTool"},
      {"\\device\\lanmanredirector\\server\\share\\foo editor\\f.exe", true, "M32:Foo"},
  };
  for (const auto& c : cases) {
    std::string product;
    EXPECT_EQ(catalog.FindProductForExe(c.exe, product), c.found) << c.exe;
    EXPECT_EQ(product, c.product) << c.exe;
  }
}

TEST(ProductCatalog, NameMatchScores) {
  struct Case {
    const char* display;
    const char* text;
    int score;
  } cases[] = {
      {"Acme Suite", "acme suite", 100},
      {"Acme Suite(TM) 2", "acme", 95},
      {"Acme(R) Suite", "acme suite", 95},
      {"Acme(R) Suite Pro", "acme suite", 90},
      {"Acme Suite 2", "acmesuite2", 90},
      {"Acme Suite 2", "acmesuite", 85},
      {"Acme Suite", "acme tools", 0},
      {"Acme", "acme suite", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NameMatchScore(c.display, c.text), c.score) << c.display << " / " << c.text;
  EXPECT_EQ(StripTrademarkMarks("a(tm) b(r) c(c)(tm)"), "a b c");
  std::string product;
  EXPECT_FALSE(Sample().FindByName("", product));
}

TEST(ProductCatalog, PathsCompareByWholeComponents) {
  EXPECT_TRUE(IsPathUnder("c:\\program files\\foo\\", "C:\\Program Files\\Foo"));
  EXPECT_TRUE(IsPathUnder("c:\\program files\\foo\\bin", "C:\\Program Files\\Foo\\\\"));
  EXPECT_FALSE(IsPathUnder("c:\\program files\\foobar", "c:\\program files\\foo"));
  EXPECT_FALSE(IsPathUnder("c:\\program", "c:\\program files"));
  EXPECT_TRUE(IsPathUnder("c:\\anything", "c:\\"));
  EXPECT_FALSE(IsPathUnder("c:\\anything", ""));
  CProductCatalog noWindows("", {}, FakeDevices);
  EXPECT_FALSE(noWindows.IsInSystemFolder("c:\\program files\\x\\"));
}

TEST(ProductCatalog, ShellEntriesEnrichProductsOfTheSameName) {
  std::vector<ProductRecord> products = {Product("M32:A", "Alpha", "c:\\old"), Product("M32:B", "Beta")};
  ProductRecord shellAlpha = Product("", "Alpha", "c:\\new");
  shellAlpha.publisher = "Alpha Inc";
  ProductRecord shellOther = Product("", "Gamma", "c:\\gamma");
  CProductCatalog::MergeShellEntries(products, {shellAlpha, shellOther});
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].installLocation, "c:\\new");
  EXPECT_EQ(products[0].publisher, "Alpha Inc");
  EXPECT_EQ(products[0].productId, "M32:A");
  EXPECT_EQ(products[1].installLocation, "");
}

TEST(PathConversion, DeviceAndDrivePaths) {
  std::string out;
  EXPECT_TRUE(DosPathToDevicePath("c:\\x\\y.exe", out, FakeDevices));
  EXPECT_EQ(out, "\\Device\\HarddiskVolume1\\x\\y.exe");
  EXPECT_FALSE(DosPathToDevicePath("c:", out, FakeDevices));
  EXPECT_FALSE(DosPathToDevicePath("q:\\x", out, FakeDevices));
  EXPECT_TRUE(DevicePathToDosPath("\\device\\harddiskvolume1\\x\\y.exe", out, FakeDevices));
  EXPECT_EQ(out, "c:\\x\\y.exe");
  EXPECT_TRUE(DevicePathToDosPath("\\device\\harddiskvolume12\\z.exe", out, FakeDevices));
  EXPECT_EQ(out, "d:\\z.exe");
  // A mapped network drive: the logon id after the drive part is hexadecimal.
  EXPECT_TRUE(DevicePathToDosPath("\\device\\lanmanredirector\\server\\share\\t.exe", out, FakeDevices));
  EXPECT_EQ(out, "n:\\t.exe");
  EXPECT_FALSE(DevicePathToDosPath("\\device\\cdrom0\\x.exe", out, FakeDevices));
}

TEST(ProcessLists, DiffComparesIdsOnly) {
  ProcessList before = {{1, "a"}, {2, "b"}, {3, "c"}};
  ProcessList after = {{2, "b"}, {3, "other"}, {4, "d"}};
  ProcessList started, ended;
  DiffProcessLists(before, after, started, ended);
  EXPECT_EQ(started, (ProcessList{{4, "d"}}));
  EXPECT_EQ(ended, (ProcessList{{1, "a"}}));
  EXPECT_TRUE(ContainsProcess(before, 3, "c"));
  EXPECT_FALSE(ContainsProcess(before, 3, "C"));
  EXPECT_FALSE(ContainsProcess(before, 4, "c"));
}

}  // namespace
}  // namespace zvprogst
