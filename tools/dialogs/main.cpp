// zelvo-dialogs: the optimizer's dialogs on their own, on the account's machine.
//   zelvo-dialogs questionnaire [--save <file.png>]   the questionnaire over the stored answers; OK
//                                                     stores them (as the optimizer does)
//   zelvo-dialogs wait [--save <file.png>]            the wait window as "Optimize all" shows it
//   zelvo-dialogs review [--save <file.png>]          the shortcut cleaner's review dialog over a
//                                                     scan of the machine (it changes nothing)
//   zelvo-dialogs add-task|create-trigger|add-port [--save <file.png>]
//                                                     the administration library's dialogs; OK
//                                                     prints the answer (nothing is created)
// With --save the window is drawn into a PNG file instead of waiting for the user; without a
// display the program draws offscreen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include "Linkrit/LK_Common.h"
#include "Linkrit/SearchEngine.h"
#include "Linkrit/ui/ufrmLKResult.h"
#include <QLineEdit>

#include "Components/winlayer/WinlayerForms.h"
#include "Platform/com/Com.h"
#include "Platform/registry/MachineInfo.h"
#include "Units/ZVDisplay.h"
#include "Units/ZVMessageBox.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/ui/RecommendationActions.h"
#include "Velocor/ui/VelocorPictures.h"
#include "Velocor/ui/frmPleaseWait.h"
#include "Velocor/ui/ufrmQuestionnaire.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zelvo-dialogs questionnaire|wait|review|add-task|create-trigger|add-port [--save <file.png>]\n");
  return 2;
}

bool Save(QWidget& window, const char* file) {
  if (!Units::SaveWindowSnapshot(window, file, "zelvo-dialogs")) return false;
  std::printf("%s\n", file);
  return true;
}

int Questionnaire(const char* save) {
  TZVQuestionnaire model;
  TfrmQuestionnaire dialog;
  dialog.LoadAnswers(model);
  if (save) {
    dialog.show();
    return Save(dialog, save) ? 0 : 1;
  }
  const bool ok = dialog.exec() == QDialog::Accepted;
  std::printf("%s; profile %s, complete: %s\n", ok ? "OK" : "Cancel", model.GetInternetProfileId().c_str(),
              model.IsComplete() ? "yes" : "no");
  return 0;
}

int Wait(const char* save) {
  ShowWaitForm(kOptimizingAction, kOptimizingFooter, 3000, 3000, VelocorPictures::kCategory, -1);
  UpdateWaitProgress(3, 8);
  if (save) {
    const bool saved = Save(*WaitForm(), save);
    HideWaitForm();
    return saved ? 0 : 1;
  }
  // Steps through the bar once, a step a second, then closes.
  auto* timer = new QTimer(qApp);
  int step = 3;
  QObject::connect(timer, &QTimer::timeout, [&step] {
    if (++step > 8) {
      HideWaitForm();
      QApplication::quit();
    } else {
      UpdateWaitProgress(step, 8);
    }
  });
  timer->start(1000);
  return QApplication::exec();
}

// The review dialog over every problem a scan finds; OK or Cancel is printed with the selection.
int Review(const char* save) {
  Linkrit::LoadIgnoredProblems();
  Linkrit::TZVLKSearchEngine engine;
  engine.Scan();
  std::vector<Linkrit::TSweepError*> problems;
  for (int i = 0; Linkrit::TSweepError* p = engine.GetProblem(i); ++i) problems.push_back(p);
  Linkrit::TfrmLKResult dialog(engine);
  dialog.SetProblems(problems);
  if (save) {
    dialog.show();
    return Save(dialog, save) ? 0 : 1;
  }
  const bool ok = dialog.exec() == QDialog::Accepted;
  std::printf("%s\n", ok ? "OK" : "Cancel");
  for (const Linkrit::TSweepError* p : problems)
    std::printf("%s\t%s\n", p->Selected ? "selected" : "not selected", p->ExistingFile.c_str());
  return 0;
}

// One of the administration library's dialogs: drawn with --save, else shown and its answer printed.
int AdminDialog(const std::string& what, const char* save) {
  std::unique_ptr<QDialog> dialog;
  if (what == "add-task") dialog = std::make_unique<winlayer::TFrmAddTask>();
  else if (what == "create-trigger") dialog = std::make_unique<winlayer::TFrmCreateTrigger>();
  else dialog = std::make_unique<winlayer::TFrmAddPort>();
  if (save) {
    dialog->show();
    return Save(*dialog, save) ? 0 : 1;
  }
  if (dialog->exec() != QDialog::Accepted) {
    std::printf("Cancel\n");
    return 0;
  }
  if (auto* task = dynamic_cast<winlayer::TFrmAddTask*>(dialog.get()))
    std::printf("OK; task %s, application %s\n", task->edtTaskName->text().trimmed().toUtf8().constData(),
                task->edtApplication->text().trimmed().toUtf8().constData());
  else if (auto* trigger = dynamic_cast<winlayer::TFrmCreateTrigger*>(dialog.get()))
    std::printf("OK; trigger type %d\n", trigger->SelectedType());
  else if (auto* port = dynamic_cast<winlayer::TFrmAddPort*>(dialog.get()))
    std::printf("OK; %s %s %s:%s -> %s\n", port->edtName->text().toUtf8().constData(), port->Udp() ? "UDP" : "TCP",
                port->edtAddress->text().toUtf8().constData(), port->edtInternalPort->text().toUtf8().constData(),
                port->edtExternalPort->text().toUtf8().constData());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--save") == 0)) return Usage();
  const std::string what = argv[1];
  const bool admin = what == "add-task" || what == "create-trigger" || what == "add-port";
  if (what != "questionnaire" && what != "wait" && what != "review" && !admin) return Usage();
  Units::DrawOffscreenWithoutDisplay();
  win::machine::SetProgramIs32Bit(true);  // as the suite's desktop programs are
  QApplication app(argc, argv);
  win::RunProgramStartHook();
  Units::InstallQtMessageBoxHandler();
  const char* save = argc == 4 ? argv[3] : nullptr;
  if (!save && what != "wait" && Units::NobodyAtTheScreen()) {
    std::fprintf(stderr,
                 "zelvo-dialogs: there is no display to show the %s dialog on and answer it; run it on a desktop, "
                 "or add --save <file.png> to draw it into a file\n",
                 what.c_str());
    return 1;
  }
  try {
    if (what == "review") return Review(save);
    if (admin) return AdminDialog(what, save);
    return what == "questionnaire" ? Questionnaire(save) : Wait(save);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvo-dialogs: %s\n", e.what());
    return 1;
  }
}
