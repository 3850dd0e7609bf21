// The questionnaire's detection over whole machines, its stored answers and the update message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Paths.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/printing/Printing.h"
#include "Platform/ras/RasApi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/SystemMetrics.h"
#include "Units/ZVOSVersion.h"
#include "Velocor/engine/ZVQuestionnaire.h"

using namespace zelvo::test;

namespace {

constexpr const char* kPrinters = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

void AddPrinter(const std::string& name, const std::string& port) {
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, std::string(kPrinters) + "\\" + name, "Port", port, win::REG_SZ,
                              win::KEY_WOW64_64KEY),
            0);
}

void WritePhoneBook(const std::string& text) {
  auto host = win::HostPathFromWinPath(win::SystemPhoneBookPath());
  ASSERT_TRUE(host);
  std::filesystem::create_directories(host->parent_path());
  std::ofstream(*host) << text;
}

void AddAccount(const std::string& name, win::DWORD flags) {
  win::USER_INFO_1 u;
  u.usri1_name = name;
  u.usri1_password = "Secret-123";
  u.usri1_flags = flags;
  win::DWORD err = 0;
  ASSERT_EQ(win::NetUserAdd("", 1, reinterpret_cast<const win::BYTE*>(&u), &err), win::NERR_Success) << name;
}

void HostUsers(std::vector<std::pair<unsigned, std::string>> users) { win::SetHostUsersForTest(std::move(users)); }

struct DetectionRow {
  const char* name;
  std::function<void()> setup;
  std::uint8_t pen, printers, multiple, corporate, limited;
};

// Without host users the enabled accounts are the built-in Administrator alone (Vista keeps it
// disabled, so none): several people 3, limited accounts 3.
const DetectionRow kRows[] = {
    {"Default", [] {}, 0, 0, 3, 0, 3},
    {"TabletSetting", [] { ASSERT_EQ(win::SetTabletPCSetting(true), 0u); }, 1, 0, 3, 0, 3},
    {"OneNoteKey",
     [] { ASSERT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Office\\12.0\\OneNote", "x", 1)); },
     1, 0, 3, 0, 3},
    {"PrinterOnLpt", [] { AddPrinter("Laser", "LPT1:"); }, 0, 1, 3, 0, 3},
    {"XpsAndFaxPortsInAnyCase", [] { AddPrinter("A", "xpsport:"); AddPrinter("B", "ShrFax:"); }, 0, 0, 3, 0, 3},
    {"PrinterWithoutPort", [] { AddPrinter("Nowhere", ""); }, 0, 0, 3, 0, 3},
    {"CupsQueue", [] { win::SetCupsQueuesForTest(std::vector<win::CupsQueue>{{"office", "", "", ""}}); }, 0, 1, 3, 0, 3},
    {"DomainMember", [] { ASSERT_EQ(win::machine::SetJoinedDomain("corp"), 0u); }, 0, 0, 1, 1, 3},
    {"BusinessEdition",
     [] {
       ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                   "EditionID", "Business", win::REG_SZ, win::KEY_WOW64_64KEY),
                 0);
     },
     0, 0, 3, 1, 3},
    {"VpnEntryLowerCase", [] { WritePhoneBook("[Dial]\nDeviceType=modem\n[Office]\nDeviceType=vpn\n"); }, 0, 0, 3, 1, 3},
    {"VpnEntryUpperCase", [] { WritePhoneBook("[Office]\nDeviceType=VPN\n"); }, 0, 0, 3, 1, 3},
    {"ModemEntryOnly", [] { WritePhoneBook("[Dial]\nDeviceType=modem\n"); }, 0, 0, 3, 0, 3},
    {"TwoEnabledUsers", [] { HostUsers({{4001, "alice"}, {4002, "bob"}}); }, 0, 0, 1, 0, 1},
    {"OneEnabledUser", [] { HostUsers({{4001, "alice"}}); }, 0, 0, 3, 0, 1},
    {"DisabledAccountsUncounted",
     [] {
       AddAccount("off1", win::UF_SCRIPT | win::UF_ACCOUNTDISABLE);
       AddAccount("off2", win::UF_SCRIPT | win::UF_ACCOUNTDISABLE);
     },
     0, 0, 3, 0, 3},
    {"EnabledKeptAccounts",
     [] {
       AddAccount("on1", win::UF_SCRIPT);
       AddAccount("on2", win::UF_SCRIPT);
       AddAccount("off", win::UF_SCRIPT | win::UF_ACCOUNTDISABLE);
     },
     0, 0, 1, 0, 1},
};

class DetectionTest : public TuningMachineTest, public ::testing::WithParamInterface<DetectionRow> {
 protected:
  void SetUp() override {
    TuningMachineTest::SetUp();
    // Nothing of the host decides: no host users, no CUPS server, no udev devices.
    HostUsers({});
    win::SetCupsQueuesForTest(std::vector<win::CupsQueue>{});
    win::SetUdevDataFolderForTest(udev_.path());
    // The edition a row sets is read from this test's machine, not kept from an earlier one.
    Units::ForgetOSVersionReadings();
  }
  void TearDown() override {
    win::SetHostUsersForTest(std::nullopt);
    win::SetCupsQueuesForTest(std::nullopt);
    win::SetUdevDataFolderForTest(std::nullopt);
    TuningMachineTest::TearDown();
  }
  TempDir udev_;
};

