#include "Velocor/ui/VelocorPictures.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Units/Imagehelper.h"

namespace VelocorPictures {

namespace {
constexpr std::size_t kMaxIconBytes = std::size_t{1} << 20;
}  // namespace

bool Load(int id, int category, QImage& image) {
  std::string name = Zvgraphics::FileNameByID(id, category);
  if (name.empty()) return false;
  std::string ext = name.size() >= 4 ? name.substr(name.size() - 4) : std::string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext != ".ico") return Imagehelper::LoadGraphic(id, image, category);
  std::replace(name.begin(), name.end(), '/', '\\');
  std::string bytes;
  if (Zvhelper::ReadWholeFile(Zvregistry::CurAppDataDir() + name, kMaxIconBytes, bytes) != 0) return false;
  QImage icon;
  if (!icon.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "ICO"))
    return false;
  image = icon.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
              .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return true;
}

}  // namespace VelocorPictures
