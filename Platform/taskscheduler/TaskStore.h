#pragma once
// The task store both views share (internal to the area): one document per task under
// C:\Windows\System32\Tasks of a computer, replaced atomically.
//
// The line between accounts: the Tasks folder is sticky and the machine owner's; its subfolders
// are the owner's (only an elevated administrator makes or removes one). A task's registrant is
// the account that owns its file, as fstat tells it on a descriptor opened without following a
// link (root for LocalSystem and elevated administrators): a standard user registers tasks as
// themselves, and a file is believed only when its registrant is root or the account its
// principal names. Each caller sees the tasks of the registrants it trusts (the store's owner,
// root, itself) and the owner's folders; another account's file or folder, a link or anything
// else is passed over as if it were not there, so it never stands for a task of the same path,
// never stops a listing, and a name the owner needs is taken back by setting such a thing aside
// (SetAsideAt). A standard user changes and deletes only their own files; an administrator
// changes any it sees. Files are read by this process from a descriptor it checked (no link,
// one name, a regular file of at most 1 MiB), parsed from memory, and written into the folder
// it opened and checked, never by a path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/taskscheduler/TaskDefinition.h"

namespace win::taskstore {

struct Store {
  std::string computer;           // the computer's name, as the settings spell it
  std::filesystem::path machine;  // the computer's machine folder
  std::filesystem::path root;     // <machine>/drive_c/Windows/System32/Tasks
  unsigned owner = 0;             // the machine folder's owner
  bool local = true;
  // Whose view of the store this is: the calling account's, unless the Task Scheduler service
  // reads it for a client (that client's account) or for itself, when it sees every registrant's
  // tasks (each of which it runs as its registrant, or as its principal when root or the store's
  // owner registered it).
  std::optional<unsigned> viewer;
  bool everyRegistrant = false;
};

// The store of the computer a server name reaches (empty: this one); HRESULT_FROM_WIN32(53)
// for any other name.
HRESULT OpenStore(std::string_view server, Store* out);

// Whether the computer's "Schedule" service runs (a computer of the network: assumed so).
bool ScheduleRunning(const Store& store);
// How it runs tasks: not at all while it is stopped; by recording them when it is the machine's
// emulated one, which runs nothing (a run is only recorded, in the task's document and the record
// of outside calls; so are runs on a computer of the network); or by its own program, which
// starts them and records their ends itself.
enum class Runner { Stopped, Recorded, Service };
Runner ScheduleRunner(const Store& store);

// A task or folder path ("\A\B", "A\B"; "\" the root folder) as its names. Each name is checked
// against what task names forbid (HRESULT_FROM_WIN32(ERROR_INVALID_NAME)).
HRESULT SplitTaskPath(std::string_view path, std::vector<std::string>* names);
std::string JoinTaskPath(const std::vector<std::string>& names);
bool IsValidTaskName(std::string_view name);

struct StoredTask {
  std::string path;        // "\Folder\Name", as the store spells it
  std::string name;
  std::string bytes;       // the document as stored
  TaskDefinitionData definition;
  unsigned fileOwner = 0;
};

// The task at `path`: HRESULT_FROM_WIN32(2) when missing, E_ACCESSDENIED for a file that is no
// plain file or not believed, a SCHED_E_* code for a document that does not read. A document that
// reads but is not believed (its registrant may not name its principal) still gives its
// definition and owner with E_ACCESSDENIED, so the service can say why it does not run it.
HRESULT ReadTask(const Store& store, std::string_view path, StoredTask* out);

// A task file as a listing finds it, before it is read: what tells a changed file from the one
// read before.
struct TaskFile {
  std::string path;  // "\Folder\Name", as stored
  unsigned owner = 0;
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, changed = 0;  // bytes; the change time in nanoseconds
  friend bool operator==(const TaskFile&, const TaskFile&) = default;
};
// Bounds on what one account can put before the Task Scheduler service: files of each
// registrant it looks at, and how deep it walks the owner's folders.
constexpr std::size_t kMaxTasksPerRegistrant = 256;
constexpr int kMaxFolderDepth = 16;
// Every task file the store's view holds (every registrant's for the service), in every folder
// of the owner's down to kMaxFolderDepth, at most kMaxTasksPerRegistrant of each account in name
// order (the rest are passed over). Nothing but folders is opened.
HRESULT ListTaskFiles(const Store& store, std::vector<TaskFile>* out);

// The Task Scheduler service's record of a run, written into the task's own document: the file at
// `path` of account `owner` is read as it is now (without following a link, a plain file of one
// name and at most 1 MiB that reads as a task) and written back with only its run record changed
// (its 1.0 flags kept), as a new file of the same owner renamed over it in the folder it was read
// from. HRESULT_FROM_WIN32(2) when no such file of that owner is there any more.
HRESULT WriteRunRecord(const Store& store, std::string_view path, unsigned owner, const TaskRunRecordData& record);

// The names of the folder's tasks and subfolders, in name order. HRESULT_FROM_WIN32(2) for a
// folder that does not exist.
HRESULT ListFolder(const Store& store, std::string_view folder, std::vector<std::string>* tasks,
                   std::vector<std::string>* folders);

enum class WriteMode { CreateOnly, UpdateOnly, CreateOrUpdate };
// Writes `definition` as the task at `path` (its folder must exist), after the account checks
// above; `written` gets the path as stored.
HRESULT WriteTask(const Store& store, std::string_view path, const TaskDefinitionData& definition, WriteMode mode,
                  std::string* written = nullptr);
HRESULT DeleteTask(const Store& store, std::string_view path);

// Folders: only the store's owner makes or removes them (E_ACCESSDENIED otherwise).
HRESULT CreateFolder(const Store& store, std::string_view path);
HRESULT DeleteFolder(const Store& store, std::string_view path);

// Whether the account whose view this is acts for the store's owner (root, or the owner itself).
bool IsStoreAdministrator(const Store& store);

}  // namespace win::taskstore
