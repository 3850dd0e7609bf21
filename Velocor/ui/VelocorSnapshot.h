#pragma once
// ZELVO_SNAPSHOT=<file>: the machine's tooling asks Velocor for a picture of its window once the
// first scan has been handled (its last VelocorUpdate posted) and the details page has loaded the
// first possibility of the list; Velocor saves it there and ends with 0 (1 when it cannot save).
#include <string>

class TfrmMain;

// Arms the window for one snapshot to `file`; the event loop ends after it.
void ArmSnapshot(TfrmMain& window, const std::string& file);
