#pragma once
// The wait window: a small borderless window on top of all others while a long change runs on
// the main thread. It names the action, shows an alternating picture and a progress bar, and
// tells the user how the change can be undone. One exists at a time, reached through the three
// routines below; each is for the main thread, and each is harmless when no window is shown.
#include <cstdint>
#include <string>

#include <QTimer>
#include <QWidget>

class QLabel;

namespace Units {
class TALProgressBar;
}

class TfrmWait : public QWidget {
 public:
  explicit TfrmWait(QWidget* owner = nullptr);
  ~TfrmWait() override;

  // One step of the alternation: loads the picture of the current phase (B first), switches the
  // phase and sets the picture timer to 2000 ms after B and 500 ms after A.
  void PictureTimerTick();
  // The picture number shown last, and how many times a picture was loaded.
  int ShownPicture() const { return shownPicture_; }
  int PictureLoads() const { return pictureLoads_; }
  QTimer& PictureTimer() { return pictureTimer_; }

  QLabel* imgPicture;
  QLabel* lblCurrentAction;
  Units::TALProgressBar* pbPleaseWait;
  Units::TALProgressBar* pbProgressNT;
  QLabel* lblFooterHint;

 private:
  friend void ShowWaitForm(const std::string&, const std::string&, int, int, int, int);
  void LoadPicture(int id);

  int pictureA_ = -1;
  int pictureB_ = -1;
  int category_ = 0;
  int singlePicture_ = -1;
  bool phaseB_ = true;
  int shownPicture_ = -1;
  int pictureLoads_ = 0;
  QTimer pictureTimer_;
};

// Creates and shows the window (without a modal loop; it blocks input to the program's other
// windows while it shows) with the action and footer texts. The picture
// alternates between PictureA and PictureB of the category; SinglePicture is the picture of
// platforms without alternation, which the machine's Windows versions never are. A window
// already shown is replaced.
void ShowWaitForm(const std::string& Action, const std::string& Footer, int PictureA, int PictureB, int Category,
                  int SinglePicture);
// Sets the small bar's maximum and position and shows it; nothing without a window.
void UpdateWaitProgress(std::int64_t Position, std::int64_t Maximum);
// Hides and frees the window; nothing without one.
void HideWaitForm();
// The window shown, or null.
TfrmWait* WaitForm();
