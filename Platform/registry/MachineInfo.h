#pragma once
// The machine's own settings (kept in its registry) and the machine's creation.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::machine {

// The key of HKLM (64-bit view) that holds the machine's own settings.
inline constexpr const char* kMachineSettings = "SOFTWARE\\Zelvo\\Machine";

// Creates the machine folder from the default machine (data/machine/) when it does not exist
// yet. Safe when several processes do it at once: the machine is built in a temporary folder
// and renamed into place, so every process ends up with one whole machine. Returns a Windows
// error. Every registry call makes sure of the machine first.
DWORD Ensure();

enum class WindowsVersion { XP, Vista };

WindowsVersion GetWindowsVersion();
DWORD ServicePack();      // 3 on XP, 2 on Vista by default
bool Is64BitMachine();

// Changes the machine's version settings (the CurrentVersion keys), for tests and set-up.
// Needs write access to HKLM.
DWORD SetWindowsVersion(WindowsVersion version, DWORD servicePack, bool is64Bit);

// Whether this program runs as a 32-bit program. Desktop programs and the statistics service
// declare themselves 32-bit at start-up, so on a 64-bit machine they see the registry's 32-bit
// view unless they ask for the other. Defaults to native (false).
void SetProgramIs32Bit(bool is32Bit);
bool ProgramIs32Bit();

// The computer's name, kept in the registry (ComputerName key).
std::string ComputerName();

// The machine's SID (S-1-5-21-x-y-z), made once when the machine is created.
std::string MachineSid();

// The SID string of a host user: root is LocalSystem (S-1-5-18); others are local accounts of
// this machine with a stable RID (1000 + uid).
std::string UserSidForUid(unsigned uid);
std::string CurrentUserSid();
// The host user a SID was made for (0 for S-1-5-18); none for any SID UserSidForUid never gives.
std::optional<unsigned> UidForUserSid(std::string_view sid);

// User profiles. A user's hive names the user's profile folder ("C:\Users\<name>" on Vista,
// "C:\Documents and Settings\<name>" on XP: the profiles folder of ProfileList and the host
// account's name). The folder is made from the Default profile, owned by that account, when the
// account's hive is made: by the account itself on a machine whose drive it may write, and by
// root for every account (`EnsureUserProfile`) where it may not, as on the system machine.
std::string ProfilesFolder();
std::string DefaultProfileFolder();
// The account's profile folder; "" for an account whose name cannot name a folder.
std::string ProfileFolderOf(unsigned uid);
// Makes the account's hive and its profile folder when they are missing. Root may make them for
// any account, another account only its own (else ERROR_ACCESS_DENIED, 5). LocalSystem (uid 0)
// needs neither.
DWORD EnsureUserProfile(unsigned uid);
// Only the folder (the hive's part is the registry's, on first use). Root refuses (5) where the
// profiles folder or the Default profile is not root's alone: there their owner makes its own.
DWORD MakeProfileFolder(unsigned uid);
// The host accounts people log on with (uid 1000 to 59999), for which set-up makes profiles.
std::vector<unsigned> HostUserAccounts();

// Lays the machine's profiles out as `version` does: the Default profile and the common folders
// move (C:\Users\Default and C:\Documents and Settings\Default User, C:\ProgramData and
// C:\Users\Public and ...\All Users), and ProfileList, the machine's and LocalSystem's shell
// folders name the new places; hives made afterwards name the new layout. For a fresh machine
// (root): hives of accounts made before keep their folders.
DWORD SetProfileLayout(WindowsVersion version);

// Where each per-user shell folder lies in a profile, on each version (the value names of
// "Shell Folders" and "User Shell Folders").
struct ShellFolderLayout {
  const char* name;
  const char* vista;
  const char* xp;
};
const std::vector<ShellFolderLayout>& UserShellFolderLayout();

// Computers of the network. The machine's settings (HKLM\SOFTWARE\Zelvo\Machine\Network\<name>)
// can name further machine folders as other computers: each has its own registry, accounts,
// shares and logs, and one may be a domain's controller. A server name reaches this computer
// when it is empty, ".", "localhost" or the computer's own name, a computer of the network by
// its name, each with or without leading backslashes; any other name is unreachable.
struct NetworkComputer {
  std::string name;                 // as the settings spell it (upper case)
  std::filesystem::path folder;     // its machine folder
  bool local = false;               // this computer itself
  bool domainController = false;
  std::string domain;               // the domain a controller serves; empty otherwise
};
// The computer a server name reaches, or ERROR_BAD_NETPATH (53) for any other name (also for a
// computer whose folder holds no whole machine).
DWORD ComputerForServer(std::string_view server, NetworkComputer* out);
// True when the server name means this computer.
bool IsThisComputer(std::string_view server);
// The computers of the network the settings name and that are reachable, this one excluded, in
// the order of their names.
std::vector<NetworkComputer> NetworkComputers();
// A path on a computer's administrative share of drive C, `\\<computer>\C$\<path>`: the host
// path of <path> on that computer's drive C (its machine folder's drive_c; this computer's drive
// table for this computer). ERROR_BAD_NETPATH for a computer the network does not have,
// ERROR_BAD_NET_NAME for any other share, ERROR_PATH_NOT_FOUND for a name that is no such path
// or has a "." or ".." part. Who may use the share is the caller's check.
DWORD HostPathFromAdminShare(std::string_view uncPath, std::filesystem::path* out);
// Names a machine folder as a computer of the network (set-up and tests; needs write access to
// HKLM). `domain` is the domain a controller serves, empty for a workgroup computer.
DWORD AddNetworkComputer(std::string_view name, const std::filesystem::path& folder, std::string_view domain = {});
// Gives the machine in `folder`, which this machine names as computer `name`, an identity of its
// own: that computer name and a new machine SID (set-up and tests).
DWORD SetNetworkComputerIdentity(std::string_view name, const std::filesystem::path& folder);
// Makes `folder` a machine of its own (from the default machine, unless it holds one already),
// names it as computer `name` of the network, with `domain` when it controls one, and gives it
// its identity. Needs write access to HKLM.
DWORD CreateNetworkComputer(std::string_view name, const std::filesystem::path& folder, std::string_view domain = {});
// The machine SID of the machine in `folder`, as its owner publishes it; empty when unknown.
std::string MachineSidOf(const std::filesystem::path& folder);

// The domain this computer is a member of: the machine's setting HKLM\SOFTWARE\Zelvo\Machine
// "Domain", empty for a workgroup computer (the default). NetJoinDomain and NetUnjoinDomain set
// it; set-up and tests may too.
std::string JoinedDomain();
DWORD SetJoinedDomain(std::string_view domain);

// Forgets what this process keeps of the machine (open hives and keys, settings), so the next
// call uses the machine folder $ZELVO_MACHINE names now. For tests that switch machines.
void ResetCaches();

}  // namespace win::machine