TEST_P(DetectionTest, Row) {
  const DetectionRow& r = GetParam();
  r.setup();
  TAutomaticDetection d;
  d.Detect();
  EXPECT_EQ(d.GetPenInputDetected(), r.pen) << r.name;
  EXPECT_EQ(d.GetPrintersDetected(), r.printers) << r.name;
  EXPECT_EQ(d.GetMultipleUsersDetected(), r.multiple) << r.name;
  EXPECT_EQ(d.GetCorporateDetected(), r.corporate) << r.name;
  EXPECT_EQ(d.GetLimitedAccountDetected(), r.limited) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Machines, DetectionTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

class QuestionnaireTest : public DetectionTest {};

TEST_F(QuestionnaireTest, DetectedAnswersWinStoredOnesFillTheRest) {
  ASSERT_EQ(win::machine::SetJoinedDomain("corp"), 0u);
  TZVQuestionnaire q;
  EXPECT_EQ(q.GetPenInput(), 0);  // nothing detected, nothing stored
  q.SetCorporateUse(3);
  q.SetPenInput(2);
  EXPECT_TRUE(q.IsCorporateUseDetected());
  EXPECT_EQ(q.GetCorporateUse(), 1);  // a domain member is in company use whatever is stored
  EXPECT_FALSE(q.IsPenInputDetected());
  EXPECT_EQ(q.GetPenInput(), 2);
  EXPECT_EQ(q.GetMultipleUsers(), 1);
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue(kQuestionnaireStore, "MultipleUsers", 0x103, true, false, false));
  EXPECT_EQ(q.GetMultipleUsers(), 3);  // stored values win here, low byte
  EXPECT_EQ(q.GetLimitedAccount(), 3);
  EXPECT_EQ(q.GetWebDAVAnswer(), 3);
  EXPECT_EQ(q.GetUnusedProgramsDayLimit(), -1);
  q.SetUnusedProgramsDayLimit(40);
  EXPECT_EQ(q.GetUnusedProgramsDayLimit(), 40);
}

TEST_F(QuestionnaireTest, ProfileIndexVisualEffectsAndCompleteness) {
  TZVQuestionnaire q;
  const int count = q.InternetOptimization->GetProfileCount();
  ASSERT_GT(count, 1);
  EXPECT_EQ(q.GetInternetProfileIndex(), q.InternetOptimization->DetectCurrentProfile());  // none stored
  struct Row {
    int stored;
    int index;
  };
  for (const Row r : {Row{0, 0}, Row{count - 1, count - 1}, Row{count, -1}, Row{-1, -1}}) {
    q.SetInternetProfileIndex(r.stored);
    EXPECT_EQ(q.GetInternetProfileIndex(), r.index) << r.stored;
  }
  q.SetInternetProfileById("ctLAN");
  EXPECT_EQ(q.GetInternetProfileId(), "ctLAN");
  try {
    q.SetInternetProfileById("ctlan");  // ids compare exactly
    ADD_FAILURE() << "no error";
  } catch (const EZVQuestionnaireError& e) {
    EXPECT_STREQ(e.what(), "there is no defined internet profile with id:ctlan");
  }
  EXPECT_EQ(q.GetInternetProfileId(), "ctLAN");

  q.SetVisualEffects(3);
  q.SetPenInput(3);
  q.SetPrinters(1);
  q.SetCorporateUse(2);
  EXPECT_EQ(q.GetVisualEffects(), 3);
  EXPECT_TRUE(q.IsComplete());
  q.SetVisualEffects(7);
  EXPECT_EQ(q.GetVisualEffects(), 0);
  EXPECT_FALSE(q.IsComplete());
}

TEST_F(QuestionnaireTest, WithoutProfilesFileTheQuestionnaireStillRuns) {
  TempDir data;
  ::setenv("ZELVO_DATA", data.path().c_str(), 1);
  win::machine::ResetFolderCache();
  TZVQuestionnaire q;
  EXPECT_EQ(q.InternetOptimization->GetProfileCount(), 0);
  EXPECT_EQ(q.GetInternetProfileIndex(), -1);
  EXPECT_EQ(q.GetInternetProfileId(), "");
  EXPECT_TRUE(LogMentions("connection profiles: none offered"));
}

TEST(PostUpdateMessageTest, KindLosesItsTopBit) {
  win::ClearRecordedPostedMessages();
  const win::UINT m = win::RegisterWindowMessage("ZelvoCounts");
  EXPECT_TRUE(PostUpdateMessage(win::HWND_BROADCAST, m, 129, 17));
  const auto posted = win::RecordedPostedMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].message, m);
  EXPECT_EQ(posted[0].wParam, 1u);
  EXPECT_EQ(posted[0].lParam, 17);
}

}  // namespace
