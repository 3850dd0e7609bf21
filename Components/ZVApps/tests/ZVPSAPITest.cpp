// The statistics client's flat functions: what the package passes to the library and makes of
// its answers (a recording stub library), and that a missing library is harmless; objects made
// straight from a library file, and the list of those libraries.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Components/ZVApps/ZVComHelper.h"
#include "Components/ZVApps/ZVPSAPI.h"
#include "Components/ZVApps/ZVPSAPI2.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvfileutils.h"
#include "Platform/com/tests/TestServer.h"
#include "Platform/core/Paths.h"
#include "Platform/modules/MachineModules.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace zvapps {
namespace {

constexpr const char* kProgramFolder = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities";

class ZVPSAPITest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = *win::HostPathFromWinPath(kProgramFolder);
    fs::create_directories(folder_);
    SetProgramFolder(kProgramFolder);
  }
  void TearDown() override {
    ZVPSAPIEnd();
    ZVComHelperEnd();
    MachineTest::TearDown();
  }

  // Puts a built library into the program folder under a Windows name; returns its full path.
  std::string Install(const char* built, const std::string& name) {
    fs::copy_file(built, folder_ / name, fs::copy_options::overwrite_existing);
    return std::string(kProgramFolder) + "\\" + name;
  }

  std::vector<std::string> Recorded() {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path folder_;
  fs::path record_;
};

TEST(ZVPSAPIPaths, TheLibraryIsTakenFromTheProgramFolderOnly) {
  struct Row {
    const char* name;
    const char* fileName;
    const char* path;
  };
  const std::string folder = kProgramFolder;
  for (const Row& row : {Row{"bare name", "ZVPSAPI.DLL", "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\ZVPSAPI.DLL"},
                         Row{"full path in the folder", "c:\\program files\\zelvo software\\zelvo utilities\\zvpsapi.dll",
                             "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\zvpsapi.dll"},
                         Row{"another folder", "C:\\Windows\\System32\\ZVPSAPI.DLL", ""},
                         Row{"a subfolder", "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\x\\ZVPSAPI.DLL", ""},
                         Row{"out through ..", "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\..\\ZVPSAPI.DLL", ""},
                         Row{"relative", "sub\\ZVPSAPI.DLL", ""}, Row{"parent", "..", ""}, Row{"empty", "", ""}}) {
    EXPECT_EQ(LibraryPathInFolder(folder, row.fileName), row.path) << row.name;
  }
  EXPECT_EQ(LibraryPathInFolder("", "ZVPSAPI.DLL"), "");
}

// Without the library every wrapper gives its nothing value and nothing raises.
TEST_F(ZVPSAPITest, AMissingLibraryIsHarmless) {
  ZVPSAPIStart();
  EXPECT_FALSE(ZVPSAPILoaded());
  EXPECT_EQ(ZVPSCreateProgramStatisticsManager(1), 0u);
  ZVPSCloseProgramStatisticsManager(0x1234);
  ZVPS_PROGRAM_STATISTICS record{20, 0, {}, 0};
  EXPECT_FALSE(ZVPSGetProgramStatistics(0x1234, 7, "M32:Editor", record));
  EXPECT_EQ(record.StartCount, 0u);
  const double before = std::floor(Corekit::Now());
  const double date = ZVPSGetPrefetchDate();
  EXPECT_TRUE(date == before || date == std::floor(Corekit::Now())) << date;  // today, midnight
  TUnusedPrograms unused(30, 0);
  EXPECT_TRUE(unused.Failed());
  EXPECT_EQ(unused.Handle(), 0u);
  unused.Reset();
  EXPECT_FALSE(unused.Next());
  EXPECT_EQ(unused.GetCurrent(), "");
}

// What the package passes to the library and what it makes of the answers.
TEST_F(ZVPSAPITest, TheWrappersPassTheirArgumentsToTheLibrary) {
  record_ = MachinePath() / "stub-calls.txt";
  ASSERT_EQ(setenv("ZVPSAPI_STUB_RECORD", record_.c_str(), 1), 0);
  const std::string path = Install(ZVPSAPI_STUB, kZVPSAPIFileName);
  ZVPSAPIStart();
  ZVPSAPIStart();  // a second start binds nothing again
  ASSERT_TRUE(ZVPSAPILoaded());
  EXPECT_EQ(win::modules::LoadCount(path), 1);

  const std::uint32_t handle = ZVPSCreateProgramStatisticsManager(1);
  EXPECT_EQ(handle, 0x1234u);
  ZVPS_PROGRAM_STATISTICS record{20, 0, {}, 0};
  ASSERT_TRUE(ZVPSGetProgramStatistics(handle, 7, "M32:Editor", record));
  EXPECT_EQ(record.StartCount, 3u);
  EXPECT_EQ(win::FileTimeToUInt64(record.LastUsed), 134416800000000000ULL);
  ZVPS_PROGRAM_STATISTICS refused{20, 0, {}, 0};
  EXPECT_FALSE(ZVPSGetProgramStatistics(handle, 7, "M32:Unknown", refused));
  EXPECT_DOUBLE_EQ(ZVPSGetPrefetchDate(), Zvfileutils::FileTimeToDateTime(win::UInt64ToFileTime(134117856000000000ULL)));
  std::vector<std::string> entries;
  {
    TUnusedPrograms unused(30, 0);
    EXPECT_FALSE(unused.Failed());
    while (unused.Next()) entries.push_back(unused.GetCurrent());
    unused.Reset();
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"M32:Old Editor", "U64:Никогда"}));
  ZVPSCloseProgramStatisticsManager(handle);

  EXPECT_EQ(Recorded(), (std::vector<std::string>{
                            "Create 1", "GetProgramStatistics 4660 7 M32:Editor 0 0 20",
                            "GetProgramStatistics 4660 7 M32:Unknown 0 0 20", "GetPrefetchDate",
                            "GetUnusedPrograms 30 0", "MoveNext 22136", "GetCurrent 22136 260", "MoveNext 22136",
                            "GetCurrent 22136 260", "MoveNext 22136", "Reset 22136", "EnumeratorClose 22136",
                            "Close 4660"}));
  ZVPSAPIEnd();
  EXPECT_EQ(win::modules::LoadCount(path), 0);
  unsetenv("ZVPSAPI_STUB_RECORD");
}

