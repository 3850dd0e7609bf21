#pragma once
// The log writer: the owner's process through which every other account reports (and root, on a
// machine it does not own, clears), as Windows' event log service writes every record.
//
// One writer per machine: it holds `eventlog/writer.lock` (private to the owner) while it runs
// and listens on `eventlog/writer.sock`, in a folder only the owner writes. The owner's processes
// that open the event log (RegisterEventSource, OpenEventLog) start it when it is not running and
// hold `eventlog/writer-users.lock` shared for as long as they live; the writer ends when no such
// process is left and no client has spoken for a while, or at once when its machine folder goes.
// A client of another account finds no writer only when no owner's process has opened the event
// log: ReportEvent then fails with RPC_S_SERVER_UNAVAILABLE, as on Windows when the service is
// down.
//
// The writer names each client by SO_PEERCRED and never believes what a client says about itself:
// a record carries the sender's own SID whatever SID it came with, and only the Application log
// takes records of other accounts. Limits on one client: one record (the largest a log holds) per
// packet, kMaxRecordsPerSecond records per connection and second (the rest waits, unread),
// kMaxConnectionsPerAccount connections per account (more are answered ERROR_BUSY and closed),
// kStrangerIdleMs without a request; the owner, root and the machine's administrators are always
// served, and dropped after kClientIdleMs without a request (PeerAdmission.h). A client
// that sends anything malformed, or does not take its replies, is dropped; clients are served
// in turn, one request each, so none can hold up the others.
#include <filesystem>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::evlog {

constexpr unsigned kMaxRecordsPerSecond = 200;
constexpr unsigned kMaxConnectionsPerAccount = 8;
constexpr int kClientIdleMs = 30000;
constexpr int kStrangerIdleMs = 5000;
constexpr int kWriterIdleMs = 30000;

std::filesystem::path WriterSocketPath();

// For the owner: makes sure a writer runs for this machine, and keeps it running for as long as
// this process lives. ERROR_SUCCESS, or why it could not be started.
DWORD EnsureWriter();

// A client's connection to the writer, made on first use and again after the writer dropped it.
class WriterConnection {
 public:
  WriterConnection() = default;
  ~WriterConnection();
  WriterConnection(const WriterConnection&) = delete;
  WriterConnection& operator=(const WriterConnection&) = delete;
  // Sends one request and returns the writer's answer; RPC_S_SERVER_UNAVAILABLE when no writer
  // runs or it went away during the call.
  DWORD Call(const std::vector<BYTE>& request);

 private:
  int fd_ = -1;
};

// The writer process's body: `readyFd` gets the start's result as 4 bytes. Returns the exit code.
int RunWriter(const std::filesystem::path& machineFolder, int readyFd);

}  // namespace win::evlog
