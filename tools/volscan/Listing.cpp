// zvvolscan: the listing of a volume through a volume scanner, common to every back end.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include <unistd.h>

#include "Components/ZVVolumeScanner/Helpers.h"
#include "Components/ZVVolumeScanner/SaveTarget.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerNTFS.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerVFAT.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "tools/volscan/ListingWriter.h"
#include "tools/volscan/Volscan.h"

namespace zvvolscan {

int ListThroughScanner(const Args& args, ZVVolScan::TZVVolumeScannerAPI api) {
  using namespace ZVVolScan;
  std::uint64_t files = 0;
  std::promise<bool> finished;  // aborted or not
  // Lines are made on the scan's thread; the finish hands the writer back here.
  ListingWriter out(STDOUT_FILENO);
  IZVVolumeScannerCallbacksRef callbacks = ZVCreateVolumeScannerCallbacks(
      nullptr,
      [&files, &args, &out, typeName = std::string()](const IZVVolumeScannerRef& scanner,
                                                     const WIN32_FIND_DATAW& item) mutable {
        std::uint64_t const size = (std::uint64_t{item.nFileSizeHigh} << 32) | item.nFileSizeLow;
        if (args.types) {
          typeName.clear();
          ShellGetFileType(item.cFileName, item.dwFileAttributes, typeName);
        }
        out.AddLine(scanner->GetCurrentPath(), item.cFileName, size, item.dwFileAttributes, item.ftCreationTime,
                    item.ftLastAccessTime, item.ftLastWriteTime, args.types ? &typeName : nullptr);
        ++files;
      },
      [&finished](const IZVVolumeScannerRef&, bool aborted) { finished.set_value(aborted); });
  win::SetLastError(0);
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner(args.mountPoint, callbacks, api);
  if (!scanner) {
    std::fprintf(stderr, "zvvolscan: %s cannot be listed through %s (error %u)\n", args.mountPoint.c_str(),
                 args.backend.c_str(), static_cast<unsigned>(win::GetLastError()));
    return 1;
  }
  if (!scanner->ScanVolume()) {
    std::fprintf(stderr, "zvvolscan: the scan of %s did not start\n", args.mountPoint.c_str());
    return 1;
  }
  bool const aborted = finished.get_future().get();
  scanner->AbortScan();  // the scan has ended: this waits for its thread
  bool const written = out.Flush();
  std::fprintf(stderr, "%" PRIu64 " files\n", files);
  if (!written) {
    std::fprintf(stderr, "zvvolscan: the listing could not be written: %s\n", std::strerror(out.Error()));
    return 1;
  }
  if (aborted) {
    // The scanner keeps why its last scan ended early where its back end says so.
    std::string why;
    if (auto fat = std::dynamic_pointer_cast<TZVVolumeScannerVFAT>(scanner)) why = fat->LastError();
    if (auto ntfs = std::dynamic_pointer_cast<TZVVolumeScannerNTFS>(scanner)) why = ntfs->LastError();
    if (why.empty()) why = "cut short";
    std::fprintf(stderr, "zvvolscan: the scan of %s ended early: %s\n", args.mountPoint.c_str(), why.c_str());
    return 1;
  }
  return 0;
}

bool IsSaveItem(const Args& args, const std::string& path) { return win::NamesEqual(path, args.saveItem); }

bool MaySave(const Args& args, const std::string& name) {
  std::string const target = ZVVolScan::JoinPath(args.saveTo, ZVVolScan::SafeComponent(name));
  if (args.overwrite || win::GetFileAttributes(target) == win::INVALID_FILE_ATTRIBUTES) return true;
  std::fprintf(stderr, "zvvolscan: %s exists already; --overwrite replaces it\n", target.c_str());
  return false;
}

}  // namespace zvvolscan
