#pragma once
// The undo centre's sessions, as Corekit keeps them in the machine folder.
//
// Folder: <machine>/UndoCenter/Sessions/, one file per session named by its number (000001.session).
// Format: UTF-8 text, one record a line, fields separated by TAB; backslash, TAB, CR and LF inside
// a field are written as \\, \t, \r and \n. The first line is the header, then records in the
// order they were made:
//   ZelvoUndoSession  1
//   session   <id>  <kind>  <text>  <start FILETIME>  <user SID>  [<program>]
//   reg       <root HKLM|HKCU|HKCR|HKU>  <view flags>  <key path>  <value name>  <existed 0|1>  <type>  <data hex>
//   order     <root>  <view flags>  <key path>  <value name>...  (the key's values in their order, before
//             the session's first change of them)
//   newkey    <root>  <view flags>  <key path>                 (a key the session made)
//   service   <name>  <start-type code>  <action>  <Start or ->  <DelayedAutostart or ->
//   theme     <display name of the visual-style scheme in use; put back through the theme manager>
//   power     <GUID of the power scheme that was active, braced>
//   live      <user SID>  <action>  <existed 0|1>  <value>   (older sessions: a submenu delay)
//   ini       <Windows path of the file>  <section>  <key>  <existed 0|1>  <value>
//   file      <Windows path before>  <Windows path after>       (a file moved aside)
//   backup    <Windows path>  <copy>  <SHA-256>  <attributes>  <access ns>  <write ns>  <mode>
//             (a file kept before it was deleted: its copy in UndoCenter/Files/<uid>/, that
//             account's alone, 0700 and 0600)
//   folder    <Windows path>  <attributes>                     (a folder removed)
//   newfolder <Windows path>                                   (a folder the session made)
//   pref      <Windows path of prefs.js>  <pref name>  <existed 0|1>  <value as written>
//   task      <scheduled task's path, "\Name">  <existed 0|1>  <its document's bytes as stored, hex>
//   flag      <value>
//   end       <FILETIME>
//   reversed  <FILETIME>
// A value is recorded once per session, the first time it changes, so the record holds its value
// from before the session; so is the order of a key's values (a value put back would otherwise
// come back last), and each key and folder the session made, which reversing removes again when
// nothing else has been put in it. A registry record names the view it was made in:
// KEY_WOW64_32KEY or KEY_WOW64_64KEY on a 64-bit machine, 0 on a 32-bit one, so a 32-bit and a
// 64-bit program put it back in the same place (sessions of older versions kept 0 for the writer's
// default view, which a reversal reads as its own). A service record keeps the service's Start and
// DelayedAutostart values under HKLM\SYSTEM\CurrentControlSet\Services\<name>. A session records
// only what was done: a record whose change then fails is taken back. The file is replaced
// atomically after each record, so a crash leaves the session as it was after the last whole
// record (a change recorded but not yet made is then one the reversal finds as it was).
//
// One account writes one session at a time: a second writer waits until the first has ended (or
// its process has). While a session is open its writer keeps <number>.writer beside it locked
// (a file only that account can open); a session without its end line whose writer is gone can
// be reversed like an ended one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace UndoCenter {

struct Record {
  std::string kind;                 // "reg", "order", "newkey", "service", "theme", ... "end", "reversed"
  std::vector<std::string> fields;  // the fields after the kind
};

struct Session {
  int id = 0;
  int kind = 0;
  std::string text;
  std::string user;  // the SID of the account that wrote the session
  std::string program;  // the program that wrote it ("Linkrit"); empty for sessions that name none
  std::uint64_t start = 0;       // FILETIME of its start, 0 when unreadable
  bool ended = false;
  bool reversed = false;
  std::uint64_t reversedAt = 0;  // FILETIME of its reversal
  bool writerGone = false;       // not ended, and its writer is gone (ReadSession only)
  std::vector<Record> records;  // without the header and "session" lines
};

