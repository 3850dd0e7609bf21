#pragma once
// The suite graphics catalogue: numbered pictures by category, listed in the data file
// <data>/Graphics/catalogue.tsv, one "category<TAB>number<TAB>file name" a line ('#' starts a
// comment). File names are relative to the data folder, use '/' and never climb out of it.
#include <string>

namespace Zvgraphics {

// The file name of graphic `id` of `category`, relative to the data folder; empty when the
// catalogue has no such graphic or could not be read (the reason goes to Corekit's log once).
std::string FileNameByID(int id, int category);

// Forgets the loaded catalogue, so the next call reads the file again.
void Reload();

}  // namespace Zvgraphics
