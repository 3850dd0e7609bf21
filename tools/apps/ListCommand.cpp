// zelvo-apps list: the installed applications as the package's list finds them, with the slow
// data (icon, size, statistics) when asked for.
#include <cmath>
#include <cstdio>
#include <string>

#include "Components/ZVApps/ZVInstalledApps.h"
#include "Platform/core/Dispatcher.h"
#include "tools/apps/Commands.h"

namespace zelvo::appstool {

namespace {

// A date-time as YYYY-MM-DD; "-" when unknown.
std::string DateText(double date) {
  if (date <= 0) return "-";
  // Days since 1899-12-30 to a civil date.
  long long z = static_cast<long long>(std::floor(date)) - 25569 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", y, m, d);
  return text;
}

}  // namespace

int ListCommand(const Args& args) {
  bool slow = false;
  for (const auto& a : args) {
    if (a == "--slow") slow = true;
    else return UsageError("list takes only --slow, not " + a);
  }
  win::MainThreadDispatcher::SetMainThread();
  zvapps::TZVInstalledApps apps;
  zvapps::HRESULT result = 0;
  bool done = false;
  apps.OnState = [&](void*, zvapps::TZVInstalledAppsState state, zvapps::HRESULT r) {
    if (r != 0) result = r;
    if (state == zvapps::iasDone) done = true;
  };
  apps.Enum(slow, false);
  // The list's reports arrive through the main thread's dispatcher, which this loop services.
  while (!done) win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(200));

  std::printf("%s\n", slow ? "ProductID\tName\tVersion\tPublisher\tInstalled\tSize\tStarts\tLast used\tUsage\tIcon"
                           : "ProductID\tName\tVersion\tPublisher\tInstalled\tSize");
  for (int i = 0; i < apps.GetCount(); ++i) {
    const zvapps::TInstalledApp& a = *apps.GetAppByIndex(i);
    std::printf("%s\t%s\t%s\t%s\t%s\t%lld", a.AppID.c_str(), a.Name.c_str(), a.Version.c_str(), a.Publisher.c_str(),
                DateText(a.InstallDate).c_str(), static_cast<long long>(a.Size));
    if (slow)
      std::printf("\t%d\t%s\t%d\t%s", a.StartCount, DateText(a.LastUsed).c_str(), a.UsageValue, a.Icon.c_str());
    std::printf("\n");
  }
  std::printf("%d applications, %d without an uninstall command\n", apps.GetCount(),
              apps.GetErroneousUninstallEntries());
  if (result != 0) {
    std::fprintf(stderr, "zelvo-apps: a step of the listing failed\n");
    return kFailed;
  }
  return 0;
}

}  // namespace zelvo::appstool
