#pragma once
// The suite's message boxes on the desktop: installs the machine's message box handler that
// shows each box as a QMessageBox with the box's buttons, icon and default button. Each Qt
// program of the suite calls it once after making its QApplication.
namespace Units {

void InstallQtMessageBoxHandler();

// For a program without a window: its boxes go through Qt only when there is a display to show
// them on, and the QApplication is made at the first box, so a run that shows none never starts
// Qt. Without a display the machine logs each box and takes its default button.
void ShowBoxesThroughQtWhenThereIsADisplay(int& argc, char** argv);

}  // namespace Units
