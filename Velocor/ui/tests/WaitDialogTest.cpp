// The wait window: its three routines with and without a window, the small bar, and the
// picture's alternation driven step by step (no waiting on the timer).
#include <QLabel>

#include <gtest/gtest.h>

#include "Units/ALProgressBar.h"
#include "Velocor/ui/frmPleaseWait.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

using namespace zelvo::test;

namespace {

class WaitDialogTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    QtTestApp();
  }
  void TearDown() override {
    HideWaitForm();
    MachineTest::TearDown();
  }
};

TEST_F(WaitDialogTest, ProgressAndHideWithoutAWindowDoNothing) {
  ASSERT_EQ(WaitForm(), nullptr);
  UpdateWaitProgress(3, 10);
  HideWaitForm();
  EXPECT_EQ(WaitForm(), nullptr);
}

TEST_F(WaitDialogTest, ShowUpdateAndHide) {
  ShowWaitForm("Your system is being optimized", "All changes can be undone with the help of the Zelvo Rewindo.",
               3000, 3000, 34, -1);
  TfrmWait* form = WaitForm();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(form->isEnabled());
  EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(form->lblCurrentAction->text().toStdString(), "Your system is being optimized");
  EXPECT_EQ(form->lblFooterHint->text().toStdString(), "All changes can be undone with the help of the Zelvo Rewindo.");
  EXPECT_FALSE(form->imgPicture->pixmap().isNull());
  EXPECT_TRUE(form->pbProgressNT->isHidden());

  UpdateWaitProgress(3, 8);
  EXPECT_FALSE(form->pbProgressNT->isHidden());
  EXPECT_EQ(form->pbProgressNT->Max(), 8);
  EXPECT_EQ(form->pbProgressNT->Position(), 3);
  UpdateWaitProgress(9, 8);  // beyond the maximum: the bar keeps its position
  EXPECT_EQ(form->pbProgressNT->Position(), 3);

  HideWaitForm();
  EXPECT_EQ(WaitForm(), nullptr);
}

TEST_F(WaitDialogTest, PicturesAlternateBFirstWith2000And500Ms) {
  struct Row {
    const char* name;
    int a, b;
    int shown[3];
  };
  const Row rows[] = {{"Different", 3000, 11, {11, 3000, 11}}, {"Same", 3000, 3000, {3000, 3000, 3000}}};
  for (const Row& r : rows) {
    ShowWaitForm("x", "y", r.a, r.b, 34, -1);
    TfrmWait* form = WaitForm();
    ASSERT_NE(form, nullptr) << r.name;
    EXPECT_TRUE(form->PictureTimer().isActive()) << r.name;
    EXPECT_EQ(form->ShownPicture(), r.shown[0]) << r.name;
    EXPECT_EQ(form->PictureTimer().interval(), 2000) << r.name;
    form->PictureTimerTick();
    EXPECT_EQ(form->ShownPicture(), r.shown[1]) << r.name;
    EXPECT_EQ(form->PictureTimer().interval(), 500) << r.name;
    form->PictureTimerTick();
    EXPECT_EQ(form->ShownPicture(), r.shown[2]) << r.name;
    EXPECT_EQ(form->PictureTimer().interval(), 2000) << r.name;
    // The same picture is loaded again on every step.
    EXPECT_EQ(form->PictureLoads(), 3) << r.name;
    HideWaitForm();
  }
}

}  // namespace
