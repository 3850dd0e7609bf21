#pragma once
// Named pipes: \\.\pipe\<name> as message pipes between the processes of the machine.
//
// A pipe name is a socket of sequenced packets in `run/pipe/` of the machine folder. That folder,
// `run/` and the machine folder itself must be root's and writable by nobody else, and only root
// creates names: every other account (and a folder or socket that is not root's) gets
// ERROR_ACCESS_DENIED from CreateNamedPipe, and a client's CreateFile refuses a name whose socket
// or folder is not root's, so nobody can stand in for a server.
//
// Instances of one name in one process share one listening socket: a client is taken by
// whichever instance connects next. The first instance (FILE_FLAG_FIRST_PIPE_INSTANCE, or the
// first of a process) holds the name: while a live server holds it, a first instance elsewhere
// is refused with ERROR_ACCESS_DENIED, and an ordinary instance is made but never gets a client
// (its ConnectNamedPipe fails with ERROR_PIPE_BUSY). The socket of a server that died is
// replaced. Names compare case-insensitively.
//
// Every write is one message; a read takes one message whole. A message longer than the
// reader's buffer gives the first bytes and ERROR_MORE_DATA, and the rest of it is lost (the
// pipe's messages are at most kPipeMessageSize bytes between the system's own ends). A write of
// zero bytes sends nothing. The other end gone: reads give ERROR_BROKEN_PIPE, writes
// ERROR_NO_DATA; no write raises a signal.
//
// Completion routines are not emulated. On a pipe made with FILE_FLAG_OVERLAPPED,
// ConnectNamedPipe never blocks: it connects a client that waits (false with
// ERROR_PIPE_CONNECTED, as Windows reports a client that came first) or gives ERROR_IO_PENDING,
// and the server waits for PipeWaitDescriptor to become readable (epoll) and calls it again.
// ReadFile blocks until a message comes; once the descriptor is readable it returns at once.
//
// Pipe handles live in the kernel's handle table: CloseHandle closes them, and ReadFile,
// WriteFile and FlushFileBuffers of the files area serve them.
#include <cstddef>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win {

// Open modes.
constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

// Pipe modes. The machine's pipes are message pipes: PIPE_TYPE_BYTE is refused
// (ERROR_INVALID_PARAMETER); both read modes read whole messages.
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_NOWAIT = 0x1;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

constexpr std::size_t kPipeMessageSize = 8192;

// `name` is \\.\pipe\<name>; maxInstances 1 to 255. Buffer sizes and the default time-out are
// taken as given (the host's socket buffers serve); the security descriptor of Windows is not
// kept: the socket is open to every account (0666), and only root makes names.
// INVALID_HANDLE_VALUE on failure: ERROR_INVALID_NAME for a name the machine cannot keep (empty,
// with a slash or backslash, "." or "..", over 80 bytes), ERROR_INVALID_PARAMETER for bad
// modes, ERROR_PIPE_BUSY when maxInstances are open, ERROR_ACCESS_DENIED as above.
HANDLE CreateNamedPipe(std::string_view name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                       DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut);

// Waits for a client (see the overlapped form above). True when one connected; a client that
// was already connected gives false with ERROR_PIPE_CONNECTED. DisconnectNamedPipe from
// another thread ends a blocking wait with ERROR_PIPE_NOT_CONNECTED.
bool ConnectNamedPipe(HANDLE pipe);

// Ends the server's side of a connection; the client then reads ERROR_BROKEN_PIPE. The instance
// can connect the next client. ERROR_INVALID_FUNCTION on a client's handle.
bool DisconnectNamedPipe(HANDLE pipe);

// Impersonates the connected client by its peer credentials (ImpersonateHostUser of the peer's
// uid); RevertToSelf ends it. ERROR_CANNOT_IMPERSONATE before a message has been read from the
// client, as on Windows.
bool ImpersonateNamedPipeClient(HANDLE pipe);

namespace pipes {

// A descriptor to wait on with epoll: readable when ConnectNamedPipe or ReadFile would not block
// (or the other end is gone). -1 with ERROR_INVALID_HANDLE for a handle that is no pipe, and
// ERROR_PIPE_BUSY for an instance that can never connect. Owned by the handle.
int PipeWaitDescriptor(HANDLE pipe);

// The account (host uid) of the process at the other end of a connected pipe, as the host saw it
// when the connection was made: a client checks with it that root serves the name. False with
// ERROR_PIPE_NOT_CONNECTED when no peer is connected or its identity could not be had.
bool GetPipePeerUid(HANDLE pipe, unsigned* uid);

// --- Entry points of the files area -----------------------------------------------------------

bool IsPipePath(std::string_view fileName);  // \\.\pipe\... (any case)
HANDLE OpenPipeClient(std::string_view fileName, ACCESS_MASK desiredAccess);  // generic rights mapped
bool IsPipeHandle(HANDLE handle);  // leaves the last error as it was
bool ReadPipe(HANDLE pipe, void* buffer, DWORD bytesToRead, DWORD* bytesRead);
bool WritePipe(HANDLE pipe, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten);
// WritePipe of the bytes of `head` followed by those of `body`, as one message, without joining
// them in a buffer first (a message's header before a slice of a larger payload).
bool WritePipeGathered(HANDLE pipe, const void* head, DWORD headBytes, const void* body, DWORD bodyBytes,
                       DWORD* bytesWritten);
// Several messages, each the bytes of its `head` followed by those of its `body`, written in order
// with as few system calls as the pipe takes (one while the other end has room for them all).
// Each stays a message of its own, read by one ReadFile. A write the pipe takes only in part is
// continued from the first message not taken, so none is sent twice or left out. On failure,
// `messagesWritten` tells how many went out whole before it.
struct PipeGatheredMessage {
  const void* head;
  DWORD headBytes;
  const void* body;
  DWORD bodyBytes;
};
bool WritePipeMessages(HANDLE pipe, const PipeGatheredMessage* messages, DWORD count, DWORD* messagesWritten);
// Reads the next message into `slots[0]`, waiting for it as ReadPipe does, and the messages already
// queued behind it into the slots after, without waiting for more. Each slot gets its message's
// size; a message larger than its slot is cut to the slot and marked `truncated` (its rest is
// lost, as with ReadPipe's ERROR_MORE_DATA). True with at least one message read.
struct PipeReadSlot {
  void* buffer;
  DWORD capacity;
  DWORD bytes;
  bool truncated;
};
bool ReadPipeMessages(HANDLE pipe, PipeReadSlot* slots, DWORD count, DWORD* messagesRead);
// A message written is in the other end's queue and outlives this end's close, so there is
// nothing to wait for: true on a connected pipe.
bool FlushPipe(HANDLE pipe);

}  // namespace pipes
}  // namespace win
