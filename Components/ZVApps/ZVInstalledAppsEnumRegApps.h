#pragma once
// The Uninstall keys as installed-application records: every entry of both roots and views for
// the list of installed applications, the first entry with a display name, and one entry by its
// identifier (CreateInstalledAppFromZVID).
//
// Texts are read as the registry keeps them (whole, never through a code page), so every key
// name reaches the identifier unchanged and the identifier parses back to the same key.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Components/ZVApps/ZVAppSources.h"
#include "Components/ZVApps/ZVInstalledApp.h"
#include "Components/ZVApps/ZVInstallerTools.h"
#include "Outside/Corekit/Zvregistry.h"

namespace zvapps {

class TInstalledAppsLookupScope;

class TZVInstalledRegApps {
 public:
  TEnumFinishEvent OnEnumFinish;

  // Sets the cancel flag, from any thread: the reader returns at its next check and stays
  // cancelled for the rest of its life.
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Appends HKEY_LOCAL_MACHINE (default view), HKEY_CURRENT_USER (default view) and, for a 32-bit
  // program on 64-bit Windows, HKEY_LOCAL_MACHINE's 64-bit view; each root's subkeys from the
  // last enumerated to the first. Then OnEnumFinish. False when an exception ended the walk (the
  // records appended so far stay).
  bool Enumerate(TInstalledAppList& list);
  void EnumerateUninstallRegEntries(bool isMachine, Zvregistry::TRegViewSet view, TInstalledAppList& list, bool is64);

  // One Uninstall subkey as a record; none when the entry is skipped (no name, an uninstall
  // command that names no program, a system component, an update of another entry) or cancelled.
  std::unique_ptr<TInstalledApp> GetApp(const std::string& keyName, bool isMachine, win::HKEY rootKey,
                                        Zvregistry::TRegViewSet view, bool is64);

  // The entry whose stored "DisplayName" equals `displayName` exactly, enriched from the shell's
  // list; none when there is none.
  std::unique_ptr<TInstalledApp> FindApp(const std::string& displayName);

  // The first record, in Enumerate's order, whose name `wanted` accepts; none when there is none
  // or the reader is cancelled. Only the entries whose stored display name could be such a
  // record's name are read whole (the names come from the thread's lookup scope when there is
  // one).
  std::unique_ptr<TInstalledApp> FindFirstApp(const std::function<bool(const std::string&)>& wanted);

 private:
  std::unique_ptr<TInstalledApp> FindInScope(const std::string& displayName, TInstalledAppsLookupScope& scope);
  void Enrich(TInstalledApp& app);

  std::atomic<bool> cancelled_{false};
};

// The shell's list of installed applications read once (each entry's name, install date, folder and
// image), for a caller that looks up many records in one pass: each lookup walks only the entries
// of its name, not the whole list again. COM must stay initialised on the thread while it is used.
class TShellAppIndex {
 public:
  struct Entry {
    std::shared_ptr<IShellInstalledApp> app;
    TShellAppInfo info;
  };
  TShellAppIndex();
  // The entries whose display name is `name`, in the shell's order.
  std::vector<const Entry*> Named(const std::string& name) const;

 private:
  std::vector<Entry> entries_;
};

// While one lives, the lookups by display name made on its thread (FindApp) share one reading of
// the Uninstall keys' names and of the shell's list: a scan whose areas each look up a program
// walks the entries once, not once for every lookup. The entry found is read when it is found,
// so its record is as fresh as without the scope; an entry added or renamed while the scope
// lives is found by its new name from the next scope on. Scopes nest; the innermost serves.
class TInstalledAppsLookupScope {
 public:
  TInstalledAppsLookupScope();
  ~TInstalledAppsLookupScope();
  TInstalledAppsLookupScope(const TInstalledAppsLookupScope&) = delete;
  TInstalledAppsLookupScope& operator=(const TInstalledAppsLookupScope&) = delete;

  // The innermost scope of the calling thread; none outside every scope.
  static TInstalledAppsLookupScope* Current();

  // One Uninstall entry as FindApp walks them: each root and view in its order, each from the
  // last subkey to the first, with the display name as stored.
  struct Entry {
    bool isMachine = false;
    Zvregistry::TRegViewSet view = 0;
    bool is64 = false;
    std::string keyName;
    std::string displayName;
  };
  // Read on first use. `cancelled` ends the reading early (and then nothing is kept).
  const std::vector<Entry>* Entries(const std::atomic<bool>& cancelled);
  // The shell's list, read on first use; COM must be initialised on the thread when it is used.
  const TShellAppIndex& ShellApps();

 private:
  std::optional<std::vector<Entry>> entries_;
  std::unique_ptr<TShellAppIndex> shellApps_;
  TInstalledAppsLookupScope* outer_;
};

// The record of an identifier, with the slow data when asked for (statistics through
// `statisticsManager`, or a manager of its own when 0); none when the identifier does not parse
// or the key yields no record. `shellApps`, when given, stands for the shell's list as it is now.
std::unique_ptr<TInstalledApp> CreateInstalledAppFromZVID(const std::string& id, bool withSlowInfo,
                                                          std::uint32_t statisticsManager,
                                                          const TShellAppIndex* shellApps = nullptr);

// A key's last write time (UTC) as a local date-time; 1 January 1900 when a conversion fails.
Corekit::TDateTime FileTimeToDateTime(const win::FILETIME& ft);

// Drops leading and trailing characters of code 32 or less and no-break spaces.
std::string TrimAppText(std::string_view text);

}  // namespace zvapps
