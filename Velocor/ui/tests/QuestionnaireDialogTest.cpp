// The questionnaire dialog over the real model on a fresh machine: what LoadAnswers selects and
// shows, when OK may be pressed, and what OK stores - or, when an answer is refused, does not.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QComboBox>
#include <QLabel>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/SystemMetrics.h"
#include "Units/ZVButton.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/ui/ufrmQuestionnaire.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

using namespace zelvo::test;

namespace {

std::optional<win::DWORD> StoredAnswer(const char* name) {
  win::DWORD v = 0;
  if (!Zvregistry::GetProductRegDWORDValue(kQuestionnaireStore, name, v)) return std::nullopt;
  return v;
}

std::string Text(QLabel* label) { return label->text().toStdString(); }

// Answers everything but the connection, so OK depends on the connection alone.
void AnswerTheRest(TfrmQuestionnaire& dlg) {
  dlg.cbeVisualEffects->setCurrentIndex(3);
  for (QComboBox* box : {dlg.cbePenInput, dlg.cbeCorporate, dlg.cbePrinters}) box->setCurrentIndex(2);
  dlg.cbeUnusedProgramsDays->setCurrentIndex(2);
}

class QuestionnaireDialogTest : public MachineTest {
 protected:
  explicit QuestionnaireDialogTest(MachineOptions options = {}) : MachineTest(options) {}
  void SetUp() override {
    MachineTest::SetUp();
    QtTestApp();
  }
  // The data folder is back as it was: what was read from another one goes.
  void TearDown() override {
    MachineTest::TearDown();
    win::machine::ResetFolderCache();
    Zvgraphics::Reload();
  }
};

class QuestionnaireDialogXpTest : public QuestionnaireDialogTest {
 public:
  QuestionnaireDialogXpTest() : QuestionnaireDialogTest({win::machine::WindowsVersion::XP, false}) {}
};

struct ProfileRow {
  const char* name;
  const char* stored;  // the profile stored before the dialog opens; "" none
  const char* type;    // the type selected; "" none
  int speed;           // the speed's index, -1 none
  bool speedRow;
  const char* note;  // "" hidden
  int connectionPicture;
  int internetPicture;
  bool okEnabled;
};

const ProfileRow kProfileRows[] = {
    {"SpeedSelectsTypeAndSpeed", "csDSL6000", "ctDSL", 2, true,
     "A DSL modem or router that logs in to your provider over PPPoE.", 23, 11, true},
    {"TypeWithoutSpeeds", "ctLAN", "ctLAN", -1, false,
     "The computer reaches the Internet through a network router or a company network.", 25, 11, true},
    {"NoInternet", "ctNoInternet", "ctNoInternet", -1, false,
     "This computer is not connected to the Internet. The Internet settings are left as they are.", 20, 25, true},
    {"NothingStored", "", "", -1, false, "", 9, 11, false},
};

TEST_F(QuestionnaireDialogTest, StoredProfileSelectsTypeSpeedNoteAndPictures) {
  for (const ProfileRow& r : kProfileRows) {
    TZVQuestionnaire q;
    if (*r.stored) {
      q.SetInternetProfileById(r.stored);
    } else {
      ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue(kQuestionnaireStore, "Internet_Profile", 999, true, false, false));
    }
    TfrmQuestionnaire dlg;
    dlg.LoadAnswers(q);
    AnswerTheRest(dlg);
    EXPECT_FALSE(dlg.HasPlaceholder()) << r.name;
    const TXMLConnectionTypeType* type = dlg.SelectedType();
    EXPECT_EQ(type ? type->id : "", r.type) << r.name;
    EXPECT_EQ(dlg.cbeConnSpeed->currentIndex(), r.speed) << r.name;
    EXPECT_EQ(!dlg.pnlConnSpeed->isHidden(), r.speedRow) << r.name;
    EXPECT_EQ(dlg.pnlNote->isHidden() ? "" : Text(dlg.lblNote), r.note) << r.name;
    EXPECT_EQ(dlg.ConnectionPicture(), r.connectionPicture) << r.name;
    EXPECT_EQ(dlg.InternetPicture(), r.internetPicture) << r.name;
    EXPECT_FALSE(dlg.imgConnection->pixmap().isNull()) << r.name;
    EXPECT_EQ(dlg.actOKUpdate(), r.okEnabled) << r.name;
    EXPECT_EQ(dlg.btnOK->isEnabled(), r.okEnabled) << r.name;
  }
}

