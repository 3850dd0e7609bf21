// The Installer and system helpers: dates, states, masks, term lists, folder sizes, archive
// listings against bsdtar, the Installer wrappers without msi.dll, and the accounts' registries.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Components/ZVApps/Msi.h"
#include "Components/ZVApps/ZVInstallerTools.h"
#include "Platform/core/Paths.h"
#include "Platform/kernel/Handles.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/msi/Msi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace zvapps {
namespace {

TEST(InstallerTools, InstallDateTexts) {
  Corekit::TDateTime jan31 = 0;
  ASSERT_TRUE(Corekit::TryEncodeDate(2008, 1, 31, jan31));
  struct Row {
    const char* text;
    double date;
  } rows[] = {
      {"20080131", jan31}, {"01/31/2008", jan31}, {"01.31-2008", jan31}, {"2008-1-31", -1.0},
      {"20080230", -1.0},  {"02/30/2008", -1.0},  {"2008013", -1.0},     {"2008O131", -1.0},
      {"", -1.0},          {"1/31/20080", -1.0},
  };
  for (const auto& r : rows) EXPECT_EQ(GetDateTimeFromReg(r.text), r.date) << r.text;
}

TEST(InstallerTools, StatesExtensionsAndMasks) {
  EXPECT_EQ(GetInstallationState(5), isInstalled);
  EXPECT_EQ(GetInstallationState(3), isUndefined);
  EXPECT_EQ(GetInstallationState(-6), isBadConfiguration);
  EXPECT_EQ(GetInstallationState(1), isAdvertised);
  EXPECT_TRUE(File1HasExtWhichFile2Hasnt("C:\\x\\SETUP.EXE", "C:\\x\\setup.msi", ".exe"));
  EXPECT_FALSE(File1HasExtWhichFile2Hasnt("a.exe", "b.EXE", ".exe"));
  EXPECT_FALSE(File1HasExtWhichFile2Hasnt("C:\\x.y\\setup", "b.msi", ".y\\setup"));
  struct Row {
    const char* mask;
    const char* name;
    bool match;
  } rows[] = {
      {"*", "readme.txt", true},   {"*.EXE", "tool.exe", true}, {"*.exe", "tool.exe.txt", false},
      {"t?ol.*", "TOOL.dll", true}, {"*.*", "README", true},     {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},  {"", "x", false},            {"*a", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(MatchesMask(r.mask, r.name), r.match) << r.mask << " / " << r.name;
}

TEST(InstallerTools, TermListsRemoveAndMove) {
  const std::vector<std::string> terms(ZVAppBlackListedTerms.begin(), ZVAppBlackListedTerms.end());
  std::vector<std::string> list = {"Quillpad Notes", "Security Update for Windows (KB1)", "Updater Pro",
                                   "Tessera Viewer", "NVIDIA Display Driver"};
  std::vector<std::string> moved = list;
  EXPECT_TRUE(MoveTermsInStringList(terms, &moved, true, 1));
  EXPECT_EQ(moved, (std::vector<std::string>{"Quillpad Notes", "Updater Pro", "Tessera Viewer",
                                             "NVIDIA Display Driver", "Security Update for Windows (KB1)"}));
  // Flag 1 takes whole words only, so "Updater" stays; flag 0 takes it too.
  std::vector<std::string> words = list;
  EXPECT_TRUE(RemoveTermsFromStringList(terms, &words, 1));
  EXPECT_EQ(words, (std::vector<std::string>{"Quillpad Notes", "Updater Pro", "Tessera Viewer"}));
  EXPECT_TRUE(RemoveTermsFromStringList(terms, &list, 0));
  EXPECT_EQ(list, (std::vector<std::string>{"Quillpad Notes", "Tessera Viewer"}));
  EXPECT_FALSE(RemoveTermsFromStringList(terms, &list, 0));
  EXPECT_FALSE(RemoveTermsFromStringList(terms, nullptr, 0));
}

// An entry point msi.dll lacks gives the wrapper's "nothing" value.
TEST(InstallerTools, InstallerWrappersWithoutTheirEntryPoints) {
  for (const char* name : {"MsiQueryProductStateW", "MsiCloseHandle", "MsiOpenProductA", "MsiApplyMultiplePatchesW",
                           "MsiCreateRecord", "MsiRecordSetInteger", "MsiRecordGetStringA", "MsiSetInternalUI",
                           "MsiSetExternalUIA", "MsiSetExternalUIRecord"})
    win::modules::SetExportOverride("msi.dll", name, nullptr);
  std::string value = "sentinel";
  EXPECT_EQ(Msi::MsiQueryProductState("{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}"), 255);
  EXPECT_EQ(Msi::MsiQueryProductState(""), 255);
  EXPECT_FALSE(Msi::MsiCloseHandle(7));
  EXPECT_EQ(Msi::MsiOpenProduct("{X}"), 0u);
  EXPECT_EQ(Msi::MsiApplyMultiplePatchesW("a.msp", "{X}", ""), 13u);
  EXPECT_EQ(Msi::MsiApplyMultiplePatchesW("", "{X}", ""), 13u);
  EXPECT_EQ(Msi::MsiRecordSetInteger(0, 1, 2), 6u);
  EXPECT_EQ(Msi::MsiRecordSetInteger(3, 1, 2), 0u);
  EXPECT_EQ(Msi::MsiRecordGetString(0, 1, value), 6u);
  EXPECT_EQ(Msi::MsiRecordGetString(3, 1, value), 6u);
  EXPECT_EQ(Msi::MsiCreateRecord(2), 0u);
  EXPECT_EQ(Msi::MsiSetInternalUI(2, nullptr), 0);
  auto handler = [](void*, win::UINT, Msi::MSIHANDLE) { return 1; };
  Msi::INSTALLUI_HANDLER_RECORD previous = handler;
  EXPECT_EQ(Msi::MsiSetExternalUIRecord(handler, ~0u, nullptr, previous), 13u);
  EXPECT_EQ(previous, static_cast<Msi::INSTALLUI_HANDLER_RECORD>(handler));
  Msi::MsiSetExternalUI([](void*, win::UINT, const char*) { return 1; }, ~0u, nullptr);
  win::modules::ClearExportOverrides();
}

// A value longer than the first buffer comes back whole after one retry with the size reported.
TEST(InstallerTools, ProductInfoAsksAgainWithTheReportedSize) {
  static int calls;
  calls = 0;
  auto entry = [](const char*, const char* property, char* value, win::DWORD* size) -> win::UINT {
    ++calls;
    const std::string text = std::string(property) == "ProductIcon" ? "C:\\Windows\\Installer\\{6F1C}\\notes.ico" : "";
    if (*size <= text.size()) {
      *size = static_cast<win::DWORD>(text.size());
      return Msi::ERROR_MORE_DATA;
    }
    std::copy(text.begin(), text.end(), value);
    value[text.size()] = '\0';
    *size = static_cast<win::DWORD>(text.size());
    return text.empty() ? 1605u : 0u;
  };
  EXPECT_EQ(Msi::GetProductInfoWith(entry, "{6F1C}", "ProductIcon"), "C:\\Windows\\Installer\\{6F1C}\\notes.ico");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Msi::GetProductInfoWith(entry, "{6F1C}", "Unknown"), "");
  EXPECT_EQ(Msi::GetProductInfoWith(entry, "", "ProductIcon"), "");
  EXPECT_EQ(Msi::GetProductInfoWith(nullptr, "{6F1C}", "ProductIcon"), "");
}

class InstallerToolsMachine : public zelvo::test::MachineTest {
 protected:
  fs::path Drive() const { return MachinePath() / "drive_c"; }
  static void Write(const fs::path& file, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
  }
};

// A link inside the folder is neither counted nor followed, so a link to the Windows folder
// (or to a folder of another account) adds nothing.
TEST_F(InstallerToolsMachine, FolderSizeFollowsNoLink) {
  const fs::path app = Drive() / "Program Files" / "Sizer";
  Write(app / "a.bin", 1000);
  Write(app / "sub" / "b.bin", 234);
  Write(Drive() / "Outside" / "big.bin", 50000);
  fs::create_directory_symlink(Drive() / "Outside", app / "linked");
  fs::create_symlink(Drive() / "Outside" / "big.bin", app / "big.lnk.bin");
  EXPECT_EQ(GetDirSizes("C:\\Program Files\\Sizer"), 1234);
  EXPECT_EQ(GetDirSizes("C:\\Program Files\\Sizer\\"), 1234);
  EXPECT_EQ(GetDirSizes("C:\\Program Files\\Missing"), 0);

  win::WIN32_FIND_DATA data;
  data.cFileName = "unchanged";
  ZVGetFileFindData("C:\\Program Files\\Sizer\\none.bin", data);
  EXPECT_EQ(data.cFileName, "unchanged");
  ZVGetFileFindData("C:\\Program Files\\Sizer\\a.bin", data);
  EXPECT_EQ(data.cFileName, "a.bin");
  EXPECT_EQ(FileCreationTime("C:\\Program Files\\Sizer\\none.bin"), -1);
  EXPECT_GT(FileCreationTime("C:\\Program Files\\Sizer\\a.bin"), 0);
}

// The default machine's Installer product answers through the late-bound wrappers.
TEST_F(InstallerToolsMachine, InstallerAnswersThroughTheWrappers) {
  const std::string code = "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}";
  std::string icon;
  Msi::MsiGetProductInfo(code, "ProductIcon", icon);
  EXPECT_EQ(icon, "C:\\Windows\\Installer\\" + code + "\\quillpad.ico");
  EXPECT_EQ(GetInstallationState(Msi::MsiQueryProductState(code)), isInstalled);
  EXPECT_EQ(GetInstallationState(Msi::MsiQueryProductState("{00000000-0000-0000-0000-000000000000}")),
            isUnknownPackage);
  EXPECT_EQ(GetRegPathMSI(code), "Installer\\Products\\04A2C1F6E7B355C4A9E1D2B4C8E7F910");
  EXPECT_EQ(GetRegPathMSI("{00000000-0000-0000-0000-000000000000}"), "");
  Msi::MSIHANDLE record = Msi::MsiCreateRecord(2);
  ASSERT_NE(record, 0u);
  EXPECT_EQ(Msi::MsiRecordSetInteger(record, 1, 42), 0u);
  EXPECT_EQ(Msi::MsiRecordGetInteger(record, 1), 42);
  EXPECT_EQ(Msi::MsiRecordGetFieldCount(record), 2u);
  EXPECT_TRUE(Msi::MsiRecordIsNull(record, 2));
  // The string setters reach no entry point and leave the field as it was.
  Msi::MsiRecordSetString(record, 2, "set");
  Msi::MsiRecordSetStringA(record, 2, "set");
  Msi::MsiRecordSetStringW(record, 1, "set");
  EXPECT_TRUE(Msi::MsiRecordIsNull(record, 2));
  EXPECT_EQ(Msi::MsiRecordGetInteger(record, 1), 42);

  // The external UI set through the wrappers hears the configure call the Installer reports.
  std::vector<std::string> heard;
  auto onRecord = [](void* context, win::UINT type, Msi::MSIHANDLE message) {
    std::string code;
    Msi::MsiRecordGetString(message, 2, code);
    static_cast<std::vector<std::string>*>(context)->push_back("record " + std::to_string(type >> 24) + " " + code);
    return 0;
  };
  auto onText = [](void* context, win::UINT type, const char*) {
    static_cast<std::vector<std::string>*>(context)->push_back("text " + std::to_string(type >> 24));
    return 1;
  };
  Msi::INSTALLUI_HANDLER_RECORD previous = nullptr;
  ASSERT_EQ(Msi::MsiSetExternalUIRecord(onRecord, win::INSTALLLOGMODE_INSTALLSTART, &heard, previous), 0u);
  Msi::MsiSetExternalUI(onText, win::INSTALLLOGMODE_INSTALLSTART | win::INSTALLLOGMODE_INSTALLEND, &heard);
  EXPECT_EQ(Msi::MsiConfigureProduct(code, 0, 2), 0u);
  EXPECT_EQ(heard, (std::vector<std::string>{"record 26 " + code, "text 26", "text 27"}));
  ASSERT_EQ(Msi::MsiSetExternalUIRecord(nullptr, 0, nullptr, previous), 0u);
  EXPECT_EQ(previous, static_cast<Msi::INSTALLUI_HANDLER_RECORD>(onRecord));
  Msi::MsiSetExternalUI(nullptr, 0, nullptr);
  EXPECT_TRUE(Msi::MsiCloseHandle(record));
}

// ---- WMI properties ---------------------------------------------------------------------------

std::shared_ptr<win::wmi::ISWbemObject> OperatingSystem() {
  using namespace win::wmi;
  std::shared_ptr<IWbemLocator> locator;
  std::shared_ptr<IWbemServices> services;
  std::shared_ptr<IEnumWbemClassObject> e;
  std::shared_ptr<IWbemClassObject> os;
  std::shared_ptr<ISWbemObject> scripting;
  if (CreateWbemLocator(&locator) != S_OK || locator->ConnectServer("ROOT\\CIMV2", &services) != S_OK ||
      services->ExecQuery("WQL", "SELECT * FROM Win32_OperatingSystem", 0, &e) != S_OK ||
      e->Next(WBEM_INFINITE, &os) != S_OK || GetSWbemObject(os, &scripting) != S_OK)
    return nullptr;
  return scripting;
}

struct WmiCom {
  WmiCom() { win::wmi::CoInitialize(); }
  ~WmiCom() { win::wmi::CoUninitialize(); }
};

// The machine's own Win32_OperatingSystem (Vista without a service pack, so CSDVersion is null).
TEST_F(InstallerToolsMachine, WmiPropertiesOfTheOperatingSystem) {
  WmiCom com;
  ASSERT_EQ(win::machine::SetWindowsVersion(win::machine::WindowsVersion::Vista, 0, true), 0u);
  const auto os = OperatingSystem();
  ASSERT_TRUE(os);
  struct Row {
    const char* name;
    const char* property;
    std::int32_t integer;
    const char* text;
  } const rows[] = {
      {"integer", "OSType", 18, "18"},
      {"number kept as text", "BuildNumber", 6002, "6002"},
      {"text that is no number", "Version", 0, "6.0.6002"},
      {"any case", "ostype", 18, "18"},
      {"null", "CSDVersion", 0, ""},
      {"missing", "NoSuchProperty", 0, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(GetIntegerProperty(os, r.property), r.integer) << r.name;
    EXPECT_EQ(GetStringProperty(os, r.property), r.text) << r.name;
  }
  EXPECT_EQ(GetDateTimeProperty(os, "OSType"), 0.0);
  EXPECT_EQ(GetDateTimeProperty(os, "CSDVersion"), 0.0);
  EXPECT_EQ(GetIntegerProperty(nullptr, "OSType"), 0);
  EXPECT_EQ(GetStringProperty(nullptr, "Version"), "");
  EXPECT_EQ(GetDateTimeProperty(nullptr, "InstallDate"), 0.0);

  // Setup's InstallDate (seconds since 1970, UTC) comes back as the same instant in local time.
  auto seconds = win::RegGetDword(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                  "InstallDate", win::KEY_WOW64_64KEY);
  ASSERT_TRUE(seconds);
  win::SYSTEMTIME utc, local;
  ASSERT_TRUE(win::FileTimeToSystemTime(win::FileTimeFromUnixSeconds(*seconds), utc));
  ASSERT_TRUE(win::SystemTimeToTzSpecificLocalTime(utc, local));
  EXPECT_DOUBLE_EQ(GetDateTimeProperty(os, "InstallDate"), Corekit::SystemTimeToDateTime(local));
  EXPECT_EQ(GetStringProperty(os, "InstallDate").size(), 25u);
}

// Date-time texts at and past the edges of each field.
TEST(InstallerTools, WmiDateTimeTexts) {
  struct Fixed : win::wmi::IWbemClassObject {
    std::string text;
    win::wmi::HRESULT Get(std::string_view, win::wmi::VARIANT* value) override {
      *value = {win::wmi::VT_BSTR, 0, text};
      return win::wmi::S_OK;
    }
  };
  auto date = [](int y, int m, int d, int h, int n, int s) {
    Corekit::TDateTime day = 0;
    EXPECT_TRUE(Corekit::TryEncodeDate(y, m, d, day));
    return day + (h * 3600.0 + n * 60.0 + s) / 86400.0;
  };
  struct Row {
    const char* text;
    double value;
  } const rows[] = {
      {"20091208103752.000000+060", date(2009, 12, 8, 10, 37, 52)},
      {"20091208103752", date(2009, 12, 8, 10, 37, 52)},
      {"20091208103752.999999-300", date(2009, 12, 8, 10, 37, 52)},  // no fraction, no offset
      {"00010101000000.000000+000", date(1, 1, 1, 0, 0, 0)},
      {"99991231235959.000000+000", date(9999, 12, 31, 23, 59, 59)},
      {"20080229120000.000000+000", date(2008, 2, 29, 12, 0, 0)},
      {"20090229120000.000000+000", 0.0},  // no such day
      {"00000101000000.000000+000", 0.0},  // year 0
      {"****1208103752.000000+000", 0.0},  // a bad year
      {"20091308103752.000000+000", 0.0},
      {"20091200103752.000000+000", 0.0},
      {"20091208243752.000000+000", 0.0},
      {"20091208106052.000000+000", 0.0},
      {"20091208103760.000000+000", 0.0},
      {"2009120810375", 0.0},  // one character short
      {"2009-12-08 10:37:52", 0.0},
      {"", 0.0},
  };
  for (const auto& r : rows) {
    auto object = std::make_shared<Fixed>();
    object->text = r.text;
    std::shared_ptr<win::wmi::ISWbemObject> scripting;
    ASSERT_EQ(win::wmi::GetSWbemObject(object, &scripting), win::wmi::S_OK);
    EXPECT_DOUBLE_EQ(GetDateTimeProperty(scripting, "InstallDate"), r.value) << r.text;
  }
}

// ---- archives ---------------------------------------------------------------------------------

std::vector<std::string> Bsdtar(const fs::path& archive) {
  std::vector<std::string> names;
  std::string command = "bsdtar -tf '" + archive.string() + "' 2>/dev/null";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      names.push_back(s);
    }
    ::pclose(p);
  }
  return names;
}

std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = from; i < to; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A RAR 4 archive of stored files, made by hand: marker, main header, one file header per file
// with its data, end marker. Header checksums are the low 16 bits of the CRC-32 of each header
// after its checksum field.
std::vector<std::uint8_t> MakeRar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::uint8_t> out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  auto put16 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(x & 0xFF);
    v.push_back((x >> 8) & 0xFF);
  };
  auto put32 = [&](std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
  };
  auto header = [&](std::vector<std::uint8_t> h) {
    const std::uint32_t crc = Crc32(h, 2, h.size()) & 0xFFFF;
    h[0] = crc & 0xFF;
    h[1] = crc >> 8;
    out.insert(out.end(), h.begin(), h.end());
  };
  std::vector<std::uint8_t> main = {0, 0, 0x73};
  put16(main, 0);
  put16(main, 13);
  put16(main, 0);
  put32(main, 0);
  header(main);
  for (const auto& [name, data] : files) {
    std::vector<std::uint8_t> f = {0, 0, 0x74};
    put16(f, 0x8000);
    put16(f, static_cast<std::uint32_t>(32 + name.size()));
    put32(f, static_cast<std::uint32_t>(data.size()));
    put32(f, static_cast<std::uint32_t>(data.size()));
    f.push_back(2);  // Windows
    put32(f, Crc32(std::vector<std::uint8_t>(data.begin(), data.end()), 0, data.size()));
    put32(f, 0x3C210000);  // a DOS date and time
    f.push_back(20);
    f.push_back(0x30);  // stored
    put16(f, static_cast<std::uint32_t>(name.size()));
    put32(f, 0x20);
    f.insert(f.end(), name.begin(), name.end());
    header(f);
    out.insert(out.end(), data.begin(), data.end());
  }
  const std::uint8_t end[] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
  out.insert(out.end(), std::begin(end), std::end(end));
  return out;
}

void WriteBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

void MakeZip(const fs::path& file, const std::vector<std::string>& names) {
  fs::create_directories(file.parent_path());
  std::string script = "import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1],'w') as z:\n";
  for (const auto& n : names) script += "  z.writestr('" + n + "', '" + n + " body')\n";
  const fs::path py = file.parent_path() / "make.py";
  std::ofstream(py) << script;
  ASSERT_EQ(std::system(("python3 '" + py.string() + "' '" + file.string() + "'").c_str()), 0);
  fs::remove(py);
}

TEST_F(InstallerToolsMachine, ArchiveListingsAgreeWithBsdtar) {
  const fs::path dir = Drive() / "Downloads";
  const std::vector<std::string> zipNames = {"setup.exe", "docs/readme.txt", "docs/Ünïcode Guide.pdf", "bin/tool.EXE",
                                             "bin/tool.dll"};
  MakeZip(dir / "tools.zip", zipNames);
  std::vector<std::string> list;
  ASSERT_TRUE(GetContentOfZipFile("C:\\Downloads\\tools.zip", list, "*", ""));
  EXPECT_EQ(list, Bsdtar(dir / "tools.zip"));
  list.clear();
  ASSERT_TRUE(GetContentOfZipFile("C:\\Downloads\\tools.zip", list, "*.exe", "setup*"));
  EXPECT_EQ(list, (std::vector<std::string>{"bin/tool.EXE"}));

  WriteBytes(dir / "pack.rar", MakeRar({{"Setup.exe", "MZ stored"}, {"Docs\\Read Me.txt", "text"}}));
  auto rarOracle = Bsdtar(dir / "pack.rar");
  ASSERT_EQ(rarOracle.size(), 2u) << "bsdtar could not list the hand-made RAR archive";
  list.clear();
  ASSERT_TRUE(GetContentOfRarFile("C:\\Downloads\\pack.rar", list));
  EXPECT_EQ(list, (std::vector<std::string>{"Setup.exe", "Read Me.txt"}));

  // A ".rar" that is a ZIP archive is listed as one.
  fs::copy_file(dir / "tools.zip", dir / "really-a-zip.rar");
  list.clear();
  EXPECT_TRUE(GetContentOfCompressedFile("C:\\Downloads\\really-a-zip.rar", list, "*.dll", ""));
  EXPECT_EQ(list, (std::vector<std::string>{"bin/tool.dll"}));
}

