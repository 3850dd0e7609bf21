#include "Velocor/ui/ZVPageProvider.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Zivuvad/Conditionalhtmlparser.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/Paths.h"
#include "Platform/ui/MessageBox.h"
#include "Velocor/engine/ZVTuningPossibility.h"

using Units::TMemoryStream;
using Units::TZVPluggableHTTPHandler;

namespace {

constexpr int kTuningGraphics = 34;
constexpr int kIconSize = 48;
constexpr int kMaxIconSize = 256;
constexpr const char* kInfoBoxFile = "pqm_infobox.htm";
constexpr const char* kDefaultProgramIcon = "Graphics\\tuning\\possibility_48.png";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string Backslashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string LastSegment(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtensionOf(const std::string& name) {
  std::string file = LastSegment(name);
  auto dot = file.find_last_of('.');
  return dot == std::string::npos ? std::string() : Lower(file.substr(dot));
}

// A decimal integer and nothing else, or the provider raises (the request then fails).
int DecimalNumber(const std::string& text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return value;
}

bool PutBytes(const QByteArray& bytes, TMemoryStream& Stream) {
  return TZVPluggableHTTPHandler::StringToStream(bytes.toStdString(), &Stream);
}

QString HostFile(const std::string& winPath) {
  auto host = win::HostPathFromWinPath(winPath);
  return host ? QString::fromStdString(host->string()) : QString();
}

QByteArray PngOf(const QImage& image, int size) {
  QImage scaled = image.size() == QSize(size, size)
                      ? image
                      : image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!scaled.save(&buffer, "PNG")) return {};
  return png;
}

}  // namespace

int IPageProviderHost::CurrentOS() const { return Zvregistry::CurrentOS(); }

bool IPageProviderHost::GetResource(const std::string&, TMemoryStream&) { return false; }

TZVPageProvider::TZVPageProvider(IPageProviderHost& Host)
    : ProgramFolder(Zvregistry::CurAppDir()), DataFolder(Zvregistry::CurAppDataDir()), host_(Host) {
  PostToMainThread = [](std::function<void()> fn) {
    if (QCoreApplication::instance() != nullptr) QTimer::singleShot(0, QCoreApplication::instance(), std::move(fn));
    else win::MainThreadDispatcher::Queue(std::move(fn));
  };
}

bool TZVPageProvider::GetPngFromIconFile(const std::string& FileName, int Size, QByteArray& Png) const {
  const QString file = HostFile(FileName);
  if (file.isEmpty() || !QFileInfo(file).isFile()) return false;
  const std::string ext = ExtensionOf(FileName);
  QImage image;
  if (ext == ".ico") {
    // The picture of the icon file nearest the size asked for, larger ones first.
    QImageReader reader(file, "ico");
    QImage best;
    for (int i = 0; i < std::max(1, reader.imageCount()); ++i) {
      if (i > 0 && !reader.jumpToImage(i)) break;
      QImage candidate = reader.read();
      if (candidate.isNull()) continue;
      auto distance = [&](const QImage& im) {
        int d = im.width() - Size;
        return d >= 0 ? d : 10000 - d;
      };
      if (best.isNull() || distance(candidate) < distance(best)) best = candidate;
    }
    image = best;
  } else if (ext == ".png") {
    image.load(file, "PNG");
  } else {
    image.load(HostFile(DataFolder + kDefaultProgramIcon), "PNG");
  }
  if (image.isNull()) return false;
  Png = PngOf(image, Size);
  return !Png.isEmpty();
}

bool TZVPageProvider::GetInfoBoxField(const std::string& Name, std::string& Value) const {
  const std::string name = Lower(Name);
  Value.clear();
  const std::uint8_t mode = host_.ListMode();
  int n = 0;
  if (mode == 1)
    for (int c = 0; c < kQuickCategoryCount; ++c) n += host_.OpenCount(1, c);
  else if (mode == 2)
    for (int c = 0; c < kAdvisorCategoryCount; ++c) n += host_.OpenCount(2, c);
  const std::string count = std::to_string(n);
  if (name == "possibilitycount") {
    Value = mode == 1 || mode == 2 ? count : "0";
  } else if (name == "possibilityinfo") {
    if (n == 0) {
      Value = "In this category there are <b>no recommendations</b>  for increasing system performance.";
    } else if (n == 1) {
      if (mode == 1)
        Value = "There is <b>1 recommendation</b> for increasing system performance without significantly reducing "
                "functionality.";
      else if (mode == 2)
        Value = "There is <b>1 recommendation</b> for increasing system performance that requires you to make a "
                "decision or a change to the system. Decide what should be done with respect to this recommendation.";
    } else if (mode == 1) {
      Value = "There are <b>" + count +
              " recommendations</b> for increasing system performance without significantly reducing functionality.";
    } else if (mode == 2) {
      Value = "There are <b>" + count +
              " recommendations</b> for increasing system performance that require you to make a decision or a "
              "change to the system. Decide what should be done with respect to these recommendations.";
    }
  } else if (name == "optimizeallcaption") {
    Value = "Optimize all";
  } else if (name == "optimizeallvisible") {
    Value = mode == 1 ? "1" : "0";
  } else if (name == "usevistauischeme") {
    Value = host_.CurrentOS() > 6 ? "1" : "0";
  } else {
    return false;
  }
  return true;
}

