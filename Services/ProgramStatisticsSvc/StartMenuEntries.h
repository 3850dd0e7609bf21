#pragma once
// The two tables refreshed after every aggregation: how many Start menu and desktop executables
// each product offers, and which products are security software.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace zvprogst {

class CStatisticsDatabase;
class CProductCatalog;

// Users' folders are walked by a privileged service: links are never followed, the depth and
// the number of entries are bounded, and only folders owned by the folder's user are entered,
// so a planted link, loop or folder name can neither steer nor stall the walk, nor list what
// that user may not see. What one account's folders cost the walk is bounded too: the entries
// looked at, the programs kept and the time taken, each per account, so one user's piles of
// shortcuts neither hold up the service (its stop is answered at once, the walk asks before each
// entry) nor crowd out another account's entries.
inline constexpr int kMaxFolderDepth = 16;
inline constexpr std::size_t kMaxFolderEntries = 100000;
inline constexpr std::size_t kMaxEntriesPerAccount = 20000;
inline constexpr std::size_t kMaxProgramsPerAccount = 2000;
inline constexpr std::chrono::seconds kMaxWalkPerAccount{5};
// A program path longer than this (in UTF-16 units) is no path the Start menu can give back.
inline constexpr std::size_t kMaxProgramPath = 259;

// Asked before each entry: true once the walk must end (the service stops).
using StopCheck = std::function<bool()>;

// What one account's part of the walk may still take.
struct WalkBudget {
  std::size_t entries = kMaxEntriesPerAccount;
  std::size_t programs = kMaxProgramsPerAccount;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kMaxWalkPerAccount;
};

// Appends the executables of a Windows folder: ".exe" files (each file) and the ".exe" targets
// of ".lnk" shortcuts (each target once). Every folder walked must belong to one of `owners`
// (host uids). False when the folder cannot be listed or belongs to someone else. With a
// `budget`, the walk takes from it and ends when it is spent or `stop` says so.
bool CollectFolderExecutables(std::string_view folder, std::vector<std::string>& paths, bool recursive,
                              const std::vector<unsigned>& owners, WalkBudget* budget = nullptr,
                              const StopCheck& stop = {});

// Start menus (recursive) and desktops (one level) of every user and of all users (machine side),
// each account's folders within its own budget; `stop` ends the walk early.
void CollectStartMenuExecutables(std::vector<std::string>& paths, const StopCheck& stop = {});
// A folder named in a user's settings, with who may own what the walk enters: that user and
// the machine (its own profiles, such as the Default one, belong to the machine folder's owner).
struct UserFolder {
  std::string folder;
  std::vector<unsigned> owners;
};
std::vector<UserFolder> GetUserShellFolders(std::string_view valueName);
std::vector<std::string> EnumUserHives();

// Counts the executables per product and writes them as current rows; 0 or 13. The paths come
// from every account's folders: they are looked up without being kept in the file's cache of
// programs, so no account grows the service's file by what it puts in its menu.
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