TEST_F(InstallerToolsMachine, BadArchivesGiveEmptyListings) {
  const fs::path dir = Drive() / "Downloads";
  MakeZip(dir / "tools.zip", {"a.exe", "b.exe"});
  std::ifstream in(dir / "tools.zip", std::ios::binary);
  std::vector<std::uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rar = MakeRar({{"a.exe", "x"}});
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {"empty.zip", {}},
      {"noise.zip", std::vector<std::uint8_t>(4096, 0xA5)},
      {"cut.rar", std::vector<std::uint8_t>(rar.begin(), rar.begin() + 20)},
      {"cut.zip", std::vector<std::uint8_t>(zip.begin(), zip.begin() + 10)},
  };
  for (const auto& r : rows) {
    WriteBytes(dir / r.name, r.bytes);
    std::vector<std::string> list;
    EXPECT_FALSE(GetContentOfCompressedFile(std::string("C:\\Downloads\\") + r.name, list, "*", "")) << r.name;
    EXPECT_TRUE(list.empty()) << r.name;
  }
  // The ZIP's directory at its end is cut off: the entries are still read from their own headers.
  WriteBytes(dir / "nodir.zip", std::vector<std::uint8_t>(zip.begin(), zip.end() - 40));
  std::vector<std::string> list;
  EXPECT_TRUE(GetContentOfZipFile("C:\\Downloads\\nodir.zip", list, "*", ""));
  EXPECT_EQ(list, (std::vector<std::string>{"a.exe", "b.exe"}));
  list.clear();
  EXPECT_FALSE(GetContentOfZipFile("C:\\Downloads\\missing.zip", list, "*", ""));
}