// An entry point the library lacks stays unbound, and its wrapper gives its nothing value.
TEST_F(ZVPSAPITest, AMissingEntryPointIsHarmless) {
  Install(ZVPSAPI_STUB_PARTIAL, kZVPSAPIFileName);  // no ZVPSGetPrefetchDate, no ZVPSGetUnusedPrograms
  ZVPSAPIStart();
  ASSERT_TRUE(ZVPSAPILoaded());
  EXPECT_EQ(ZVPSCreateProgramStatisticsManager(1), 0x1234u);
  const double today = std::floor(Corekit::Now());
  EXPECT_EQ(ZVPSGetPrefetchDate(), today);
  TUnusedPrograms unused(30, 0);
  EXPECT_TRUE(unused.Failed());
  EXPECT_FALSE(unused.Next());
}

TEST_F(ZVPSAPITest, ObjectsComeStraightFromALibraryFileThatStaysListedUntilItCanGo) {
  const std::string path = Install(ZELVO_TEST_COM_SERVER, "TestServer.dll");
  ASSERT_EQ(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED), win::S_OK);
  win::ComPtr<win::IUnknown> first, second;
  ZVCoCreateObject("TestServer.dll", zelvo::test::CLSID_TestObject, first);
  ASSERT_TRUE(first);
  ZVCoCreateObject("TESTSERVER.DLL", zelvo::test::CLSID_TestObject, second);
  ASSERT_TRUE(second);
  win::ComPtr<zelvo::test::ITestValue> value;
  ASSERT_EQ(second->QueryInterface(zelvo::test::IID_ITestValue, value.put()), win::S_OK);
  int answer = 0;
  EXPECT_EQ(value->GetValue(&answer), win::S_OK);
  EXPECT_EQ(answer, 42);
  // Made twice, loaded once, listed once.
  EXPECT_EQ(win::modules::LoadCount(path), 1);
  EXPECT_EQ(DLLListCount("testserver.dll"), 1);
  // Objects alive: the library stays.
  EXPECT_FALSE(ZVTryToUnloadDLL("TestServer.Dll"));
  EXPECT_EQ(win::modules::LoadCount(path), 1);
  first.reset();
  second.reset();
  value.reset();
  EXPECT_TRUE(ZVTryToUnloadDLL("tEsTsErVeR.dLl"));
  EXPECT_EQ(win::modules::LoadCount(path), 0);
  EXPECT_EQ(DLLListCount("TestServer.dll"), 0);
  EXPECT_FALSE(ZVTryToUnloadDLL("TestServer.dll"));  // no longer listed
  win::CoUninitialize();
}

// Every failure ends with no object, and the library released again when the call loaded it.
TEST_F(ZVPSAPITest, AFailedCreationLeavesNoObjectAndNoLibrary) {
  const std::string server = Install(ZELVO_TEST_COM_SERVER, "TestServer.dll");
  const std::string flatOnly = Install(ZVPSAPI_STUB, "FlatOnly.dll");
  fs::create_directories(*win::HostPathFromWinPath("C:\\Other"));
  fs::copy_file(ZELVO_TEST_COM_SERVER, *win::HostPathFromWinPath("C:\\Other\\TestServer.dll"));
  struct Row {
    const char* name;
    const char* fileName;
    win::CLSID clsid;
    std::string loaded;  // the file whose count must be back at 0
  };
  const win::CLSID unknown = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  for (const Row& row : {Row{"no DllGetClassObject", "FlatOnly.dll", zelvo::test::CLSID_TestObject, flatOnly},
                         Row{"class not served", "TestServer.dll", unknown, server},
                         Row{"missing file", "Missing.dll", zelvo::test::CLSID_TestObject, ""},
                         Row{"outside the program folder", "C:\\Other\\TestServer.dll", zelvo::test::CLSID_TestObject,
                             "C:\\Other\\TestServer.dll"},
                         Row{"relative path", "..\\TestServer.dll", zelvo::test::CLSID_TestObject, server}}) {
    win::ComPtr<win::IUnknown> obj;
    ZVCoCreateObject(row.fileName, row.clsid, obj);
    EXPECT_FALSE(obj) << row.name;
    EXPECT_EQ(DLLListCount(row.fileName), 0) << row.name;
    if (!row.loaded.empty()) {
      EXPECT_EQ(win::modules::LoadCount(row.loaded), 0) << row.name;
    }
  }
}

}  // namespace
}  // namespace zvapps
