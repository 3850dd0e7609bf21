#pragma once
// The overview page's window.external: the page's category links, action buttons and focus
// moves call these. Method names are the page's.
#include <QString>

#include "Velocor/ui/ZVHTMLTabbedNav.h"

class TfrmMain;

class TZVOverViewTabEvents : public TZVPageExternal {
  Q_OBJECT
 public:
  explicit TZVOverViewTabEvents(TfrmMain& mainForm) : mainForm_(mainForm) {}

 public slots:
  // Runs the window's action of that name (ignoring case) when the page shown lists it and while
  // it is enabled; an empty or unknown name does nothing.
  void executeAction(const QString& actionName);
  void showQuickOptCategory(const QString& categoryId);
  void showPerfAdvisorCategory(const QString& categoryId);
  void selectPrevControl();
  void selectNextControl();

 private:
  TfrmMain& mainForm_;
};
