#include "Velocor/engine/ZVTuningPossibilityUpgrade.h"

#include <cstdio>
#include <exception>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/power/Power.h"
#include "Platform/system/System.h"
#include "Platform/wmi/Wmi.h"

namespace {

// Resource texts.
constexpr const char* rsMemoryDescription =
    "Currently you have %s of main memory (RAM) installed on your system.<br><br>However, the operating system "
    "installed (%s) needs at least %s of main memory to guarantee optimal operation.";
constexpr const char* rsMemoryRecommendation =
    "Equip your system with at least %s of main memory. As a rule, installing additional memory noticeably increases "
    "system performance, because fewer (slow) disk accesses are needed.<br><br>If you do not know whether additional "
    "memory can be installed on your computer, we recommend you consult an expert.";
constexpr const char* rsGraphicsDescription =
    "The performance index for your graphics card calculated by Windows Vista is very low (%.1f). This can cause the "
    "Windows graphical user interface to react too slowly causing videos and animations to jerk and depriving you of "
    "numerous Windows Vista visual effects.";
constexpr const char* rsGraphicsRecommendation =
    "Often a low graphics card performance index indicates a problem with a driver, so first try to download and "
    "install an up-to-date driver for your graphics card from the manufacturer's web site. Then in Control Panel go to "
    "\"Performance Information and Tools\" and click on \"Refresh Now\" to recalculate the performance index.<br><br>If "
    "the installation of new drivers does not improve the situation, consider buying a new graphics card to get the "
    "most out of Windows Vista. If you don't have the necessary hardware knowledge yourself, be sure to have your new "
    "graphics card installed by an expert.";

// Up to XP (OS code 6) and from Vista on: the limit tested (decimal) and the amount advised (binary).
constexpr std::uint64_t kXpThreshold = 512000000ull;
constexpr std::uint64_t kVistaThreshold = 2000000000ull;
constexpr std::uint64_t kXpMinimum = 0x20000000ull;
constexpr std::uint64_t kVistaMinimum = 0x80000000ull;

bool UpToXP() { return Zvregistry::CurrentOS() < 7; }

}  // namespace

bool TZVTuningPossibilityUpgradeArea::DoScan() {
  if (IsStopRequested()) return true;
  auto memory = std::make_shared<TZVTuningPossibilityMemoryUpgrade>(Self());
  if (memory->IsApplicable()) AddPossibility(memory);
  if (Zvregistry::CurrentOS() <= 6) return true;
  auto graphics = std::make_shared<TZVTuningPossibilityGraphicCardUpgrade>(Self());
  if (graphics->IsApplicable()) AddPossibility(graphics);
  return true;
}

// ---- common base -----------------------------------------------------------------------------

TZVTuningPossibilityCustomUpgrade::TZVTuningPossibilityCustomUpgrade(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                                     const std::string& Id)
    : TZVTuningPossibilityBase(std::move(Area_), Id, "1", kCategoryHardware, kKindPerformanceAdvisor) {}

std::uint8_t TZVTuningPossibilityCustomUpgrade::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  ImageId = ListImage;
  return 1;
}

std::uint8_t TZVTuningPossibilityCustomUpgrade::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = HeaderImage;
  return 1;
}

// ---- memory ----------------------------------------------------------------------------------

