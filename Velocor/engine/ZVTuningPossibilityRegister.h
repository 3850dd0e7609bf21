#pragma once
// Which scan areas the optimizer has and in which order they run.
#include "Velocor/engine/ZVTuningPossibilityScanner.h"

namespace ZVTuningPossibilityRegister {

// Creates every scan area and adds it to the scanner, in scanning order (which is also the order
// in which the scanner hands out the possibilities). Called once, before the first scan.
void RegisterAreas(TZVTuningPossibilityScanner& Scanner);

}  // namespace ZVTuningPossibilityRegister
