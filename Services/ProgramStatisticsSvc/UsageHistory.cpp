#include "Services/ProgramStatisticsSvc/UsageHistory.h"

#include <filesystem>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"

namespace zvprogst {

namespace {

// The product whose rows are the days the computer was used.
constexpr const char* kUsageDayProduct = "SYSTEM";

// The local midnight `daysAgo` calendar days before the day of `now` (days are 23 to 25 hours
// long, so this walks back from the day's start rather than subtracting 86400s).
std::int64_t DayStartBefore(std::int64_t now, int daysAgo) {
  std::int64_t day = DayStart(now);
  for (int i = 0; i < daysAgo && day > 0; ++i) day = DayStart(day - 1);
  return day;
}

}  // namespace

win::DWORD WriteUsageHistory(const std::vector<HistoryProgram>& programs, int days, std::int64_t now) {
  if (days <= 0) return win::ERROR_INVALID_PARAMETER;
  CStatisticsDatabase::Location location = MachineDatabaseLocation();
  {
    // The resolver names the folder only when asked; a file already there is someone's history.
    std::string folder = location.folder, why;
    DatabaseKey key{};
    if (location.resolver) {
      if (win::DWORD e = location.resolver(folder, key, why)) return e;
    }
    const auto host = win::HostPathFromWinPath(folder + "\\" + kDatabaseFileName);
    std::error_code ec;
    if (host && std::filesystem::exists(*host, ec)) return win::ERROR_ALREADY_EXISTS;
  }
  CStatisticsDatabase db(location);
  if (win::DWORD e = db.Open()) return e;
  // Open goes on without the tables while another connection holds the file; a history needs them.
  if (win::DWORD e = db.EnsureSchema()) return e;
  if (!db.Execute("BEGIN IMMEDIATE TRANSACTION;")) return win::ERROR_INVALID_DATA;
  auto fail = [&db] {
    db.Rollback();
    return win::DWORD(win::ERROR_INVALID_DATA);
  };
  const std::string analyzed = FormatTimeText(now);
  bool ok = db.Execute("INSERT OR REPLACE INTO Config (Name, Value) VALUES ('FirstRun', ?1)",
                       {FormatTimeText(DayStartBefore(now, days - 1) + 9 * 3600)});
  for (int ago = days - 1; ok && ago >= 0; --ago) {
    const std::string day = FormatTimeText(DayStartBefore(now, ago), 86400);
    ok = db.Execute("INSERT OR REPLACE INTO Products (Date, ProductID, StartCounter, RunningTime) VALUES (?1, ?2, 1, ?3)",
                    {day, std::string(kUsageDayProduct), std::int64_t{8 * 3600}});
    for (const HistoryProgram& p : programs) {
      if (!ok || p.firstStartDaysAgo < 0 || ago > p.firstStartDaysAgo || ago < p.lastStartDaysAgo) continue;
      ok = db.Execute("INSERT OR REPLACE INTO Products (Date, ProductID, StartCounter, RunningTime) VALUES (?1, ?2, ?3, ?4)",
                      {day, p.productId, std::int64_t{1 + ago % 3}, std::int64_t{1200}});
    }
  }
  for (const HistoryProgram& p : programs) {
    if (!ok) break;
    ok = db.Execute("INSERT OR REPLACE INTO StartMenuEntries (ProductID, NrOfEntries, AnalyzeTime, Outdated) VALUES (?1, ?2, ?3, 0)",
                    {p.productId, std::int64_t{p.startMenuEntries}, analyzed});
    if (ok && p.securityProduct)
      ok = db.Execute("INSERT OR REPLACE INTO SecurityProducts (ProductID, AnalyzeTime, Outdated) VALUES (?1, ?2, 0)",
                      {p.productId, analyzed});
  }
  if (!ok) return fail();
  if (!db.Execute("COMMIT TRANSACTION;")) return fail();
  return win::ERROR_SUCCESS;
}

std::vector<HistoryProgram> DefaultHistoryPrograms() {
  return {
      {"M64:Tessera Viewer", 300, 1, 2, false},
      {"M32:Lumen Paint", 330, 120, 1, false},
      {"M32:写真ビューア", 364, 362, 1, false},
      {"M32:{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}", -1, -1, 1, false},
      {"U32:Kiwi Sketch", -1, -1, 1, false},
      {"M32:Bastion Antivirus", 364, 0, 1, true},
  };
}

}  // namespace zvprogst
