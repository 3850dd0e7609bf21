#pragma once
// The cleaner's HTML panes: a text browser that shows the HTML it is given, with no script and no
// navigation of its own. Pictures come only from the suite's data folder ("[CurAppDataDir]\file")
// or, given as a number, from the graphics catalogue's category 13; any other source shows
// nothing. A click on a link reaches OnHotSpotClick with the link's target exactly as the HTML
// wrote it, and only for a link the owner declared with SetLinks; any other click does nothing.
#include <functional>
#include <string>
#include <vector>

#include <QTextBrowser>

namespace Linkrit {

class TZVHTMLViewer : public QTextBrowser {
 public:
  explicit TZVHTMLViewer(QWidget* parent = nullptr);

  // Shows `html` whose links are exactly `links` (their href values, unescaped).
  void ShowHtml(const std::string& html, const std::vector<std::string>& links);
  const std::string& Html() const { return html_; }
  // Pictures handed to the pane so far (for tests: the summary's and details' images load).
  int PicturesLoaded() const { return picturesLoaded_; }
  // Follows a link as a click on it does.
  void Click(const QUrl& url);

  std::function<void(const std::string& target)> OnHotSpotClick;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  std::string html_;
  std::vector<std::string> links_;
  int picturesLoaded_ = 0;
};

// A catalogue picture of category 13 (null when there is none).
QImage CataloguePicture(int id);

}  // namespace Linkrit
