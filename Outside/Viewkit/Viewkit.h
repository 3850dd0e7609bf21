#pragma once
// Viewkit: where a form opens, how a busy bar moves, and which look the pages take.
#include <string>

class QWidget;
class QProgressBar;

namespace Viewkit {

// Places `form` as last saved under `name` (product settings of the user, subkey
// "Placement\<name>"), else at the preferred size centred on its screen. Either way the form is
// kept on the screen's available area and no smaller than its minimum size.
void LoadFormPlacement(QWidget& form, const std::string& name, int preferredWidth, int preferredHeight);
// Saves the form's normal geometry and whether it is maximized under `name`; False when the user's
// settings could not be written.
bool SaveFormPlacement(const QWidget& form, const std::string& name);

// Turns the bar into a marquee (no position, moving on its own); `intervalMs` is the step time the
// bar's repaint timer uses.
void SetMarqueeStyle(QProgressBar& bar, int intervalMs);

// The current UI scheme of the style repository: "ui2000XP" on Windows XP, else "uiVista".
std::string CurrentUISchemeName();

}  // namespace Viewkit