std::filesystem::path SessionsFolder();

// Makes the shared folders every account keeps its undo data in (the sessions and desktop
// requests: sticky, the machine owner's), as setting up the machine does. Only the
// machine's owner can make them; until they exist no other account can open a session.
win::DWORD EnsureStoreFolders();

// Numbers of the sessions on the machine, oldest first.
std::vector<int> SessionIds();
// Reads a session file; ERROR_FILE_NOT_FOUND when missing, ERROR_BAD_FORMAT when malformed or
// larger than detail::kMaxFileBytes.
win::DWORD ReadSession(int id, Session& session);
// The same for a session file's text.
win::DWORD ParseSession(const std::string& text, Session& session);
// Puts every value, start type, live setting, theme, scheduled task and the active power scheme of a closed session back as it was before the
// session, newest record first, and marks the session reversed. Fails on a session whose writer
// is still at work (ERROR_BUSY), one already reversed (ERROR_ALREADY_EXISTS) and a malformed
// or oversized one (ERROR_BAD_FORMAT, nothing changed).
//
// Sessions of one account that changed the same value are reversed so that, in whatever order
// they are reversed, the value ends as it was before the first: a value a later session (not
// yet reversed) also changed is left to that session, and a session that recorded a value an
// earlier session made, reversed since, puts back what that earlier session recorded.
//
// A session speaks for the account whose SID its "session" line names, and only a file that
// account owns (root's for S-1-5-18) is believed: any other is refused with ERROR_ACCESS_DENIED
// before anything changes. Only that account or LocalSystem may reverse it. LocalSystem reversing
// a standard user's session changes only what that user could change: the user's own hive
// (HKCU and HKCR records go to HKEY_USERS\<SID>), the user's own live settings (the theme through
// the recorded values) and the files the user may write; a session holding any other record is
// refused with ERROR_ACCESS_DENIED and nothing changes. Its registry records go back while
// LocalSystem impersonates that user, so with the user's rights on each key; its file records
// (profile files, preferences, moved, kept and removed files and folders) are checked and put
// back by a process of that user (win::RunAsAccount), so LocalSystem itself never opens, follows
// or writes a path the user can reach. That process not answering within its time limit fails
// the reversal with ERROR_TIMEOUT, the session not marked reversed.
win::DWORD ReverseSession(int id);
// The same, all or nothing: every record is checked (the account may write its target, the files
// it names are where they must be) before the first is put back, and a record already as it was
// needs no write. When a record is refused, or its put-back fails, `record` names it ("the value
// "Start" of HKLM\...") and the session stays as it was, not marked reversed. LocalSystem puts a
// standard user's records back while impersonating that user, so only keys the user may write.
win::DWORD ReverseSession(int id, std::string& record);

// What the undo centre's status button shows, from the store: `backupRunning` is whether a
// session is open (started and not yet ended, by any program still running), and the text says that, or how many
// ended sessions can still be undone ("Rewindo: no backups", "Rewindo: 1 backup",
// "Rewindo: 3 backups"). A session file that cannot be read counts as neither.
// With `program`, only that program's sessions count (names compare without case); a session
// that names no program counts only when no program is asked for.
std::string GetUndoStatusByApp(bool& backupRunning, std::string_view program = {});

// The program this process's sessions name from now on (its Windows name without ".exe",
// "Linkrit"); empty, as at start, names none.
void SetProgramName(std::string_view program);
std::string ProgramName();

// Records, in the session this process has open, that a file was moved from `from` to `to`
// (both Windows paths), so reversing moves it back. Nothing is recorded outside a session.
// ForgetFileMove takes that record back when the move then failed.
win::DWORD RecordFileMove(const std::string& from, const std::string& to);
win::DWORD ForgetFileMove(const std::string& from);
// Records, in the session this process has open, that it made the folder `folder` (a Windows
// path), so reversing removes it again once it is empty. ForgetFolderMade takes the record back
// when the folder was removed again at once.
win::DWORD RecordFolderMade(const std::string& folder);
win::DWORD ForgetFolderMade(const std::string& folder);