// ---- accounts' registries ---------------------------------------------------------------------

bool RestoreEnabled() {
  win::HANDLE token = nullptr;
  EXPECT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token));
  win::TOKEN_PRIVILEGES privileges;
  win::GetTokenInformation(token, win::TokenPrivileges, &privileges);
  win::CloseHandle(token);
  win::LUID restore;
  win::LookupPrivilegeValue("", win::SE_RESTORE_NAME, &restore);
  for (const auto& p : privileges.Privileges)
    if (p.Luid.LowPart == restore.LowPart && p.Luid.HighPart == restore.HighPart)
      return (p.Attributes & win::SE_PRIVILEGE_ENABLED) != 0;
  return false;
}

// Each hive loaded for a callback is unloaded after it, also when the callback throws, and
// SeRestorePrivilege is back as it was however the walk ends.
TEST_F(InstallerToolsMachine, UserRegistriesAreUnloadedAndThePrivilegeDropped) {
  ASSERT_FALSE(RestoreEnabled());
  std::vector<std::string> loaded, unloaded;
  bool enabledDuringLoad = false;
  auto previous = SetUserHiveCallsForTest(
      {[&](win::HKEY root, const std::string& key, const std::string& file) -> win::LONG {
         EXPECT_EQ(root, win::HKEY_USERS);
         EXPECT_NE(file.find("NTUSER.DAT"), std::string::npos) << file;
         enabledDuringLoad = RestoreEnabled();
         loaded.push_back(key);
         return 0;
       },
       [&](win::HKEY, const std::string& key) -> win::LONG {
         unloaded.push_back(key);
         return 0;
       }});
  std::vector<std::string> paths;
  EXPECT_TRUE(ReadUserReg(true, [&](win::HKEY root, const std::string& path) {
    EXPECT_EQ(root, win::HKEY_USERS);
    paths.push_back(path);
    return true;
  }));
  EXPECT_FALSE(paths.empty());
  EXPECT_TRUE(enabledDuringLoad);
  EXPECT_EQ(loaded, unloaded);
  for (const auto& key : loaded) EXPECT_EQ(key, "ZVAppMan-NTUSER.DAT");
  EXPECT_FALSE(RestoreEnabled());

  loaded.clear();
  unloaded.clear();
  EXPECT_THROW(ReadUserReg(true, [](win::HKEY, const std::string&) -> bool { throw std::runtime_error("callback"); }),
               std::runtime_error);
  EXPECT_EQ(loaded, unloaded);
  EXPECT_FALSE(RestoreEnabled());

  // Without loading only the loaded profiles are seen, and nothing is loaded.
  loaded.clear();
  ReadUserReg(false, [](win::HKEY, const std::string&) { return true; });
  EXPECT_TRUE(loaded.empty());
  EXPECT_FALSE(ReadUserReg(true, nullptr));
  SetUserHiveCallsForTest(previous);
}

}  // namespace
}  // namespace zvapps
