#pragma once
// Message boxes. The machine has no desktop of its own: a program installs the handler that
// shows a box (the suite's Qt programs show a QMessageBox), tests install one that answers from
// a script. With no handler the box is logged on stderr (caption and text) and answered with
// its default button, as an unattended desktop would have it dismissed.
#include <functional>
#include <string>

#include "Platform/core/WinTypes.h"

namespace win {

struct WindowTag;
using HWND = WindowTag*;

// Button sets.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
constexpr UINT MB_TYPEMASK = 0x0000000F;
// Icons.
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
// Default button: the first, second or third of the set.
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;

// Answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

constexpr DWORD ERROR_INVALID_MSGBOX_STYLE = 1158;

// What a handler shows; it returns one of the set's answers (IDCANCEL when the box is closed).
using MessageBoxHandler =
    std::function<int(HWND owner, const std::string& text, const std::string& caption, UINT type)>;

// Installs the process's handler (an empty one removes it) and returns the one before.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// The button of a set as Windows numbers them (1 to 3) for `type`, or 0 when the set has fewer.
int MessageBoxButton(UINT type, int number);
// The answer of the box's default button: the one MB_DEFBUTTONn names, the first when the set
// has no such button.
int MessageBoxDefaultAnswer(UINT type);

// The process's window station. The machine has no desktop of its own: the station is visible
// (WSF_VISIBLE) exactly while the process has a handler that shows its boxes to somebody; without
// one, as on a station nobody sees, a box is only logged and takes its default button.
struct WindowStationTag;
using HWINSTA = WindowStationTag*;
HWINSTA GetProcessWindowStation();

constexpr int UOI_FLAGS = 1;
constexpr DWORD WSF_VISIBLE = 0x0001;
struct USEROBJECTFLAGS {
  int fInherit = 0;
  int fReserved = 0;
  DWORD dwFlags = 0;
};
// UOI_FLAGS of the process's window station. Another object: ERROR_INVALID_HANDLE; another
// index or no record: ERROR_INVALID_PARAMETER.
bool GetUserObjectInformation(HWINSTA object, int index, USEROBJECTFLAGS* flags);

// Shows a box and returns the answer. An unknown button set fails: 0 and
// ERROR_INVALID_MSGBOX_STYLE. A handler's answer that is not a button of the set counts as
// IDCANCEL for sets with a cancel button and as the default answer otherwise.
int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);

}  // namespace win
