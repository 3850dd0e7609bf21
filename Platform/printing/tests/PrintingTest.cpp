// EnumPrinters level 2 over the machine's printers and the host's CUPS queues.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "Platform/core/WinError.h"
#include "Platform/printing/Printing.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/SystemMetrics.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

class PrintingTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    SetCupsQueuesForTest(std::vector<CupsQueue>{});  // no server in tests
  }
  void TearDown() override {
    SetCupsQueuesForTest(std::nullopt);
    MachineTest::TearDown();
  }
  static std::vector<PRINTER_INFO_2> All(DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS) {
    std::vector<PRINTER_INFO_2> p;
    EXPECT_TRUE(EnumPrinters(flags, "", 2, &p));
    return p;
  }
};

TEST_F(PrintingTest, TheDefaultMachineHasTheXpsWriterAndTheFax) {
  const auto printers = All();
  ASSERT_EQ(printers.size(), 2u);
  std::map<std::string, std::string> ports;
  for (const auto& p : printers) ports[p.pPrinterName] = p.pPortName;
  EXPECT_EQ(ports["Microsoft XPS Document Writer"], "XPSPort:");
  EXPECT_EQ(ports["Fax"], "SHRFAX:");
  for (const auto& p : printers) EXPECT_NE(p.Attributes & PRINTER_ATTRIBUTE_LOCAL, 0u) << p.pPrinterName;
  EXPECT_TRUE(All(PRINTER_ENUM_CONNECTIONS).empty());
}

TEST_F(PrintingTest, CupsQueuesJoinTheMachinesPrintersOnceEach) {
  SetCupsQueuesForTest(std::vector<CupsQueue>{{"office", "Office laser", "Room 2", "HP LaserJet"}, {"FAX", "", "", ""}});
  const auto printers = All();
  ASSERT_EQ(printers.size(), 3u);  // "FAX" is the machine's Fax already
  EXPECT_EQ(printers[2].pPrinterName, "office");
  EXPECT_EQ(printers[2].pPortName, "CUPS:office");
  EXPECT_EQ(printers[2].pDriverName, "HP LaserJet");
  EXPECT_EQ(printers[2].pComment, "Office laser");
  EXPECT_EQ(printers[2].pLocation, "Room 2");
}

TEST_F(PrintingTest, Refusals) {
  std::vector<PRINTER_INFO_2> p;
  struct Row {
    const char* name;
    DWORD level;
    std::string server;
    DWORD error;
  };
  for (const Row& r : {Row{"level 1", 1, "", ERROR_INVALID_LEVEL}, Row{"level 4", 4, "", ERROR_INVALID_LEVEL},
                       Row{"other computer", 2, "\\\\elsewhere", ERROR_INVALID_NAME}}) {
    SetLastError(0);
    EXPECT_FALSE(EnumPrinters(PRINTER_ENUM_LOCAL, r.server, r.level, &p)) << r.name;
    EXPECT_EQ(GetLastError(), r.error) << r.name;
  }
  EXPECT_TRUE(EnumPrinters(PRINTER_ENUM_LOCAL, machine::ComputerName(), 2, &p));
  EXPECT_EQ(p.size(), 2u);
}

// A standard account reads the printers but changes neither them nor the machine's detection
// settings.
TEST_F(PrintingTest, AStandardAccountReadsButChangesNothing) {
  constexpr unsigned kStandardUid = 65534;  // nobody
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(kStandardUid, kStandardUid, kStandardUid), 0);
    ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
    EXPECT_EQ(All().size(), 2u);
    EXPECT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Mine", "Port",
                           "LPT1:", REG_SZ, KEY_WOW64_64KEY),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(machine::SetJoinedDomain("corp"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetTabletPCSetting(true), ERROR_ACCESS_DENIED);
    return;
  }
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(All().size(), 2u);
  EXPECT_EQ(machine::JoinedDomain(), "");
}

}  // namespace
}  // namespace win
