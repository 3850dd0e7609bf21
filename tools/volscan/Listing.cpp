// zvvolscan: the listing of a volume through a volume scanner, common to every back end.
#include <cinttypes>
#include <cstdio>
#include <future>
#include <string>

#include "Components/ZVVolumeScanner/Helpers.h"
#include "Components/ZVVolumeScanner/SaveTarget.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerNTFS.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerVFAT.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "tools/volscan/Volscan.h"

namespace zvvolscan {

namespace {

std::string UtcText(const win::FILETIME& time) {
  win::SYSTEMTIME st{};
  if (!win::FileTimeToSystemTime(time, st)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth},
                unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
  return text;
}

}  // namespace

int ListThroughScanner(const Args& args, ZVVolScan::TZVVolumeScannerAPI api) {
  using namespace ZVVolScan;
  std::uint64_t files = 0;
  std::promise<bool> finished;  // aborted or not
  IZVVolumeScannerCallbacksRef callbacks = ZVCreateVolumeScannerCallbacks(
      nullptr,
      [&files, &args](const IZVVolumeScannerRef& scanner, const WIN32_FIND_DATAW& item) {
        std::uint64_t const size = (std::uint64_t{item.nFileSizeHigh} << 32) | item.nFileSizeLow;
        std::string typeColumn;
        if (args.types) {
          std::string typeName;
          ShellGetFileType(item.cFileName, item.dwFileAttributes, typeName);
          typeColumn = "\t" + typeName;
        }
        std::printf("%s%s\t%" PRIu64 "\t%08X\t%s\t%s\t%s%s\n", scanner->GetCurrentPath().c_str(),
                    item.cFileName.c_str(), size, static_cast<unsigned>(item.dwFileAttributes),
                    UtcText(item.ftCreationTime).c_str(), UtcText(item.ftLastAccessTime).c_str(),
                    UtcText(item.ftLastWriteTime).c_str(), typeColumn.c_str());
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
  std::fflush(stdout);
  std::fprintf(stderr, "%" PRIu64 " files\n", files);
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
