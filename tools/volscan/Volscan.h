#pragma once
// zvvolscan's shared parts: the parsed command line and the listing every back end prints.
#include <string>

#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"

namespace zvvolscan {

struct Args {
  std::string mountPoint;  // "X:" or a folder, as the user gave it
  std::string backend;     // "find" unless --backend names another
  bool deleted = false;    // --deleted: the entries marked deleted instead
  bool types = false;      // --types: each file's type name as the shell gives it, as a last column
  std::string saveItem;    // --save <path in the volume> <folder>: saves that file there
  std::string saveTo;
  bool evenOverwritten = false;  // --even-overwritten: save a deleted file whose clusters hold other data now
  bool overwrite = false;  // --overwrite: a save may replace a file of the same name
};

// Lists every file of `args.mountPoint` through the volume scanner's back end `api`: one line
// per file, "<path>\t<size>\t<attributes, 8 hex digits>\t<created>\t<accessed>\t<written>",
// the path relative to the mount point, times in UTC as "YYYY-MM-DD hh:mm:ss"; with --types a
// seventh field, the shell's type name of the file ("Text Document"). The number of
// files goes to the standard error. Returns the exit code: 0, or 1 when the volume cannot be
// scanned or the scan was cut short.
int ListThroughScanner(const Args& args, ZVVolScan::TZVVolumeScannerAPI api);

// Whether the save of `args.saveItem` stops before anything is written: a deleted file whose
// clusters other data has taken since would be saved with that data under the deleted file's
// name, so it is saved only when --even-overwritten asks for it. Says why on the standard error.
bool RefuseOverwrittenSave(const Args& args, bool deleted, bool overwritten);
// Whether `path` (a file's path in the volume, "<folder>\<name>") is the one --save names: names
// compare without case, as Windows compares them.
bool IsSaveItem(const Args& args, const std::string& path);
// Whether the file `name` may be saved into --save's folder: not when a file of that name is there
// already and --overwrite was not given (the user is told, and nothing is written).
bool MaySave(const Args& args, const std::string& name);

}  // namespace zvvolscan
