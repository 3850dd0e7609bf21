// Error numbers and texts: shared logic, no host state beyond errno values.
#include "Platform/core/WinError.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

namespace win {

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// English texts as FormatMessage gives them on Windows Vista, without the trailing CR LF.
const std::unordered_map<DWORD, const char*>& MessageTable() {
  static const std::unordered_map<DWORD, const char*> table = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough storage is available to process this command."},
      {10, "The environment is incorrect."},
      {11, "An attempt was made to load a program with an incorrect format."},
      {12, "The access code is invalid."},
      {13, "The data is invalid."},
      {14, "Not enough storage is available to complete this operation."},
      {15, "The system cannot find the drive specified."},
      {18, "There are no more files."},
      {19, "The media is write protected."},
      {21, "The device is not ready."},
      {23, "Data error (cyclic redundancy check)."},
      {25, "The drive cannot locate a specific area or track on the disk."},
      {27, "The drive cannot find the sector requested."},
      {29, "The system cannot write to the specified device."},
      {30, "The system cannot read from the specified device."},
      {31, "A device attached to the system is not functioning."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion of the file."},
      {38, "Reached the end of the file."},
      {39, "The disk is full."},
      {50, "The request is not supported."},
      {53, "The network path was not found."},
      {54, "The network is busy."},
      {67, "The network name cannot be found."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {110, "The system cannot open the device or file specified."},
      {112, "There is not enough space on the disk."},
      {120, "This function is not supported on this system."},
      {121, "The semaphore timeout period has expired."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {124, "The system call level is not correct."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {128, "There are no child processes to wait for."},
      {131, "An attempt was made to move the file pointer before the beginning of the file."},
      {145, "The directory is not empty."},
      {17, "The system cannot move the file to a different disk drive."},
      {1921, "The name of the file cannot be resolved by the system."},
      {1235, "The request was aborted."},
      {161, "The specified path is invalid."},
      {170, "The requested resource is in use."},
      {183, "Cannot create a file when that file already exists."},
      {193, "%1 is not a valid Win32 application."},
      {203, "The system could not find the environment option that was entered."},
      {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
      {206, "The filename or extension is too long."},
      {223, "The file size exceeds the limit allowed and cannot be saved."},
      {230, "The pipe state is invalid."},
      {231, "All pipe instances are busy."},
      {232, "The pipe is being closed."},
      {233, "No process is on the other end of the pipe."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {267, "The directory name is invalid."},
      {288, "Attempt to release mutex not owned by caller."},
      {298, "Too many posts were made to a semaphore."},
      {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
      {487, "Attempt to access invalid address."},
      {535, "There is a process on other end of the pipe."},
      {536, "Waiting for a process to open the other end of the pipe."},
      {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
      {996, "Overlapped I/O event is not in a signaled state."},
      {997, "Overlapped I/O operation is in progress."},
      {998, "Invalid access to memory location."},
      {1004, "Invalid flags."},
      {1008, "An attempt was made to reference a token that does not exist."},
      {1009, "The configuration registry database is corrupt."},
      {1010, "The configuration registry key is invalid."},
      {1011, "The configuration registry key could not be opened."},
      {1012, "The configuration registry key could not be read."},
      {1013, "The configuration registry key could not be written."},
      {1015, "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy or log was absent or corrupted."},
      {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1051, "A stop control has been sent to a service that other running services are dependent on."},
      {1052, "The requested control is not valid for this service."},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1054, "A thread could not be created for the service."},
      {1055, "The service database is locked."},
      {1056, "An instance of the service is already running."},
      {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
      {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
      {1059, "Circular service dependency was specified."},
      {1060, "The specified service does not exist as an installed service."},
      {1061, "The service cannot accept control messages at this time."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1064, "An exception occurred in the service when handling the control request."},
      {1065, "The database specified does not exist."},
      {1066, "The service has returned a service-specific error code."},
      {1067, "The process terminated unexpectedly."},
      {1068, "The dependency service or group failed to start."},
      {1069, "The service did not start due to a logon failure."},
      {1070, "After starting, the service hung in a start-pending state."},
      {1071, "The specified service database lock is invalid."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
      {1075, "The dependency service does not exist or has been marked for deletion."},
      {1078, "The name is already in use as either a service name or a service display name."},
      {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
      {1115, "A system shutdown is in progress."},
      {1116, "Unable to abort the system shutdown because no shutdown was in progress."},
      {1117, "The request could not be performed because of an I/O device error."},
      {1168, "Element not found."},
      {1219, "Multiple connections to a server or shared resource by the same user, using more than one user name, are not allowed. Disconnect all previous connections to the server or shared resource and try again."},
      {1222, "The network is not present or not started."},
      {1223, "The operation was canceled by the user."},
      {1237, "The operation could not be completed. A retry should be performed."},
      {1244, "The operation being requested was not performed because the user has not been authenticated."},
      {1300, "Not all privileges or groups referenced are assigned to the caller."},
      {1305, "The revision level is unknown."},
      {1306, "Indicates two revision levels are incompatible."},
      {1307, "This security ID may not be assigned as the owner of this object."},
      {1308, "This security ID may not be assigned as the primary group of an object."},
      {1312, "A specified logon session does not exist. It may already have been terminated."},
      {1313, "A specified privilege does not exist."},
      {1314, "A required privilege is not held by the client."},
      {1317, "The specified account does not exist."},
      {1319, "The specified group does not exist."},
      {1326, "Logon failure: unknown user name or bad password."},
      {1332, "No mapping between account names and security IDs was done."},
      {1336, "The access control list (ACL) structure is invalid."},
      {1337, "The security ID structure is invalid."},
      {1338, "The security descriptor structure is invalid."},
      // Security: tokens, ACLs and access checks.
      {24, "The program issued a command but the command length is incorrect."},
      {1309, "An attempt has been made to operate on an impersonation token by a thread that is not currently impersonating a client."},
      {1368, "Unable to impersonate using a named pipe until data has been read from that pipe."},
      {1344, "No more memory is available for security information updates."},
      {1349, "The type of the token is inappropriate for its attempted use."},
      {1798, "Generic access types were contained in an access mask which should already be mapped to nongeneric types."},
      {1346, "Either a required impersonation level was not provided, or the provided impersonation level is invalid."},
      {1355, "The specified domain either does not exist or could not be contacted."},
      {1376, "The specified local group does not exist."},
      {1400, "Invalid window handle."},
      {1413, "Invalid index."},
      {1450, "Insufficient system resources exist to complete the requested service."},
      {1460, "This operation returned because the timeout period expired."},
      {1502, "The event log file is full."},
      {1503, "The event log file has changed between read operations."},
      {1722, "The RPC server is unavailable."},
      {1804, "The specified datatype is invalid."},
      {1812, "The specified image file did not contain a resource section."},
      {1813, "The specified resource type cannot be found in the image file."},
      {1814, "The specified resource name cannot be found in the image file."},
      // Kernel objects and processes.
      {740, "The requested operation requires elevation."},
      {1132, "The base address or the file offset specified does not have the proper alignment."},
      {1155, "No application is associated with the specified file for this operation."},
      // Network and trust errors of the administration library.
      {1200, "The specified device name is invalid."},
      {1203, "The network path was either typed incorrectly, does not exist, or the network provider is not currently available. Please try retyping the path or contact your network administrator."},
      {1208, "An extended error has occurred."},
      {1789, "The trust relationship between this workstation and the primary domain failed."},
      {2108, "The network connection was made successfully, but the user had to be prompted for a password other than the one originally specified."},
      {2109, "The network connection was made successfully using default credentials."},
      {2202, "The specified username is invalid."},
      {2250, "This network connection does not exist."},
      {2401, "This network connection has files open or requests pending."},
      {2402, "Active connections still exist."},
      {2404, "The device is in use by an active process and cannot be disconnected."},
      // LAN Manager (NetAPI) answers of a workgroup computer.
      {2220, "The group name could not be found."},
      {2221, "The user name could not be found."},
      {2453, "Could not find domain controller for this domain."},
      {6014, "The specified file could not be encrypted because it resides on a volume that does not support encryption."},
      {6118, "The list of servers for this workgroup is not currently available"},
      // Service manager and event log.
      {1076, "The current boot has already been accepted for use as the last-known-good control set."},
      {1077, "No attempts to start the service have been made since the last boot."},
      {1500, "The event log file is corrupted."},
      // Volumes and the defragmentation engine.
      {1005, "The volume does not contain a recognized file system. Please make sure that all required file system drivers are loaded and that the volume is not corrupted."},
      {1006, "The volume for a file has been externally altered so that the opened file is no longer valid."},
      {1359, "An internal error occurred."},
      {1630, "Data of this type is not supported."},
      {1393, "The disk structure is corrupted and unreadable."},
      {1392, "The file or directory is corrupted and unreadable."},
      {4390, "The file or directory is not a reparse point."},
      {5023, "The group or resource is not in the correct state to perform the requested operation."},
  };
  return table;
}

// An errno without a Windows number answers 31, which says nothing of the cause: the number is
// written to stderr, once per process for each value, so a log shows what the host said.
void ReportUnmappedErrno(int err) {
  static std::array<std::atomic<bool>, 1024> reported{};
  static std::atomic<bool> reportedOutOfRange{false};
  std::atomic<bool>& seen =
      err >= 0 && static_cast<size_t>(err) < reported.size() ? reported[static_cast<size_t>(err)] : reportedOutOfRange;
  if (seen.exchange(true)) return;
  std::fprintf(stderr, "zelvo: host errno %d has no Windows error number; answered %lu\n", err,
               static_cast<unsigned long>(ERROR_GEN_FAILURE));
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

std::string FormatSystemMessage(DWORD code) {
  auto const& t = MessageTable();
  auto it = t.find(code);
  return it == t.end() ? std::string() : std::string(it->second);
}

bool HasSystemMessage(DWORD code) { return MessageTable().count(code) != 0; }

DWORD WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:  // O_NOFOLLOW met a link
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return ERROR_IO_DEVICE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EAGAIN: return ERROR_BUSY;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case ECHILD: return ERROR_WAIT_NO_CHILDREN;
    case ESRCH: return ERROR_INVALID_PARAMETER;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EFBIG: return ERROR_DISK_FULL;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    default:
      ReportUnmappedErrno(err);
      return ERROR_GEN_FAILURE;
  }
}

DWORD SetLastErrorFromErrno(int err) {
  DWORD code = WinErrorFromErrno(err);
  SetLastError(code);
  return code;
}

}  // namespace win

// GCC names the sanitizer a build has with a macro; clang answers __has_feature.
#if defined(__SANITIZE_THREAD__)
#define ZELVO_THREAD_SANITIZER 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_ADDRESS_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELVO_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer)
#define ZELVO_ADDRESS_SANITIZER 1
#endif
#endif

// ThreadSanitizer's suppressions, built into every program of the tsan build rather than read from
// a file, since a test's second account may not read the checkout. This source is in every
// program because every program keeps a last error. Only races in code that is not ours belong
// here; a race in the project's own code is mended, never listed.
#if defined(ZELVO_THREAD_SANITIZER)
extern "C" const char* __tsan_default_suppressions() {
  // OpenSSL (under SQLCipher) frees its locks in its exit handler. A machine thread that used the
  // database ran OpenSSL's per-thread clean-up (a thread-specific-data destructor) after its
  // handle was signalled and its waiter moved on, so nothing ThreadSanitizer can see orders that
  // clean-up before the exit handler, though the thread has ended by then. Both sides are
  // OpenSSL's own.
  // Qt's queued calls: a call posted from another thread is an event Qt allocates on that thread
  // and hands to the receiving thread under its own lock, a futex ThreadSanitizer cannot see in
  // Qt's uninstrumented library, so the receiving thread's first look at the event (an
  // application event filter reading its type) shows as a race with its allocation. The
  // allocating side is always Qt's own invokeMethodImpl.
  return "race:CRYPTO_THREAD_lock_free\n"
         "race:QMetaObject::invokeMethodImpl\n";
}
#endif

// LeakSanitizer's suppressions, built in for the same reason (a second account may not read the
// checkout's suppressions file); only memory that code not ours keeps on purpose belongs here.
#if defined(ZELVO_ADDRESS_SANITIZER)
extern "C" const char* __lsan_default_suppressions() {
  // OpenSSL (under SQLCipher) keeps process-wide tables that it frees only in its own exit
  // handler; a process that ends while another thread is still initialising them shows them.
  // The browser engine and Qt's libraries keep memory until the process ends, by design.
  // Fontconfig keeps its configuration and font patterns for the whole process and frees them only
  // in FcFini, which Qt's font database never calls: every program that draws text with Qt shows
  // them at its exit.
  return "leak:libcrypto.so\n"
         "leak:libQt6WebEngineCore.so\n"
         "leak:libQt6Core.so\n"
         "leak:libQt6Gui.so\n"
         "leak:libQt6Widgets.so\n"
         "leak:libfontconfig.so\n";
}
#endif