// What a reversal of session `id` that ended with `error` (ReverseSession's, naming `record`)
// says, in every program that reverses sessions: "backup session 4 reversed", "backup session 4
// was already reversed", "session 4 was not reversed: <record>: <error text> (error 5)".
std::string ReversalText(int id, win::DWORD error, const std::string& record);

// Records, in the session this process has open, the scheduled task at `path` (a Task Scheduler
// 2.0 path such as "\Name") as it is now, once per session: its document, or that there is none,
// so reversing puts that document back or deletes the task. Nothing is recorded outside a session;
// a task that cannot be read is not recorded (its error is returned), so it must not be changed.
win::DWORD RecordTask(const std::string& path);
// Takes that record back when the change of the task it was made for then failed: only a record
// the session's last Record... call added is taken back (ERROR_INVALID_DATA otherwise), and the
// same holds for ForgetFileMove and ForgetFolderMade.
win::DWORD ForgetTask(const std::string& path);

// Used by Corekit's own units.
namespace detail {
// Creates a folder below the machine folder that every user may add files to (sticky, as /tmp),
// or checks one: every level down from the machine folder is a real folder of the machine
// folder's owner.
win::DWORD EnsureSharedFolder(const std::filesystem::path& folder);
// The host account a SID of this machine stands for: 0 for LocalSystem, the uid of a local
// account; nullopt for any other SID.
std::optional<unsigned> AccountOfSid(const std::string& sid);
// The most Corekit reads of a session or desktop requests file. Each is read
// whole into memory, and such a file may be another account's: one it made huge must not make
// LocalSystem take all of it in.
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;
// For tests: how long LocalSystem waits for another account's process doing a reversal's file
// work (0: as shipped), and what that process does first (nothing when empty).
void SetFileWorkForTest(std::chrono::milliseconds limit, std::function<void()> before);
// Reads the regular file behind `fd` whole into `text`. A file larger than kMaxFileBytes is
// refused with ERROR_BAD_FORMAT without being read (or as soon as it has grown past that while
// being read); a failed read gives the host's error.
win::DWORD ReadBoundedFile(int fd, std::string& text);
// Open waits while another session of this account is open; Close ends it, on the thread that
// opened it (the writer's lock belongs to that thread, as a mutex does).
win::DWORD Open(int kind, const std::string& text, int& id);
win::DWORD Append(int id, const Record& record);
// Takes `record` off the end of session `id` again; ERROR_INVALID_DATA when it is not the last.
win::DWORD RemoveLast(int id, const Record& record);
win::DWORD Close(int id);
// Takes the newest record of session `id` (this account's own) that `match` accepts out of it
// again, into `removed`: a change its writer recorded and then could not make. The file is
// replaced atomically, as after every record. ERROR_NOT_FOUND when no record matches.
win::DWORD Withdraw(int id, const std::function<bool(const Record&)>& match, Record& removed);
std::string EscapeField(const std::string& field);
// A scheduled task's record as a reversal checks and puts it back. The task scheduler's side
// (UndoCenterTasks.cpp) stays out of the programs that only write sessions, which would carry
// its document reader and the libraries behind it into every start otherwise.
struct TaskRecords {
  bool (*asRecorded)(const std::string& path, bool existed, const std::vector<win::BYTE>& document) = nullptr;
  win::DWORD (*putBack)(const std::string& path, bool existed, const std::vector<win::BYTE>& document) = nullptr;
};
// ReverseSession with what it does to task records; without them a task record cannot be put
// back (ERROR_NOT_SUPPORTED).
win::DWORD Reverse(int id, std::string& record, const TaskRecords& tasks);
}  // namespace detail

}  // namespace UndoCenter
