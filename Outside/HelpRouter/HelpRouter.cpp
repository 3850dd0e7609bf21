// Host code: the help window is a Qt window showing the topic's HTML file.
#include "Outside/HelpRouter/HelpRouter.h"

#include <QPointer>
#include <QTextBrowser>
#include <QUrl>

#include "Platform/core/MachineFolder.h"

namespace HelpRouter {

namespace {

std::vector<std::string>& Shown() {
  static std::vector<std::string> shown;
  return shown;
}

QTextBrowser* Window() {
  static QPointer<QTextBrowser> window;
  if (!window) {
    window = new QTextBrowser();
    window->setObjectName("HelpRouterWindow");
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setOpenLinks(true);
    window->resize(640, 480);
  }
  return window;
}

}  // namespace

std::string TopicFile(const std::string& Topic) {
  std::string relative = Topic;
  for (char& c : relative)
    if (c == '\\') c = '/';
  if (relative.empty() || relative.front() == '/' || relative.find(':') != std::string::npos) return {};
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(win::machine::DataFolder() / "help", ec);
  if (ec) return {};
  const std::filesystem::path file = std::filesystem::weakly_canonical(folder / relative, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return {};
  const auto rel = file.lexically_relative(folder);
  if (rel.empty() || *rel.begin() == "..") return {};
  return file.string();
}

std::vector<std::string> ShownTopics() { return Shown(); }

bool THelpRouter::ShowTopic(const std::string& Topic) {
  const std::string file = TopicFile(Topic);
  if (file.empty()) return false;
  QTextBrowser* window = Window();
  window->setSource(QUrl::fromLocalFile(QString::fromStdString(file)));
  window->setWindowTitle(window->documentTitle().isEmpty() ? QString("Help") : window->documentTitle());
  window->show();
  window->raise();
  Shown().push_back(Topic);
  return true;
}

bool THelpRouter::HelpCommand(int Command, int Data) {
  bool handled = false;
  if (OnHelp) OnHelp(Command, Data, handled);
  if (handled) return true;
  if (Command == HELP_FINDER) return ShowTopic("html\\vl_intro.htm");
  return false;
}

}  // namespace HelpRouter
