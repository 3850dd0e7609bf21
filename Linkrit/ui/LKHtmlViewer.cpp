#include "Linkrit/ui/LKHtmlViewer.h"

#include <QImage>
#include <QUrl>

#include "Outside/Corekit/Zvregistry.h"
#include "Units/Imagehelper.h"

namespace Linkrit {

namespace {

constexpr int kCategory = 13;
constexpr const char* kDataPrefix = "[CurAppDataDir]";

bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A file name of the data folder: relative, without a parent step or a drive.
bool SafeDataName(const std::string& name) {
  if (name.empty() || name.find(':') != std::string::npos) return false;
  std::string part;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      if (part == ".." || (part.empty() && i == 0)) return false;
      part.clear();
    } else {
      part += name[i];
    }
  }
  return true;
}

}  // namespace

QImage CataloguePicture(int id) {
  QImage image;
  if (!Imagehelper::LoadGraphic(id, image, kCategory)) return {};
  return image;
}

TZVHTMLViewer::TZVHTMLViewer(QWidget* parent) : QTextBrowser(parent) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setUndoRedoEnabled(false);
  setFrameShape(QFrame::NoFrame);
  document()->setDefaultStyleSheet("a { text-decoration: none; }");
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { Click(url); });
}

void TZVHTMLViewer::ShowHtml(const std::string& html, const std::vector<std::string>& links) {
  html_ = html;
  links_ = links;
  setHtml(QString::fromStdString(html));
}

void TZVHTMLViewer::Click(const QUrl& url) {
  for (const std::string& link : links_) {
    if (QUrl(QString::fromStdString(link)) != url) continue;
    if (OnHotSpotClick) OnHotSpotClick(link);
    return;
  }
}

QVariant TZVHTMLViewer::loadResource(int type, const QUrl& name) {
  if (type != QTextDocument::ImageResource) return {};
  std::string source = QUrl::fromPercentEncoding(name.toString().toUtf8()).toStdString();
  if (AllDigits(source)) {
    QImage image = CataloguePicture(std::stoi(source));
    if (image.isNull()) return {};
    ++picturesLoaded_;
    return image;
  }
  const auto at = source.find(kDataPrefix);
  if (at == std::string::npos) return {};
  source.erase(0, at + std::string(kDataPrefix).size());
  while (!source.empty() && (source.front() == '\\' || source.front() == '/')) source.erase(0, 1);
  if (!SafeDataName(source)) return {};
  for (char& c : source)
    if (c == '/') c = '\\';
  QImage image;
  if (!Imagehelper::LoadBitmap32FromPNG(Zvregistry::CurAppDataDir() + source, image)) return {};
  ++picturesLoaded_;
  return image;
}

}  // namespace Linkrit
