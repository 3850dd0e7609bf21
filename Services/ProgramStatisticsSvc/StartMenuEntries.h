#pragma once
// The two tables refreshed after every aggregation: how many Start menu and desktop executables
// each product offers, and which products are security software.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace zvprogst {

class CStatisticsDatabase;
class CProductCatalog;

// Users' folders are walked by a privileged service: links are never followed and the depth
// is bounded, so a planted link or loop can neither steer nor stall the walk.
inline constexpr int kMaxFolderDepth = 16;

// Appends the executables of a Windows folder: ".exe" files (each file) and the ".exe" targets
// of ".lnk" shortcuts (each target once). False when the folder cannot be listed.
bool CollectFolderExecutables(std::string_view folder, std::vector<std::string>& paths, bool recursive);

// Start menus (recursive) and desktops (one level) of every user and of all users (machine side).
void CollectStartMenuExecutables(std::vector<std::string>& paths);
std::vector<std::string> GetUserShellFolders(std::string_view valueName);
std::vector<std::string> EnumUserHives();

// Counts the executables per product and writes them as current rows; 0 or 13.
win::DWORD WriteStartMenuEntries(CStatisticsDatabase& db, const CProductCatalog& catalog,
                                 const std::vector<std::string>& paths, std::int64_t now);

struct SecurityCenterEntry {
  std::string companyName;
  std::string displayName;
  std::string pathToSignedProductExe;
  std::string versionNumber;
};

inline constexpr const char* kSecurityCenterClasses[] = {"AntiVirusProduct", "AntiSpywareProduct", "FirewallProduct"};
inline constexpr const char* kSecurityKeywords[] = {
    "virus", "spyware", "malware",  "trojan",   "rootkit", "anti",     "avast",    "a-squared", "avert",  "spy sweeper",
    "spybot", "adware", "ad-aware", "firewall", "defender", "security", "privacy", "protect",   "hijack"};

// The machine's Security Center products (machine side); 0 or an error code.
win::DWORD GetSecurityCenterProducts(std::vector<SecurityCenterEntry>& entries);

// Products reported by the Security Center, then catalogue products named like security software.
std::vector<std::string> FindSecurityProducts(const CProductCatalog& catalog,
                                              const std::vector<SecurityCenterEntry>& entries);
win::DWORD WriteSecurityProducts(CStatisticsDatabase& db, const std::vector<std::string>& products, std::int64_t now);

}  // namespace zvprogst
