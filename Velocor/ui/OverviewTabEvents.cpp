#include "Velocor/ui/OverviewTabEvents.h"

#include "Units/ZVExceptionHandler.h"
#include "Velocor/ui/ufrmMain.h"

void TZVOverViewTabEvents::executeAction(const QString& actionName) {
  Units::GuardedCall([&] { mainForm_.ExecutePageAction(actionName.toStdString()); });
}

void TZVOverViewTabEvents::showQuickOptCategory(const QString& categoryId) {
  Units::GuardedCall([&] { mainForm_.OpenQuickCategory(categoryId.toStdString()); });
}

void TZVOverViewTabEvents::showPerfAdvisorCategory(const QString& categoryId) {
  Units::GuardedCall([&] { mainForm_.OpenAdvisorCategory(categoryId.toStdString()); });
}

void TZVOverViewTabEvents::selectPrevControl() {}

void TZVOverViewTabEvents::selectNextControl() {
  Units::GuardedCall([&] { mainForm_.SelectNextFromOverview(); });
}