TEST_F(QuestionnaireDialogTest, ATypeWithSpeedsNeedsASpeedAndOkStoresTheSpeed) {
  TZVQuestionnaire q;
  TfrmQuestionnaire dlg;
  dlg.LoadAnswers(q);
  AnswerTheRest(dlg);
  dlg.cbeConnectionTypes->setCurrentIndex(1);  // modem
  EXPECT_EQ(dlg.cbeConnSpeed->placeholderText().toStdString(), "Choose the speed of your connection");
  EXPECT_EQ(dlg.cbeConnSpeed->count(), 2);
  EXPECT_FALSE(dlg.actOKUpdate());
  dlg.cbeConnSpeed->setCurrentIndex(1);
  ASSERT_TRUE(dlg.actOKUpdate());
  ASSERT_TRUE(dlg.actOKExecute());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(TZVQuestionnaire().GetInternetProfileId(), "csModem56");
  EXPECT_EQ(StoredAnswer("VisualEffects"), 4u);
  EXPECT_EQ(StoredAnswer("PenInput"), 3u);
}

// A speed's own note wins over its type's; the shipped profiles give no speed a note of its own.
TEST_F(QuestionnaireDialogTest, ASpeedsOwnNoteWinsOverItsTypes) {
  TempDir data;
  std::filesystem::create_directories(data.path() / "Pacemoor");
  std::ifstream in(win::machine::DataFolder() / "Pacemoor" / "connectionProfiles.xml");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string xml = ss.str();
  const std::string speed = "rsCaption=\"rsModem56\" rsInfo=\"\"";
  ASSERT_NE(xml.find(speed), std::string::npos);
  xml.replace(xml.find(speed), speed.size(), "rsCaption=\"rsModem56\" rsInfo=\"rsSatelliteInfo\"");
  // A note is plain text: markup in it is shown, not obeyed.
  const std::string dish = "A satellite dish;";
  ASSERT_NE(xml.find(dish), std::string::npos);
  xml.replace(xml.find(dish), dish.size(), "A satellite &lt;b&gt;dish&lt;/b&gt;;");
  std::ofstream(data.path() / "Pacemoor" / "connectionProfiles.xml") << xml;
  ScopedEnv folder("ZELVO_DATA", data.path().string());
  win::machine::ResetFolderCache();
  Zvgraphics::Reload();

  TZVQuestionnaire q;
  q.SetInternetProfileById("csModem56");
  TfrmQuestionnaire dlg;
  dlg.LoadAnswers(q);
  EXPECT_EQ(Text(dlg.lblNote), "A satellite <b>dish</b>; the long way to the satellite makes every answer arrive late.");
  EXPECT_EQ(dlg.lblNote->textFormat(), Qt::PlainText);
  dlg.cbeConnSpeed->setCurrentIndex(0);
  EXPECT_EQ(Text(dlg.lblNote), "An analog modem dials into your provider over the telephone line.");
  EXPECT_EQ(dlg.LookupProfileText("RSMODEM"), "Dial-up modem");
  EXPECT_EQ(dlg.LookupProfileText("rsNone"), "could not find resource string with id \"rsNone\"!");
}

TEST_F(QuestionnaireDialogXpTest, OlderSystemStartsOnThePlaceholderWithOkDisabled) {
  TZVQuestionnaire q;
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue(kQuestionnaireStore, "Internet_Profile", 999, true, false, false));
  TfrmQuestionnaire dlg;
  dlg.LoadAnswers(q);
  AnswerTheRest(dlg);
  ASSERT_TRUE(dlg.HasPlaceholder());
  EXPECT_EQ(dlg.cbeConnectionTypes->currentIndex(), 0);
  EXPECT_EQ(dlg.cbeConnectionTypes->itemText(0).toStdString(), "Select your Internet access method.");
  EXPECT_EQ(dlg.SelectedType(), nullptr);
  EXPECT_TRUE(dlg.pnlConnSpeed->isHidden());
  EXPECT_FALSE(dlg.actOKUpdate());
  // The real types start at 1.
  dlg.cbeConnectionTypes->setCurrentIndex(6);
  EXPECT_EQ(dlg.SelectedType()->id, "ctLAN");
  EXPECT_TRUE(dlg.actOKUpdate());
  dlg.cbeConnectionTypes->setCurrentIndex(0);
  EXPECT_EQ(dlg.ConnectionPicture(), 9);
  EXPECT_FALSE(dlg.actOKUpdate());
}

