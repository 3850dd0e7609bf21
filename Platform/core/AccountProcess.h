#pragma once
// Work done with another account's rights, for a more powerful process (host code).
//
// A root process that must touch what another account can write (that account's hive, the
// files a session of that account changed) does not touch it itself: it hands plain values to a
// child process running as that account and takes back plain values. The child:
//   - is forked, then drops to the account: its supplementary groups (as the host's group
//     database lists them, looked up before the fork), then its group and user ids
//     (`setresgid`/`setresuid`, real, effective and saved), so it keeps no privilege and no
//     capability; `PR_SET_NO_NEW_PRIVS` is set, so nothing it might start gains any;
//   - keeps no descriptor of its parent's but standard input, output and error and its end of
//     the socket pair the values go over;
//   - is not dumpable (the kernel clears that on the change of ids, and nothing sets it again),
//     so the account cannot trace it or read the memory it copied from its parent, though the
//     account can stop or kill it, as it can any process of its own;
//   - ends with its parent, and is killed when it has not answered within the time limit.
// A result of the parent's never depends on anything but the answer's bytes and the child's exit.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win {

// What a child takes to run as a host account: its user and group ids, its supplementary groups
// as the host's group database lists them (an account the host does not list keeps its own id as
// its only group), and its name and home folder for the environment of a program started for it.
// Looked up before a fork: the group database may be read through services a forked child of a
// threaded process must not use.
struct HostAccount {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;
  std::string name;
  std::string home;
};
HostAccount LookUpHostAccount(unsigned uid);

// In a forked child, before it runs anything of the account's: takes the account's groups and
// ids for good (real, effective and saved) and sets PR_SET_NO_NEW_PRIVS, so the child keeps no
// privilege and can gain none. Async-signal-safe. False when any step failed: the child must end.
bool BecomeHostAccount(const HostAccount& account);

// The most bytes a child's answer may hold; more fails the call (ERROR_INVALID_DATA).
constexpr std::size_t kMaxAccountAnswerBytes = std::size_t{4} << 20;

// Runs `work` in a child of account `uid` (see above) on `request`, and gives what it returns in
// `answer`. Returns ERROR_SUCCESS once the child answered whole and ended of itself;
// ERROR_TIMEOUT when it had not within `limit` (it is killed then, and waited for);
// ERROR_ACCESS_DENIED when it could not become the account; ERROR_PROCESS_ABORTED when it ended
// without a whole answer (killed or crashed); ERROR_INVALID_DATA for an answer over kMaxAccountAnswerBytes; the host's
// error when no child could be made. `work` runs only in the child: it must take what it needs
// from `request` alone.
DWORD RunAsAccount(unsigned uid, std::string_view request,
                   const std::function<std::string(std::string_view request)>& work, std::string& answer,
                   std::chrono::milliseconds limit);

// The same for work that answers a Windows error code only. A child that ended without one gives
// ERROR_PROCESS_ABORTED.
DWORD RunAsAccount(unsigned uid, const std::function<DWORD()>& work, std::chrono::milliseconds limit);

}  // namespace win
