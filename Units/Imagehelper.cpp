#include "Units/Imagehelper.h"

#include <algorithm>

#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"

namespace Imagehelper {

namespace {
// Far more than any of the suite's pictures; a larger file is refused unread.
constexpr std::size_t kMaxPngBytes = std::size_t{8} << 20;
}  // namespace

bool LoadBitmap32FromPNG(const std::string& fileName, QImage& image) {
  std::string bytes;
  if (Zvhelper::ReadWholeFile(fileName, kMaxPngBytes, bytes) != 0) return false;
  QImage loaded;
  if (!loaded.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "PNG"))
    return false;
  image = loaded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return true;
}

bool LoadGraphic(int id, QImage& image, int category) {
  std::string name = Zvgraphics::FileNameByID(id, category);
  if (name.empty()) return false;
  std::replace(name.begin(), name.end(), '/', '\\');
  return LoadBitmap32FromPNG(Zvregistry::CurAppDataDir() + name, image);
}

}  // namespace Imagehelper
