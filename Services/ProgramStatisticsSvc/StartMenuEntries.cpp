// Start menu and security-product tables; the folder walk is host code (opendir, lstat, O_NOFOLLOW).
// The walk goes down through open folder descriptors and enters only folders of the user whose
// menu it lists: the owner is what Windows keeps in a folder's security descriptor, which the
// machine's files do not model, and a walk by names could be sent elsewhere by a folder the user
// swaps for a link between two calls.
#include "Services/ProgramStatisticsSvc/StartMenuEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Services/ProgramStatisticsSvc/ProductCatalog.h"
#include "Platform/shell/ShellLink.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"

namespace zvprogst {

namespace {

constexpr std::size_t kMaxShortcutBytes = 1 << 20;

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && LowerAscii(name.substr(name.size() - suffix.size())) == suffix;
}

// Reads a shortcut without following a link and without blocking on a special file.
std::optional<std::vector<std::uint8_t>> ReadSmallFile(int dirFd, const char* name) {
  int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::vector<std::uint8_t>> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxShortcutBytes) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    out = std::move(bytes);
  }
  close(fd);
  return out;
}

struct WalkLimits {
  const std::vector<unsigned>& owners;
  WalkBudget& budget;
  const StopCheck& stop;
  std::unordered_set<std::string> listed;  // the paths already in the result
  bool Owns(const struct stat& st) const { return std::find(owners.begin(), owners.end(), st.st_uid) != owners.end(); }
  std::size_t entriesLeft = kMaxFolderEntries;
  bool ended = false;
  // Whether the walk is over: its account's budget spent, its time up or the service stopping.
  // Once over, it stays over.
  bool Over() {
    if (!ended && (budget.programs == 0 || (stop && stop()) || std::chrono::steady_clock::now() >= budget.deadline))
      ended = true;
    return ended;
  }
  // Whether the walk may list one more entry (the entries listed are still looked at).
  bool Next() {
    if (entriesLeft == 0 || budget.entries == 0 || Over()) return false;
    --entriesLeft;
    --budget.entries;
    return true;
  }
  // `once`: not when the same text is listed already.
  void Add(std::string path, std::vector<std::string>& paths, bool once) {
    if (win::Utf8ToUtf16(path).size() > kMaxProgramPath || (!listed.insert(path).second && once)) return;
    paths.push_back(std::move(path));
    --budget.programs;
  }
};

bool Walk(int dirFd, const std::string& winFolder, std::vector<std::string>& paths, bool recursive, int depth,
          WalkLimits& limits) {
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!limits.Next()) break;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (limits.Over()) break;
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    std::string full = winFolder + "\\" + name;
    if (S_ISDIR(st.st_mode)) {
      if (!recursive || depth + 1 >= kMaxFolderDepth) continue;
      if (!limits.Owns(st)) continue;
      int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) Walk(sub, full, paths, recursive, depth + 1, limits);
      continue;
    }
    if (!S_ISREG(st.st_mode) || name.size() < 4) continue;
    if (EndsWithNoCase(name, ".exe")) {
      limits.Add(full, paths, false);  // each file counts
    } else if (EndsWithNoCase(name, ".lnk")) {
      auto bytes = ReadSmallFile(dirfd(dir), name.c_str());
      if (!bytes) continue;
      win::ShellLinkResult link = win::ReadShellLinkTarget(bytes->data(), bytes->size(), winFolder);
      if (link.target && EndsWithNoCase(*link.target, ".exe")) limits.Add(*link.target, paths, true);
    }
  }
  closedir(dir);
  return true;
}

bool BeginWrite(CStatisticsDatabase& db, const char* markOutdated) {
  return db.Execute("BEGIN IMMEDIATE TRANSACTION") && db.Execute(markOutdated);
}

win::DWORD EndWrite(CStatisticsDatabase& db, bool ok) {
  if (ok && db.Execute("COMMIT TRANSACTION")) return win::ERROR_SUCCESS;
  db.Rollback();
  return win::ERROR_INVALID_DATA;
}

}  // namespace

bool CollectFolderExecutables(std::string_view folder, std::vector<std::string>& paths, bool recursive,
                              const std::vector<unsigned>& owners, WalkBudget* budget, const StopCheck& stop) {
  auto host = win::HostPathFromWinPath(folder);
  if (!host) return false;
  int fd = open(host->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The folder comes from its user's own settings: one that user does not own is not theirs to
  // have listed by the service.
  WalkBudget own;
  WalkLimits limits{owners, budget ? *budget : own, stop, {paths.begin(), paths.end()}};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !limits.Owns(st)) {
    close(fd);
    return false;
  }
  std::string winFolder(folder);
  while (winFolder.size() > 3 && winFolder.back() == '\\') winFolder.pop_back();
  return Walk(fd, winFolder, paths, recursive, 0, limits);
}

win::DWORD WriteStartMenuEntries(CStatisticsDatabase& db, const CProductCatalog& catalog,
                                 const std::vector<std::string>& paths, std::int64_t now) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& path : paths) {
    std::string product;
    if (db.LookupProduct(path, &catalog, product, false) && !product.empty() && product != kSystemProductId)
      ++counts[product];
  }
  bool ok = BeginWrite(db, "UPDATE StartMenuEntries SET Outdated='1'");
  const std::string when = FormatTimeText(now);
  for (auto it = counts.begin(); ok && it != counts.end(); ++it)
    ok = db.Execute(
        "INSERT OR REPLACE INTO StartMenuEntries (ProductID, NrOfEntries, AnalyzeTime, Outdated) VALUES (?1, ?2, ?3, 0)",
        {it->first, it->second, when});
  return EndWrite(db, ok);
}

std::vector<std::string> FindSecurityProducts(const CProductCatalog& catalog,
                                              const std::vector<SecurityCenterEntry>& entries) {
  std::vector<std::string> products;
  auto add = [&](const std::string& id) {
    if (std::find(products.begin(), products.end(), id) == products.end()) products.push_back(id);
  };
  for (const auto& entry : entries) {
    std::string id;
    if (catalog.FindByName(entry.displayName, id) && !id.empty() && id != kSystemProductId) add(id);
  }
  for (const auto& p : catalog.Products()) {
    std::string name = LowerAscii(p.displayName);
    for (const char* keyword : kSecurityKeywords) {
      if (name.find(keyword) != std::string::npos) {
        add(p.productId);
        break;
      }
    }
  }
  return products;
}

win::DWORD WriteSecurityProducts(CStatisticsDatabase& db, const std::vector<std::string>& products, std::int64_t now) {
  bool ok = BeginWrite(db, "UPDATE SecurityProducts SET Outdated='1'");
  const std::string when = FormatTimeText(now);
  for (auto it = products.begin(); ok && it != products.end(); ++it)
    ok = db.Execute("INSERT OR REPLACE INTO SecurityProducts (ProductID, AnalyzeTime, Outdated) VALUES (?1, ?2, 0)",
                    {*it, when});
  return EndWrite(db, ok);
}

}  // namespace zvprogst
