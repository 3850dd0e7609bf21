#pragma once
// The state every cleaner plug-in shares: the one list of problems found, the expander that
// turns problem texts with "#name#" placeholders into display texts, the registry keys whose
// problems are never reported, and the ignore list another program of the suite writes.
//
// Contract: problems are never removed during a run, only marked fixed; OpenProblemCount() is
// always the number of problems that are visible and not fixed. No lock guards the list: the
// worker of the current phase changes it, the windows read it only while no worker runs.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Outside/Corekit/Zvregistry.h"

namespace Linkrit {

// One problem, made by AddProblem (LK_BasePlugin.h).
struct TSweepError {
  std::string PluginKey;
  int Area = 0;
  int ProblemType = 0;
  int Graphic = 255;        // catalogue picture for the list when there is no file icon
  std::string IconFile;     // detail picture, a file of the suite's data folder
  std::string Caption;
  std::string ExistingFile;        // "#existingfile#" expanded
  std::string MissingFile;         // "#missingfile#" expanded
  std::string StartMenuSubfolder;  // "\#smsubfolder#" expanded
  std::vector<std::string> Params;  // "name:value", in the order the plug-in gave them
  bool Selected = true;
  bool Fixed = false;
  bool Visible = true;
  bool PendingSelected = false;
};
using TSweepErrorList = std::vector<std::unique_ptr<TSweepError>>;

// An entry of the ignore list, kept whole though only its key takes part in matching.
struct TIgnoredProblem {
  std::string EntryName;
  std::string EntryPlugin;
  std::string EntryTextA;
  std::string EntryTextB;
};

TSweepErrorList& SweepErrors();
int OpenProblemCount();
// Appends a problem, counting it open unless it is hidden; used by AddProblem.
void AppendSweepError(std::unique_ptr<TSweepError> problem);
// Whether an unfixed problem of this plug-in and type with exactly these parameters is listed.
// Fixed changes only through SetFixed, which keeps this answer right.
bool HasUnfixedTwin(const std::string& pluginKey, int problemType, const std::vector<std::string>& params);
// Empties the problem list (a new process's state), for tests and for the tooling.
void ClearSweepErrors();

// The one stop signal: set by whoever cancels, reset by the engine at the start of each phase,
// polled by the plug-ins.
std::atomic<bool>& Cancelled();

bool IsOpen(std::size_t i);
bool IsSelectedOpen(std::size_t i);
// Nothing past the end or when Fixed already has that value; keeps OpenProblemCount() right.
void SetFixed(std::size_t i, bool value);

// Whether an "existingkey" value (view prefix dropped, trimmed) names a key whose problems are
// never reported.
bool IsExcludedKey(const std::string& key);

// "#name#" and "#name:modifier#" replaced by the parameter's value; a placeholder without a
// parameter or with an empty value stays as written, and an unpaired "#" is kept with what
// follows it. Values shown as a link ("regjump") are HTML-escaped, as they come from outside.
std::string ExpandTemplate(const std::string& templateText, const std::vector<std::string>& params);

// The text that identifies a problem across runs, as the ignore list stores it.
std::string ProblemKey(const TSweepError& problem);

struct TRegistryTarget {
  Zvregistry::TRegViewSet View = 0;
  win::HKEY Root = nullptr;
  std::string KeyPath;
  std::string ValueName;
};
TRegistryTarget GetRegistryTarget(const TSweepError& problem, const std::string& keyParam,
                                  const std::string& valueParam);

// Ignore list: problem key to entry.
std::map<std::string, TIgnoredProblem>& IgnoredProblems();
// Splits one stored entry; false for a malformed one (no run of three separators, no further
// separators, or an empty plug-in part), which is then skipped.
bool ParseIgnoredEntry(const std::string& name, const std::string& data, std::string& key, TIgnoredProblem& entry);
// Reads "Linkrit\IgnoredProblems" under the machine-wide product key and then the user's,
// replacing what the list held. A key that cannot be read adds nothing.
void LoadIgnoredProblems();

}  // namespace Linkrit
