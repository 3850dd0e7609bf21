#pragma once
// The suite's pictures: PNG files read through the machine's file calls into 32-bit images with
// alpha, and the numbered graphics of Corekit's catalogue.
#include <string>

#include <QImage>

namespace Imagehelper {

// Catalogue category of the pictures the suite's dialogs show (graphic 29: the lock).
constexpr int kDialogGraphics = 1;

// Loads a PNG file (Windows path) as a premultiplied 32-bit ARGB image. False, with `image`
// untouched, when the file cannot be read or is no PNG the image reader accepts.
bool LoadBitmap32FromPNG(const std::string& fileName, QImage& image);

// Loads graphic `id` of `category`: its file in the catalogue, below the suite's data folder.
bool LoadGraphic(int id, QImage& image, int category = kDialogGraphics);

}  // namespace Imagehelper
