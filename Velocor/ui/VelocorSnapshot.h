#pragma once
// ZELVO_SNAPSHOT=<file>: the machine's tooling asks Velocor for a picture of its window once the
// first scan has been handled (its last VelocorUpdate posted): the overview, or the list the
// command line asks for. Velocor saves it there once the window shows what a user would see, and
// ends with 0 (1 when it cannot save):
//
// - every page shown has loaded, with its fonts and every picture it uses (its images and its
//   style sheets' background pictures) loaded or failed;
// - the header's tabs show the window's own: the active tab selected, the others enabled or
//   disabled as the window has them (the header's scripts after its load have run);
// - a list shows its first recommendation, on the details page too;
// - each page has drawn a frame after all this, and the window's picture stayed the same over
//   two looks 100 ms apart.
//
// After 120 s the picture is taken as it is, with a line on stderr saying what was not ready.
// The event loop ends after the picture; when none runs yet (the start still pumps events), it
// ends as soon as one does.
#include <string>

class TfrmMain;

// Arms the window for one snapshot to `file` after the first scan; the event loop ends after it.
void ArmSnapshot(TfrmMain& window, const std::string& file);
// Takes the snapshot as soon as the window shows its state; the event loop ends after it.
void TakeSnapshotWhenLoaded(TfrmMain& window, const std::string& file);
