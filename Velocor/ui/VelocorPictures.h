#pragma once
// The optimizer's dialogs' pictures by number from the graphics catalogue: an ".ico" file is
// loaded as an icon scaled to 48 x 48, any other file as a picture.
#include <QImage>

namespace VelocorPictures {

// The catalogue category of the optimizer's pictures.
constexpr int kCategory = 34;

// False, with `image` untouched, when the catalogue has no such picture or its file cannot be read.
bool Load(int id, int category, QImage& image);

}  // namespace VelocorPictures
