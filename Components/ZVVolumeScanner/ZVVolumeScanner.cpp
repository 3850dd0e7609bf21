// The volume scanner factory and the callback object over three events.
#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"

#include <utility>

#include "Components/ZVVolumeScanner/ZVVolumeScannerFind.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerNTFS.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerVFAT.h"
#include "Components/winlayer/ErrorMode.h"
#include "Components/winlayer/SysAssert.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/Storage.h"

namespace ZVVolScan {

namespace {

constexpr const char* kScannerUnit = "ZVVolumeScanner";

class TZVVolumeScannerCallbacks final : public IZVVolumeScannerCallbacks {
 public:
  TZVVolumeScannerCallbacks(TZVVolumeScannerStartEvent onStart, TZVVolumeScannerItemEvent onItem,
                            TZVVolumeScannerFinishEvent onFinish)
      : onStart_(std::move(onStart)), onItem_(std::move(onItem)), onFinish_(std::move(onFinish)) {}
  void OnStart(const IZVVolumeScannerRef& scanner) override {
    if (onStart_) onStart_(IZVVolumeScannerRef(scanner));
  }
  void OnItem(const IZVVolumeScannerRef& scanner, const WIN32_FIND_DATAW& item) override {
    if (onItem_) onItem_(IZVVolumeScannerRef(scanner), item);
  }
  void OnFinish(const IZVVolumeScannerRef& scanner, bool aborted) override {
    if (onFinish_) onFinish_(IZVVolumeScannerRef(scanner), aborted);
  }

 private:
  TZVVolumeScannerStartEvent const onStart_;
  TZVVolumeScannerItemEvent const onItem_;
  TZVVolumeScannerFinishEvent const onFinish_;
};

// One back end for `root`; null when it cannot be set up for it or is not offered.
IZVVolumeScannerRef CreateBackEnd(const std::string& root, TZVVolumeScannerAPI api) {
  IZVVolumeScannerRef scanner;
  switch (api) {
    case vsaFind:
      scanner = TZVVolumeScannerFind::Create(root);
      break;
    case vsaNTFS:
      scanner = TZVVolumeScannerNTFS::Create(root);
      break;
    case vsaVFAT:
      scanner = TZVVolumeScannerVFAT::Create(root);
      break;
    default:
      win::SetLastError(win::ERROR_NOT_SUPPORTED);
      return nullptr;
  }
  if (scanner && !scanner->GetIsValid()) scanner.reset();
  return scanner;
}

}  // namespace

IZVVolumeScannerRef ZVCreateVolumeScanner(const std::string& mountPoint, const IZVVolumeScannerCallbacksRef& callbacks,
                                          TZVVolumeScannerAPI api) {
  winlayer::Assert(mountPoint.size() >= 2, kScannerUnit, 61);
  winlayer::ErrorModeScope const errorMode(win::SEM_FAILCRITICALERRORS | win::SEM_NOOPENFILEERRORBOX);
  std::string const root = mountPoint.back() == '\\' ? mountPoint : mountPoint + "\\";
  IZVVolumeScannerRef result;
  if (api == vsaAuto) {
    std::string fileSystem;
    if (win::GetVolumeInformation(root, nullptr, nullptr, nullptr, nullptr, &fileSystem)) {
      fileSystem = win::UpcaseName(fileSystem);
      if (fileSystem.starts_with("NTFS"))
        result = ZVCreateVolumeScanner(root, nullptr, vsaNTFS);
      else if (fileSystem.starts_with("FAT"))
        result = ZVCreateVolumeScanner(root, nullptr, vsaVFAT);
    }
    if (!result || !result->GetIsValid()) result = ZVCreateVolumeScanner(root, nullptr, vsaFind);
  } else {
    winlayer::Assert(api <= vsaVFAT, kScannerUnit, 115);
    result = CreateBackEnd(root, api);
  }
  if (result && callbacks) result->RegisterCallbacks(callbacks);
  return result;
}

IZVVolumeScannerCallbacksRef ZVCreateVolumeScannerCallbacks(TZVVolumeScannerStartEvent onStart,
                                                            TZVVolumeScannerItemEvent onItem,
                                                            TZVVolumeScannerFinishEvent onFinish) {
  return std::make_shared<TZVVolumeScannerCallbacks>(std::move(onStart), std::move(onItem), std::move(onFinish));
}

}  // namespace ZVVolScan
