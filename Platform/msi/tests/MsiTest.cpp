// The Installer's calls over its registry keys, through msi.dll in the module table.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/msi/Msi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

constexpr const char* kMachineProduct = "{12345678-ABCD-EF01-2345-6789ABCDEF01}";
constexpr const char* kUserProduct = "{22345678-ABCD-EF01-2345-6789ABCDEF01}";
constexpr const char* kOtherUsersProduct = "{32345678-ABCD-EF01-2345-6789ABCDEF01}";
constexpr const char* kAdvertisedProduct = "{42345678-ABCD-EF01-2345-6789ABCDEF01}";
constexpr const char* kUnknownProduct = "{52345678-ABCD-EF01-2345-6789ABCDEF01}";

std::string Properties(const std::string& sid, const char* product) {
  return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\" + sid + "\\Products\\" +
         *MsiPackedGuid(product) + "\\InstallProperties";
}

class MsiTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, Properties("S-1-5-18", kMachineProduct), "DisplayName",
                           "Quillpad Notes Professional Edition", REG_SZ, KEY_WOW64_64KEY), 0);
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, Properties("S-1-5-18", kMachineProduct), "VersionMajor", 4,
                          KEY_WOW64_64KEY), 0);
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, std::string("Installer\\Products\\") + *MsiPackedGuid(kMachineProduct),
                           "ProductIcon", "C:\\Windows\\Installer\\{1}\\notes.ico"), 0);
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, Properties(machine::CurrentUserSid(), kUserProduct), "DisplayName",
                           "Mine", REG_SZ, KEY_WOW64_64KEY), 0);
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, Properties(machine::UserSidForUid(1234), kOtherUsersProduct),
                           "DisplayName", "Theirs", REG_SZ, KEY_WOW64_64KEY), 0);
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, std::string("Installer\\Products\\") + *MsiPackedGuid(kAdvertisedProduct),
                           "ProductName", "Offered"), 0);
  }
};

using GetProductInfo = UINT (*)(const char*, const char*, char*, DWORD*);

// The wrapper's loop: ten characters first, then the size the call asks for plus one.
UINT ProductInfoWithRetry(GetProductInfo fn, const char* product, const char* property, std::string* value,
                          std::vector<DWORD>* sizesAsked) {
  std::vector<char> buffer(10);
  for (int round = 0; round < 3; ++round) {
    DWORD size = static_cast<DWORD>(buffer.size());
    sizesAsked->push_back(size);
    UINT r = fn(product, property, buffer.data(), &size);
    if (r == ERROR_MORE_DATA) {
      buffer.resize(size + 1);
      continue;
    }
    if (r == ERROR_SUCCESS) value->assign(buffer.data(), size);
    return r;
  }
  return ERROR_MORE_DATA;
}

}  // namespace

TEST(MsiPackedGuidTest, GroupsReversedAndBytesSwapped) {
  EXPECT_EQ(MsiPackedGuid("{12345678-abcd-EF01-2345-6789ABCDEF01}"), "87654321DCBA10FE32547698BADCFE10");
  for (const char* bad : {"", "12345678-ABCD-EF01-2345-6789ABCDEF01", "{12345678-ABCD-EF01-2345-6789ABCDEF0G}",
                          "{12345678+ABCD-EF01-2345-6789ABCDEF01}", "{12345678-ABCD-EF01-2345-6789ABCDEF01"})
    EXPECT_EQ(MsiPackedGuid(bad), std::nullopt) << bad;
}