void TZVPageProvider::ProvideContent(TZVPluggableHTTPHandler*, const std::string& URL, bool& Found,
                                     TMemoryStream& Stream) {
  Found = false;
  std::string scheme, host, user, password, path, extra;
  if (!Units::SplitUrl(URL, scheme, host, user, password, path, extra)) return;
  const std::string h = Lower(host);
  if (h == "res") {
    std::string name = Backslashed(path);
    if (!name.empty() && name.front() == '\\') name.erase(0, 1);
    Found = host_.GetResource(name, Stream);
    if (Found) Stream.SetPosition(0);
  } else if (h == "bigicons") {
    const int index = DecimalNumber(LastSegment(path));
    auto entry = ZVBigIcons().Get(index);
    if (!entry) throw std::out_of_range("there is no icon " + std::to_string(index) + " in the icon list");
    QByteArray png;
    Found = GetPngFromIconFile(entry->FileName, kIconSize, png) && PutBytes(png, Stream);
  } else if (h == "imageid") {
    Found = ProvideImageId(LastSegment(path), Stream);
  } else if (h == "iconloader") {
    Found = ProvideIcon(path, extra, Stream);
  } else {
    Found = ProvideFile(host, path, Stream);
  }
}

bool TZVPageProvider::ProvideImageId(const std::string& Number, TMemoryStream& Stream) {
  const int id = DecimalNumber(Number);
  const std::string name = Zvgraphics::FileNameByID(id, kTuningGraphics);
  std::string file;
  if (name.empty() || !Units::KeepInsideRoot(DataFolder, name, file))
    throw std::runtime_error("there is no picture " + std::to_string(id));
  const std::string ext = ExtensionOf(file);
  if (ext == ".ico") {
    QByteArray png;
    return GetPngFromIconFile(file, kIconSize, png) && PutBytes(png, Stream);
  }
  if (ext == ".png") return TZVPluggableHTTPHandler::LoadFileToStream(file, &Stream);
  // Any other picture through the picture loader, saved in its own format where Qt writes it.
  QImageReader reader(HostFile(file));
  QByteArray format = reader.format();
  QImage image = reader.read();
  if (image.isNull()) throw std::runtime_error("the picture " + file + " cannot be loaded");
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format.isEmpty() ? "PNG" : format.constData()) && !image.save(&buffer, "PNG")) return false;
  return PutBytes(bytes, Stream);
}

bool TZVPageProvider::ProvideIcon(const std::string& UrlPath, const std::string& ExtraInfo, TMemoryStream& Stream) {
  std::string name = Backslashed(UrlPath);
  if (!name.empty() && name.front() == '\\') name.erase(0, 1);
  int size = kIconSize;
  if (ExtraInfo.size() > 1) {
    int v = 0;
    auto [end, error] = std::from_chars(ExtraInfo.data() + 1, ExtraInfo.data() + ExtraInfo.size(), v);
    if (error == std::errc() && end == ExtraInfo.data() + ExtraInfo.size()) size = v;
  }
  if (size <= 0) size = kIconSize;
  size = std::min(size, kMaxIconSize);
  if (ExtensionOf(name) == ".png") {
    std::string file;
    return Units::KeepInsideRoot(DataFolder, name, file) && TZVPluggableHTTPHandler::LoadFileToStream(file, &Stream);
  }
  // Any other file gives its icon only, never its bytes, so any program's icon can be shown.
  const std::string file = win::NormalizeWinPath(name);
  if (win::GetPathKind(file) != win::PathKind::DriveAbsolute) return false;
  QByteArray png;
  return GetPngFromIconFile(file, size, png) && PutBytes(png, Stream);
}

bool TZVPageProvider::ProvideFile(const std::string& Host, const std::string& UrlPath, TMemoryStream& Stream) {
  std::string file;
  if (!Units::IsPlainFolderName(Host) || !Units::KeepInsideRoot(ProgramFolder + Host + "\\", UrlPath, file))
    return false;
  if (LastSegment(file) != kInfoBoxFile) {
    if (TZVPluggableHTTPHandler::LoadFileToStream(file, &Stream)) return true;
    // The box waits until the browser has its answer: the request is never held up by it.
    PostToMainThread([file] { win::MessageBox(nullptr, file, "Error", win::MB_OK); });
    return false;
  }
  std::string templateText;
  if (!TZVPluggableHTTPHandler::ReadFileToString(file, templateText)) return false;
  const std::string filled = Conditionalhtmlparser::ParseConditionalHTML(
      templateText, [this](const std::string& name, std::string& value) { return GetInfoBoxField(name, value); });
  // The counts change from one request to the next: never kept in the URL cache.
  Stream.SetCacheable(false);
  return TZVPluggableHTTPHandler::StringToStream(filled, &Stream);
}
