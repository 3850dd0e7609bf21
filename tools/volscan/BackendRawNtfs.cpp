// zvvolscan's rawntfs back end: the drive's own sectors through the raw NTFS reader. It lists the
// live tree, the tree of deleted items (--deleted), and saves one file, deleted or not (--save).
#include <cinttypes>
#include <cstdio>
#include <string>

#include "Components/ZVVolumeScanner/Ntfs.h"
#include "Platform/core/Time.h"
#include "tools/volscan/Volscan.h"

namespace zvvolscan {

namespace {

using namespace ZVVolScan;

std::string RelativePath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "\\" + name;
}

std::string UtcText(std::uint64_t fileTime) {
  win::SYSTEMTIME st{};
  if (!win::FileTimeToSystemTime(win::UInt64ToFileTime(fileTime), st)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth},
                unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
  return text;
}

}  // namespace

int RunRawNtfs(const Args& args) {
  std::string const mountPoint = args.mountPoint.back() == '\\' ? args.mountPoint : args.mountPoint + "\\";
  std::string error;
  std::unique_ptr<TDevice> device = OpenDriveDevice(mountPoint, "NTFS", error);
  TNTFSdrive drive;
  if (device) {
    drive.device = device.get();  // no sector count: the geometry ends short of the volume
    if (!drive.MountDrive(false)) error = drive.LastError();
  }
  if (!device || !error.empty()) {
    std::fprintf(stderr, "zvvolscan: %s cannot be read through rawntfs (%s)\n", args.mountPoint.c_str(), error.c_str());
    return 1;
  }
  std::uint64_t count = 0;
  TNTFSFile* found = nullptr;
  bool const list = !args.deleted && args.saveItem.empty();
  auto visit = [&](TNTFSFile* file, TNTFSDirectory* dir) {
    std::string const folder = file ? file->GetPath(nullptr) : dir->parent->GetPath(nullptr);
    std::string const path = RelativePath(folder, file ? file->name : dir->name);
    if (list) {
      // Files, as the other back ends list them; times and attributes as the folder's index has them.
      if (!file) return true;
      std::uint32_t const attributes = file->attributes & 0xFFFF ? file->attributes & 0xFFFF : 0x80;
      std::printf("%s\t%" PRId64 "\t%08X\t%s\t%s\t%s\n", path.c_str(), file->size, attributes,
                  UtcText(file->creationTime).c_str(), UtcText(file->accessTime).c_str(),
                  UtcText(file->writeTimeUtc).c_str());
      ++count;
    } else if (file && args.deleted) {
      std::printf("%s\t%" PRId64 "\t%s\n", path.c_str(), file->size,
                  file->recovery == 1 ? "recoverable" : file->recovery == 2 ? "overwritten" : "unknown");
      ++count;
    } else if (file && IsSaveItem(args, path) && (!found || found->deleted)) {
      found = file;  // a live file wins over a deleted name
    }
    return true;
  };
  if (!list) {
    drive.ScanDrive("", true, true);  // builds the tree of deleted items
    drive.DeletedRoot()->ForEachChild(visit, true);
  }
  if (!args.deleted) drive.LiveRoot()->ForEachChild(visit, true);
  if (drive.ListingCut()) {
    std::fprintf(stderr, "zvvolscan: the listing of %s was cut short: %s\n", args.mountPoint.c_str(),
                 drive.LastError().c_str());
    return 1;
  }
  if (list || args.deleted) {
    std::fprintf(stderr, "%" PRIu64 " %s\n", count, args.deleted ? "deleted files" : "files");
    return 0;
  }
  if (!found) {
    std::fprintf(stderr, "zvvolscan: %s holds no file %s\n", args.mountPoint.c_str(), args.saveItem.c_str());
    return 1;
  }
  if (RefuseOverwrittenSave(args, found->deleted != 0, found->recovery == 2)) return 1;
  if (!MaySave(args, found->name)) return 1;
  bool overwriteAll = true;
  if (!drive.SaveFile(*found, args.saveTo, overwriteAll)) {
    std::fprintf(stderr, "zvvolscan: %s could not be saved: %s\n", args.saveItem.c_str(), drive.LastError().c_str());
    return 1;
  }
  std::fprintf(stderr, "saved %s (%" PRId64 " bytes)\n", args.saveItem.c_str(), found->size);
  return 0;
}

}  // namespace zvvolscan