TEST_F(QuestionnaireDialogTest, DetectedAnswersAreNotAsked) {
  struct Row {
    const char* name;
    bool pen, printers, domain;
    bool penRow, corporateRow, printerRow, heading;
  };
  const Row rows[] = {
      {"NothingDetected", false, false, false, true, true, true, true},
      {"PenAndPrinters", true, true, false, false, true, false, true},
      {"AllThree", true, true, true, false, false, false, false},
  };
  for (const Row& r : rows) {
    FreshMachine machine;
    if (r.pen) {
      ASSERT_EQ(win::SetTabletPCSetting(true), 0u);
    }
    if (r.printers) {
      ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Laser",
                                  "Port", "LPT1:", win::REG_SZ, win::KEY_WOW64_64KEY),
                0);
    }
    if (r.domain) {
      ASSERT_EQ(win::machine::SetJoinedDomain("corp"), 0u);
    }
    TZVQuestionnaire q;
    q.SetInternetProfileById("ctLAN");
    TfrmQuestionnaire dlg;
    dlg.LoadAnswers(q);
    EXPECT_EQ(!dlg.pnlPenInput->isHidden(), r.penRow) << r.name;
    EXPECT_EQ(!dlg.pnlCorporate->isHidden(), r.corporateRow) << r.name;
    EXPECT_EQ(!dlg.pnlPrinters->isHidden(), r.printerRow) << r.name;
    EXPECT_EQ(!dlg.lblDevicesHeading->isHidden(), r.heading) << r.name;
    // Only the rows asked must be answered; only they are written.
    dlg.cbeVisualEffects->setCurrentIndex(0);
    dlg.cbeUnusedProgramsDays->setCurrentIndex(0);
    EXPECT_EQ(dlg.actOKUpdate(), !r.penRow && !r.corporateRow && !r.printerRow) << r.name;
    for (QComboBox* box : {dlg.cbePenInput, dlg.cbeCorporate, dlg.cbePrinters}) box->setCurrentIndex(1);
    ASSERT_TRUE(dlg.actOKExecute()) << r.name;
    EXPECT_EQ(StoredAnswer("PenInput").has_value(), r.penRow) << r.name;
    EXPECT_EQ(StoredAnswer("Printers").has_value(), r.printerRow) << r.name;
    EXPECT_EQ(StoredAnswer("CorporateUse").has_value(), r.corporateRow) << r.name;
  }
}

TEST_F(QuestionnaireDialogTest, DayLimitsShowAsTheNearestItemAndAreWrittenAsShown) {
  struct Row {
    int stored;
    int item;
    int written;
  };
  const Row rows[] = {{-1, -1, -1}, {0, 0, 0}, {1, 1, 20}, {30, 1, 20}, {45, 2, 40}, {70, 3, 60}, {90, 4, 80},
                      {91, 5, 100}, {-5, -1, -1}};
  for (const Row& r : rows) {
    FreshMachine machine;
    TZVQuestionnaire q;
    q.SetInternetProfileById("ctLAN");
    if (r.stored != -1) q.SetUnusedProgramsDayLimit(r.stored);
    TfrmQuestionnaire dlg;
    dlg.LoadAnswers(q);
    EXPECT_EQ(dlg.cbeUnusedProgramsDays->currentIndex(), r.item) << r.stored;
    if (r.item < 0) continue;
    AnswerTheRest(dlg);
    dlg.cbeUnusedProgramsDays->setCurrentIndex(r.item);
    ASSERT_TRUE(dlg.actOKExecute()) << r.stored;
    EXPECT_EQ(q.GetUnusedProgramsDayLimit(), r.written) << r.stored;
  }
}

// OK checks every answer first: a profile the model refuses is shown, nothing is written and the
// dialog stays open, so its caller neither broadcasts nor rescans.
TEST_F(QuestionnaireDialogTest, ARefusedAnswerKeepsTheDialogOpenAndWritesNothing) {
  TZVQuestionnaire q;
  TfrmQuestionnaire dlg;
  dlg.LoadAnswers(q);
  AnswerTheRest(dlg);
  dlg.cbeConnectionTypes->setCurrentIndex(5);  // LAN
  ASSERT_TRUE(dlg.actOKUpdate());
  q.InternetOptimization->Profiles.clear();  // the model no longer knows the profile
  dlg.show();
  ScriptedMessageBoxes boxes;
  EXPECT_FALSE(dlg.actOKExecute());
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, "there is no defined internet profile with id:ctLAN");
  EXPECT_EQ(boxes.Boxes()[0].caption, "Zelvo Velocor");
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  for (const char* name : {"VisualEffects", "Internet_Profile", "PenInput", "Printers", "CorporateUse",
                           "UnusedProgramsDayLimit"})
    EXPECT_FALSE(StoredAnswer(name).has_value()) << name;
}

TEST_F(QuestionnaireDialogTest, AProfilesFileThatCannotBeLoadedStopsTheDialog) {
  TempDir data;
  ScopedEnv folder("ZELVO_DATA", data.path().string());
  win::machine::ResetFolderCache();
  EXPECT_THROW(TfrmQuestionnaire dlg, EConnectionProfilesUnreadable);
}

}  // namespace