TEST_F(MsiTest, ProductInfoThroughTheModuleTableRetriesOnceForALongValue) {
  modules::HMODULE msi = modules::LoadLibrary("msi.dll");
  ASSERT_NE(msi, nullptr);
  auto fn = reinterpret_cast<GetProductInfo>(modules::GetProcAddress(msi, "MsiGetProductInfoA"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(reinterpret_cast<GetProductInfo>(modules::GetProcAddress(msi, "MsiGetProductInfoW")), fn);
  struct Row {
    const char* name;
    const char* product;
    const char* property;
    UINT result;
    std::string value;
    std::vector<DWORD> sizes;
  } const rows[] = {
      {"long value", kMachineProduct, "InstalledProductName", 0, "Quillpad Notes Professional Edition", {10, 36}},
      {"property names any case", kMachineProduct, "installedproductname", 0, "Quillpad Notes Professional Edition",
       {10, 36}},
      {"short value", kMachineProduct, "VersionMajor", 0, "4", {10}},
      {"advertised value of an installed product", kMachineProduct, "ProductIcon", 0,
       "C:\\Windows\\Installer\\{1}\\notes.ico", {10, 35}},
      {"known property without a value", kMachineProduct, "Publisher", 0, "", {10}},
      {"per-user product of the caller", kUserProduct, "InstalledProductName", 0, "Mine", {10}},
      {"advertised only", kAdvertisedProduct, "ProductName", 0, "Offered", {10}},
      {"installed property of an advertised product", kAdvertisedProduct, "InstalledProductName",
       ERROR_UNKNOWN_PROPERTY, "", {10}},
      {"unknown property", kMachineProduct, "NoSuchProperty", ERROR_UNKNOWN_PROPERTY, "", {10}},
      {"unknown product", kUnknownProduct, "ProductName", ERROR_UNKNOWN_PRODUCT, "", {10}},
      {"another user's product", kOtherUsersProduct, "InstalledProductName", ERROR_UNKNOWN_PRODUCT, "", {10}},
      {"not a product code", "Quillpad", "ProductName", ERROR_INVALID_PARAMETER, "", {10}},
  };
  for (auto const& r : rows) {
    std::string value;
    std::vector<DWORD> sizes;
    EXPECT_EQ(ProductInfoWithRetry(fn, r.product, r.property, &value, &sizes), r.result) << r.name;
    EXPECT_EQ(value, r.value) << r.name;
    EXPECT_EQ(sizes, r.sizes) << r.name;
  }
  // A short buffer holds as much as fits, terminated; no buffer asks only for the length.
  char small[5];
  std::memset(small, 'x', sizeof small);
  DWORD size = sizeof small;
  EXPECT_EQ(MsiGetProductInfo(kMachineProduct, "InstalledProductName", small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 35u);
  EXPECT_STREQ(small, "Quil");
  size = 0;
  EXPECT_EQ(MsiGetProductInfo(kMachineProduct, "InstalledProductName", nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 35u);
  modules::FreeLibrary(msi);
}

TEST_F(MsiTest, ProductStatesAndConfigureIsRecordedNotPerformed) {
  struct Row {
    const char* name;
    const char* product;
    INSTALLSTATE state;
  } const rows[] = {
      {"installed for the machine", kMachineProduct, INSTALLSTATE_DEFAULT},
      {"installed for the caller", kUserProduct, INSTALLSTATE_DEFAULT},
      {"installed for another user", kOtherUsersProduct, INSTALLSTATE_ABSENT},
      {"advertised", kAdvertisedProduct, INSTALLSTATE_ADVERTISED},
      {"unknown", kUnknownProduct, INSTALLSTATE_UNKNOWN},
      {"not a product code", "{1234}", INSTALLSTATE_INVALIDARG},
  };
  for (auto const& r : rows) EXPECT_EQ(MsiQueryProductState(r.product), r.state) << r.name;

  EXPECT_EQ(MsiConfigureProduct(kMachineProduct, INSTALLLEVEL_DEFAULT, INSTALLSTATE_ABSENT), ERROR_SUCCESS);
  EXPECT_EQ(MsiConfigureProduct(kUnknownProduct, INSTALLLEVEL_DEFAULT, INSTALLSTATE_ABSENT), ERROR_UNKNOWN_PRODUCT);
  EXPECT_EQ(MsiApplyMultiplePatches("C:\\p1.msp;C:\\p2.msp", kMachineProduct, "REINSTALL=ALL"), ERROR_SUCCESS);
  auto calls = machine::ReadOutsideCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].commandLine, std::string("MsiConfigureProduct ") + kMachineProduct + " 0 2");
  EXPECT_EQ(calls[1].commandLine, std::string("MsiApplyMultiplePatches C:\\p1.msp;C:\\p2.msp ") + kMachineProduct +
                                      " REINSTALL=ALL");
  EXPECT_EQ(MsiQueryProductState(kMachineProduct), INSTALLSTATE_DEFAULT);  // nothing was removed

  MSIHANDLE product = 0;
  EXPECT_EQ(MsiOpenProduct(kUnknownProduct, &product), ERROR_UNKNOWN_PRODUCT);
  ASSERT_EQ(MsiOpenProduct(kMachineProduct, &product), ERROR_SUCCESS);
  MSIHANDLE record = MsiCreateRecord(1);
  EXPECT_EQ(MsiProcessMessage(product, INSTALLMESSAGE_INFO, record), 0);  // no external UI takes it
  EXPECT_EQ(MsiProcessMessage(product, INSTALLMESSAGE_INFO, 0), -1);
  EXPECT_EQ(MsiCloseHandle(product), ERROR_SUCCESS);
  EXPECT_EQ(MsiCloseHandle(product), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MsiProcessMessage(product, INSTALLMESSAGE_INFO, record), -1);
  EXPECT_EQ(MsiCloseHandle(record), ERROR_SUCCESS);
  EXPECT_EQ(MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr), INSTALLUILEVEL_DEFAULT);
  EXPECT_EQ(MsiSetInternalUI(INSTALLUILEVEL_NOCHANGE, nullptr), INSTALLUILEVEL_NONE);
}

namespace {

// What the external UI heard: the handler's name, the message type and the text (a record's
// fields formatted, read back by the record handler through the record calls).
struct Heard {
  std::vector<std::string> lines;
  int answer = 0;
};

int TextHandler(void* context, UINT type, const char* message) {
  auto* heard = static_cast<Heard*>(context);
  heard->lines.push_back("text " + std::to_string(type >> 24) + " " + message);
  return heard->answer;
}

int RecordHandler(void* context, UINT type, MSIHANDLE record) {
  auto* heard = static_cast<Heard*>(context);
  char text[256];
  DWORD size = sizeof text;
  if (MsiFormatRecord(0, record, text, &size) != ERROR_SUCCESS) text[0] = 0;
  heard->lines.push_back("record " + std::to_string(type >> 24) + " " + text);
  return heard->answer;
}

}  // namespace

// The process's external UI: the record handler first, the text handler only when the record
// handler left the message, each only for the kinds its filter names; configure and patch calls
// report their start and end.
TEST_F(MsiTest, ExternalUiHearsWhatTheActionsReport) {
  Heard records, texts;
  INSTALLUI_HANDLER_RECORD previousRecord = &RecordHandler;
  ASSERT_EQ(MsiSetExternalUIRecord(&RecordHandler, INSTALLLOGMODE_INSTALLSTART | INSTALLLOGMODE_INFO, &records,
                                   &previousRecord),
            ERROR_SUCCESS);
  EXPECT_EQ(previousRecord, nullptr);
  EXPECT_EQ(MsiSetExternalUI(&TextHandler, INSTALLLOGMODE_INSTALLEND | INSTALLLOGMODE_INFO | INSTALLLOGMODE_ERROR,
                             &texts),
            nullptr);

  ASSERT_EQ(MsiConfigureProduct(kMachineProduct, INSTALLLEVEL_DEFAULT, INSTALLSTATE_ABSENT), ERROR_SUCCESS);
  const std::string name = "Quillpad Notes Professional Edition";
  EXPECT_EQ(records.lines, std::vector<std::string>{"record 26 1: " + name + " 2: " + kMachineProduct + " "});
  EXPECT_EQ(texts.lines, std::vector<std::string>{"text 27 1: " + name + " 2: " + kMachineProduct + " 3: 0 "});
  records.lines.clear();
  texts.lines.clear();

  MSIHANDLE product = 0;
  ASSERT_EQ(MsiOpenProduct(kMachineProduct, &product), ERROR_SUCCESS);
  MSIHANDLE message = MsiCreateRecord(1);
  ASSERT_EQ(MsiRecordSetString(message, 0, "Removing [1]"), ERROR_SUCCESS);
  ASSERT_EQ(MsiRecordSetString(message, 1, "notes.exe"), ERROR_SUCCESS);
  struct Row {
    const char* name;
    UINT type;
    int recordAnswer, textAnswer;
    int answer;
    std::vector<std::string> heard;
  } const rows[] = {
      {"both hear, the record handler leaves it", INSTALLMESSAGE_INFO, 0, 2, 2,
       {"record 4 Removing notes.exe", "text 4 Removing notes.exe"}},
      {"the record handler takes it", INSTALLMESSAGE_INFO, 1, 2, 1, {"record 4 Removing notes.exe"}},
      {"only the text handler's kind", INSTALLMESSAGE_ERROR | 0x10, 1, 6, 6, {"text 1 Removing notes.exe"}},
      {"nobody's kind", INSTALLMESSAGE_ACTIONSTART, 1, 1, 0, {}},
      {"a kind past the filter's bits", 0xFF000000u, 1, 1, 0, {}},
  };
  for (auto const& r : rows) {
    records.answer = r.recordAnswer;
    texts.answer = r.textAnswer;
    EXPECT_EQ(MsiProcessMessage(product, static_cast<int>(r.type), message), r.answer) << r.name;
    std::vector<std::string> all = records.lines;
    all.insert(all.end(), texts.lines.begin(), texts.lines.end());
    EXPECT_EQ(all, r.heard) << r.name;
    records.lines.clear();
    texts.lines.clear();
  }

  // Turned off, each gives back the handler it had; nothing hears the patch call.
  EXPECT_EQ(MsiSetExternalUIRecord(nullptr, 0, nullptr, &previousRecord), ERROR_SUCCESS);
  EXPECT_EQ(previousRecord, &RecordHandler);
  EXPECT_EQ(MsiSetExternalUI(nullptr, 0, nullptr), &TextHandler);
  EXPECT_EQ(MsiApplyMultiplePatches("C:\\p.msp", kMachineProduct, ""), ERROR_SUCCESS);
  EXPECT_TRUE(records.lines.empty());
  EXPECT_TRUE(texts.lines.empty());
  MsiCloseHandle(message);
  MsiCloseHandle(product);
}

TEST(MsiRecordTest, FieldsFormatAndBufferSizes) {
  MSIHANDLE r = MsiCreateRecord(3);
  ASSERT_NE(r, 0u);
  EXPECT_EQ(MsiRecordGetFieldCount(r), 3u);
  EXPECT_EQ(MsiRecordSetString(r, 0, "Removing [1] ([2]) [9] [x]"), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordSetString(r, 1, "Quillpad"), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordSetInteger(r, 2, 42), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordSetString(r, 3, "17"), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordSetInteger(r, 4, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiRecordGetInteger(r, 2), 42);
  EXPECT_EQ(MsiRecordGetInteger(r, 3), 17);
  EXPECT_EQ(MsiRecordGetInteger(r, 1), MSI_NULL_INTEGER);
  EXPECT_EQ(MsiRecordDataSize(r, 1), 8u);
  char text[64];
  DWORD size = sizeof text;
  ASSERT_EQ(MsiFormatRecord(0, r, text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "Removing Quillpad (42)  [x]");
  size = 4;
  EXPECT_EQ(MsiRecordGetString(r, 1, text, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(text, "Qui");
  EXPECT_EQ(MsiRecordClearData(r), ERROR_SUCCESS);
  EXPECT_TRUE(MsiRecordIsNull(r, 1));
  EXPECT_EQ(MsiRecordSetInteger(r, 1, 5), ERROR_SUCCESS);
  size = sizeof text;
  ASSERT_EQ(MsiFormatRecord(0, r, text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "1: 5 ");
  EXPECT_EQ(MsiCloseHandle(r), ERROR_SUCCESS);
  EXPECT_EQ(MsiRecordSetInteger(r, 1, 5), ERROR_INVALID_HANDLE);
  size = sizeof text;
  EXPECT_EQ(MsiRecordGetString(r, 1, text, &size), ERROR_INVALID_HANDLE);
}
