// Message boxes: the button sets and their answers, the default button, and the handler.
#include <gtest/gtest.h>

#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/ui/MessageBox.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"

using namespace win;

TEST(MessageBoxTest, WithoutAHandlerTheDefaultButtonAnswersAndTheBoxIsLogged) {
  struct Row {
    const char* name;
    UINT type;
    int answer;
  } const rows[] = {
      {"ok", MB_OK | MB_ICONINFORMATION, IDOK},
      {"okcancel second", MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {"yesno", MB_YESNO | MB_ICONQUESTION, IDYES},
      {"yesno second", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO},
      {"yesnocancel third", MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {"abortretryignore second", MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {"retrycancel", MB_RETRYCANCEL | MB_ICONWARNING, IDRETRY},
      {"canceltrycontinue third", MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
      {"yesno third falls to the first", MB_YESNO | MB_DEFBUTTON3, IDYES},
  };
  for (auto const& r : rows) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(nullptr, "Body text", "The caption", r.type), r.answer) << r.name;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("The caption"), std::string::npos) << r.name << ": " << log;
    EXPECT_NE(log.find("Body text"), std::string::npos) << r.name << ": " << log;
  }
}

TEST(MessageBoxTest, AnUnknownButtonSetFails) {
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(MessageBox(nullptr, "t", "c", 7), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MSGBOX_STYLE);
}

TEST(MessageBoxTest, TheHandlerSeesEachBoxAndItsAnswerIsReturned) {
  zelvo::test::ScriptedMessageBoxes boxes({IDNO, IDRETRY, 42, 42});
  EXPECT_EQ(MessageBox(nullptr, "Run anyway?", "Velocor", MB_YESNO | MB_ICONQUESTION), IDNO);
  // An answer that is not a button of the set: cancel where there is one, else the default.
  EXPECT_EQ(MessageBox(nullptr, "Try again?", "Velocor", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(MessageBox(nullptr, "Wrong", "Velocor", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(MessageBox(nullptr, "Done", "Velocor", MB_YESNO | MB_DEFBUTTON2), IDNO);
  // Past the script: the default button.
  EXPECT_EQ(MessageBox(nullptr, "Again", "Velocor", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
  auto shown = boxes.Boxes();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0].caption, "Velocor");
  EXPECT_EQ(shown[0].text, "Run anyway?");
  EXPECT_EQ(shown[0].type, MB_YESNO | MB_ICONQUESTION);
}

// Whether anybody sees the process's boxes: its window station is visible only with a handler.
TEST(MessageBoxTest, TheWindowStationIsVisibleWhileAHandlerShowsTheBoxes) {
  auto visible = [] {
    USEROBJECTFLAGS flags;
    flags.dwFlags = 0xFF;
    EXPECT_TRUE(GetUserObjectInformation(GetProcessWindowStation(), UOI_FLAGS, &flags));
    return flags.dwFlags == WSF_VISIBLE;
  };
  EXPECT_FALSE(visible());
  {
    zelvo::test::ScriptedMessageBoxes boxes;
    EXPECT_TRUE(visible());
  }
  EXPECT_FALSE(visible());
  USEROBJECTFLAGS flags;
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(GetUserObjectInformation(GetProcessWindowStation(), 2, &flags));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetUserObjectInformation(nullptr, UOI_FLAGS, &flags));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