TZVTuningPossibilityMemoryUpgrade::TZVTuningPossibilityMemoryUpgrade(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityCustomUpgrade(std::move(Area_), "memoryupgrade") {
  ListImage = 2050;
  HeaderImage = 2051;
}

std::uint64_t TZVTuningPossibilityMemoryUpgrade::GetTotalMemory() {
  win::MEMORYSTATUSEX status;
  status.dwLength = win::MEMORYSTATUSEX_SIZE;
  if (win::GlobalMemoryStatusEx(&status)) return status.ullTotalPhys;
  win::MEMORYSTATUS old;
  old.dwLength = win::MEMORYSTATUS_SIZE;
  win::GlobalMemoryStatus(&old);
  return old.dwTotalPhys;
}

std::string TZVTuningPossibilityMemoryUpgrade::OSName() {
  auto v = win::machine::ReadOsVersion();
  if (!v) return "Windows";
  if (v->major == 5 && v->minor == 1) return "Windows XP";
  if (v->major == 5 && v->minor == 2) return "Windows Server 2003";
  if (v->major == 6 && v->minor == 0) return "Windows Vista";
  if (v->major == 6 && v->minor == 1) return "Windows 7";
  return "Windows " + std::to_string(v->major) + "." + std::to_string(v->minor);
}

bool TZVTuningPossibilityMemoryUpgrade::IsApplicable() {
  return GetTotalMemory() < (UpToXP() ? kXpThreshold : kVistaThreshold);
}

std::uint64_t TZVTuningPossibilityMemoryUpgrade::GetRequiredValue() { return UpToXP() ? kXpMinimum : kVistaMinimum; }

std::string TZVTuningPossibilityMemoryUpgrade::GetDescriptionHTML() {
  std::string text = FillPlaceholder(rsMemoryDescription, "%s", HtmlEscape(Zvhelper::FormatSize(GetTotalMemory())));
  text = FillPlaceholder(text, "%s", HtmlEscape(OSName()));
  return FillPlaceholder(text, "%s", HtmlEscape(Zvhelper::FormatSize(GetRequiredValue())));
}

std::string TZVTuningPossibilityMemoryUpgrade::GetRecommendationHTML() {
  return FillPlaceholder(rsMemoryRecommendation, "%s", HtmlEscape(Zvhelper::FormatSize(GetRequiredValue())));
}

// ---- graphics card ---------------------------------------------------------------------------

TZVTuningPossibilityGraphicCardUpgrade::TZVTuningPossibilityGraphicCardUpgrade(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityCustomUpgrade(std::move(Area_), "graphiccardupgrade") {
  ListImage = 2048;
  HeaderImage = 2049;
}

bool TZVTuningPossibilityGraphicCardUpgrade::HasBattery() {
  win::SYSTEM_POWER_STATUS status;
  if (!win::GetSystemPowerStatus(&status)) return false;
  return status.BatteryFlag != win::BATTERY_FLAG_NO_BATTERY && status.BatteryFlag != win::BATTERY_FLAG_UNKNOWN;
}

double TZVTuningPossibilityGraphicCardUpgrade::GetGraphicsScore() {
  using namespace win::wmi;
  double score = 99.0;
  // COM for this thread, given back on every path.
  struct Apartment {
    Apartment() { CoInitialize(); }
    ~Apartment() { CoUninitialize(); }
  } apartment;
  try {
    std::shared_ptr<IWbemLocator> locator;
    std::shared_ptr<IWbemServices> services;
    std::shared_ptr<IEnumWbemClassObject> objects;
    if (!SUCCEEDED(CreateWbemLocator(&locator)) || !locator) return score;
    if (!SUCCEEDED(locator->ConnectServer("root\\cimv2", &services)) || !services) return score;
    if (!SUCCEEDED(services->ExecQuery("WQL", "SELECT * FROM Win32_WinSAT", 0, &objects)) || !objects) return score;
    std::shared_ptr<IWbemClassObject> object;
    // Bounded: the service hands out a finite set, and a broken one must not keep the scan here.
    for (int i = 0; i < 1024 && objects->Next(WBEM_INFINITE, &object) == S_OK && object; ++i) {
      VARIANT value;
      if (!SUCCEEDED(object->Get("GraphicsScore", &value))) continue;
      if (value.vt == VT_R4) score = value.fltVal;
      else if (value.vt == VT_I4 || value.vt == VT_I2) score = value.lVal;
    }
  } catch (const std::exception& e) {
    Corekit::Log(std::string("upgrade: the graphics score could not be read: ") + e.what());
  }
  return score;
}

bool TZVTuningPossibilityGraphicCardUpgrade::IsApplicable() { return !HasBattery() && GetGraphicsScore() < 2.0; }

std::string TZVTuningPossibilityGraphicCardUpgrade::GetDescriptionHTML() {
  char score[32];
  std::snprintf(score, sizeof score, "%.1f", GetGraphicsScore());
  return FillPlaceholder(rsGraphicsDescription, "%.1f", score);
}

std::string TZVTuningPossibilityGraphicCardUpgrade::GetRecommendationHTML() { return rsGraphicsRecommendation; }
