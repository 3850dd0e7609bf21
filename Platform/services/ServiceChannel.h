#pragma once
// Messages between a client of the manager, the monitor of a running service, and the service
// process: AF_UNIX sequenced-packet sockets, one message per packet.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::svcipc {

enum MsgType : DWORD {
  kControl = 1,   // client -> monitor -> service: control, event type, [text: event data]
  kResult = 2,    // monitor -> client: error, then the 7 status numbers
  kStatus = 3,    // service -> monitor: the 7 status numbers
  kAck = 4,       // monitor -> service: error; after kConnect the start arguments as text lines
  kConnect = 5,   // service -> monitor: the dispatcher is up (text: service name)
  kDevNotify = 6, // service -> monitor: 1 registered for volume notifications, 0 no longer
  kReply = 7,     // service -> monitor: the handler's result
};

struct Message {
  DWORD type = 0;
  std::vector<DWORD> nums;
  std::string text;
};

constexpr std::size_t kMaxMessage = 65536;

std::vector<BYTE> Encode(const Message& m);
// Checks every length against what it has; nullopt for anything malformed.
std::optional<Message> Decode(const BYTE* data, std::size_t size);

bool Send(int fd, const Message& m);
// Waits up to `timeoutMs` (-1: no limit). nullopt on end of stream, error or time-out;
// `*timedOut` tells which.
std::optional<Message> Receive(int fd, int timeoutMs, bool* timedOut = nullptr);

// `path` names a socket file. A path too long for a socket address is reached through an open
// descriptor of its folder (/proc/self/fd/<n>/<name>); no name outside the file system is ever
// used, since any account could take such a name first. -1 with errno set on failure
// (ENAMETOOLONG when even that does not fit).
// Listen replaces a stale socket of that name and lets every account connect: the monitor checks
// each peer's credentials itself.
int Listen(const std::string& path);
int Connect(const std::string& path);
std::optional<unsigned> PeerUid(int fd);

// The folder of the monitors' sockets (run/svc): made by the monitor's account, and written by
// that account alone.
std::filesystem::path SocketFolder();
// The socket name for a monitor process, in SocketFolder().
std::string SocketNameFor(unsigned pid);

}  // namespace win::svcipc
