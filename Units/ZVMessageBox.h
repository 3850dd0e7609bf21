#pragma once
// The suite's message boxes on the desktop: installs the machine's message box handler that
// shows each box as a QMessageBox with the box's buttons, icon and default button. Each Qt
// program of the suite calls it once after making its QApplication.
namespace Units {

void InstallQtMessageBoxHandler();

}  // namespace Units
