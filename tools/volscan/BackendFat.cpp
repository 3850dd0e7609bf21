// zvvolscan's fat back end: the drive's own sectors through the FAT reader. Besides the listing
// it lists the entries marked deleted (--deleted) and saves one file, deleted or not (--save).
#include <cinttypes>
#include <cstdio>
#include <string>

#include "Components/ZVVolumeScanner/ZVVolumeScannerVFAT.h"
#include "tools/volscan/Volscan.h"

namespace zvvolscan {

namespace {

using namespace ZVVolScan;

// "<folder>\<name>" relative to the root, as the listing gives paths.
std::string RelativePath(const TCustomFile& file) {
  std::string folder = file.GetPath(nullptr);
  if (!folder.empty() && folder.front() == '\\') folder.erase(0, 1);
  return folder.empty() ? file.name : folder + "\\" + file.name;
}

}  // namespace

int RunFat(const Args& args) {
  if (!args.deleted && args.saveItem.empty()) return ListThroughScanner(args, vsaVFAT);
  std::string const mountPoint = args.mountPoint.back() == '\\' ? args.mountPoint : args.mountPoint + "\\";
  std::unique_ptr<TDevice> device;
  std::string error;
  std::unique_ptr<TFATdrive> drive = OpenFatDrive(mountPoint, device, error);
  if (!drive) {
    std::fprintf(stderr, "zvvolscan: %s cannot be read through fat (%s)\n", args.mountPoint.c_str(), error.c_str());
    return 1;
  }
  // Deleted entries, and (for a save) every live one too.
  bool const onlyDeleted = args.saveItem.empty();
  std::uint64_t count = 0;
  TCustomFile* found = nullptr;
  drive->ScanRoot()->ForEachChild(
      [&](TCustomFile* file, TFATDirectory*) {
        if (!file) return true;
        std::string const path = RelativePath(*file);
        if (onlyDeleted) {
          if (file->deleted) {
            std::printf("%s\t%" PRId64 "\t%s\n", path.c_str(), file->size,
                        file->recovery == 1 ? "recoverable" : "overwritten");
            ++count;
          }
          return true;
        }
        if (IsSaveItem(args, path) && (!found || found->deleted)) found = file;  // a live file wins over a deleted name
        return true;
      },
      true, false, true);
  if (drive->ListingCut()) {
    std::fprintf(stderr, "zvvolscan: the listing of %s was cut short: %s\n", args.mountPoint.c_str(),
                 drive->LastError().c_str());
    return 1;
  }
  if (onlyDeleted) {
    std::fprintf(stderr, "%" PRIu64 " deleted files\n", count);
    return 0;
  }
  if (!found) {
    std::fprintf(stderr, "zvvolscan: %s holds no file %s\n", args.mountPoint.c_str(), args.saveItem.c_str());
    return 1;
  }
  // The reader calls a deleted file overwritten when its first cluster is in use again.
  if (RefuseOverwrittenSave(args, found->deleted != 0, found->recovery != 1)) return 1;
  // A deleted file's chain is gone: its clusters are read one after another.
  std::uint8_t const follow = found->deleted ? 0 : 1;
  if (!MaySave(args, found->name)) return 1;
  bool overwriteAll = true;
  if (!drive->SaveFile(static_cast<TFATFile&>(*found), args.saveTo, follow, overwriteAll)) {
    std::fprintf(stderr, "zvvolscan: %s could not be saved: %s\n", args.saveItem.c_str(), drive->LastError().c_str());
    return 1;
  }
  std::fprintf(stderr, "saved %s (%" PRId64 " bytes)\n", args.saveItem.c_str(), found->size);
  return 0;
}

}  // namespace zvvolscan
