#pragma once
// ZELVO_SNAPSHOT=<file>: the machine's tooling asks Velocor for a picture of its window once the
// first scan has been handled (its last VelocorUpdate posted): the overview, or the list the
// command line asks for. Velocor saves it there once the pages shown have loaded (the header, and
// the overview page or the details page with the first possibility of the list) and drawn, and
// ends with 0 (1 when it cannot save).
#include <string>

class TfrmMain;

// Arms the window for one snapshot to `file` after the first scan; the event loop ends after it.
void ArmSnapshot(TfrmMain& window, const std::string& file);
// Takes the snapshot as soon as the pages shown have loaded and drawn; the event loop ends after it.
void TakeSnapshotWhenLoaded(TfrmMain& window, const std::string& file);
