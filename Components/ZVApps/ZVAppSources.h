#pragma once
// Where the slow data of installed applications comes from, besides the registry: the shell's
// Add/Remove Programs objects (display name, install date, image, install location and the
// cached slow information of each application) and the program statistics client (start counts,
// last use and usage values, keyed by the application's identifier).
//
// Each source is reached through one replaceable entry, so the package's passes can be shown
// against a recording source; with none installed the machine's own answers are used.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Outside/ZVPSAPI/ZVPSAPIDecl.h"
#include "Platform/core/Time.h"
#include "Platform/shell/AppManager.h"
#include "Platform/core/WinTypes.h"

namespace zvapps {

// The shell's structures, as its objects fill them.
using TShellAppInfo = win::APPINFODATA;
using TShellSlowAppInfo = win::SLOWAPPINFO;
using win::AIM_DISPLAYNAME;
using win::AIM_IMAGE;
using win::AIM_INSTALLDATE;
using win::AIM_INSTALLLOCATION;

// A size from the shell's slow information in bytes; 0 when the shell does not know it.
inline std::int64_t ShellSize(const TShellSlowAppInfo& info) {
  return info.ullSize == ~0ull ? 0 : static_cast<std::int64_t>(info.ullSize);
}

// COM for the calling thread (a single-threaded apartment) while the object lives.
class TComApartment {
 public:
  TComApartment() : hr_(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED)) {}
  ~TComApartment() {
    if (win::SUCCEEDED(hr_)) win::CoUninitialize();
  }
  TComApartment(const TComApartment&) = delete;
  TComApartment& operator=(const TComApartment&) = delete;

 private:
  win::HRESULT hr_;
};

// One application of the shell's list (IShellApp with IInstalledApp).
class IShellInstalledApp {
 public:
  virtual ~IShellInstalledApp() = default;
  virtual bool GetAppInfo(TShellAppInfo& info) = 0;
  virtual bool GetCachedSlowAppInfo(TShellSlowAppInfo& info) = 0;
  virtual bool GetSlowAppInfo(TShellSlowAppInfo& info) = 0;
  virtual bool Modify() = 0;
  virtual bool Repair(bool reinstall) = 0;
};

// The shell's installed-applications enumeration (IEnumInstalledApps).
class IShellInstalledApps {
 public:
  virtual ~IShellInstalledApps() = default;
  virtual void Reset() = 0;
  // The next application; none at the end (or when the walk fails).
  virtual std::shared_ptr<IShellInstalledApp> Next() = 0;
};

// A new enumeration of the shell's list (the machine's CLSID_EnumInstalledApps); none when the
// shell offers none. COM must be initialised on the calling thread.
std::unique_ptr<IShellInstalledApps> CreateShellInstalledApps();

// The program statistics client: its flat manager calls and its usage-info object. A usage call
// that fails raises, as the client's object does.
class IStatisticsClient {
 public:
  virtual ~IStatisticsClient() = default;
  virtual std::uint32_t CreateManager(std::uint32_t param) = 0;  // 0 when none
  virtual void CloseManager(std::uint32_t handle) = 0;
  virtual bool GetProgramStatistics(std::uint32_t handle, std::uint32_t kind, const std::string& productId,
                                    ZVPS_PROGRAM_STATISTICS& record) = 0;
  virtual bool HasUsageInfo() = 0;  // the usage-info object could be made
  virtual int GetUsageValue(const std::string& productId, int param) = 0;
};
std::shared_ptr<IStatisticsClient> StatisticsClient();

// Test seams: a factory of the shell's list and a statistics client to use instead of the
// machine's (empty: the machine's again).
using ShellAppsFactory = std::function<std::unique_ptr<IShellInstalledApps>()>;
ShellAppsFactory SetShellAppsFactoryForTest(ShellAppsFactory factory);
std::shared_ptr<IStatisticsClient> SetStatisticsClientForTest(std::shared_ptr<IStatisticsClient> client);

}  // namespace zvapps
