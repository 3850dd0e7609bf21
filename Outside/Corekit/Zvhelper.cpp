#include "Outside/Corekit/Zvhelper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/MessageBox.h"

extern char** environ;

namespace Zvhelper {

std::string FormatSize(std::uint64_t bytes) {
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " Bytes";
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

namespace {
std::mutex& RequestMutex() {
  static std::mutex m;
  return m;
}
std::filesystem::path RequestsFolder() { return win::machine::Folder() / "Desktop"; }
// Each account's requests go to its own desktop, a file only that account writes.
std::filesystem::path RequestsFile() { return RequestsFolder() / (win::machine::CurrentUserSid() + ".tsv"); }
// One line a request: tabs and line breaks inside the text become blanks.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}
// Opens this account's requests file. The name is this account's by convention in a folder
// every account writes: another account may have put a file, a link or a folder there first,
// which LocalSystem (allowed to move anything in the folder) sets aside and goes on. The file must
// be this account's own, a test of its owner that Windows would make through the file's
// security descriptor, which the machine's files do not keep: hence the owner-checked open of
// the machine's boundary rather than CreateFile.
int OpenRequests(int flags) {
  return win::OpenOwnFileTakingName(RequestsFile(), flags | O_NONBLOCK, 0644);
}

bool RequestFailed(const std::string& kind, win::DWORD code) {
  Corekit::Log("desktop request \"" + kind + "\" not recorded: error " + std::to_string(code));
  win::SetLastError(code);
  return false;
}
}  // namespace

bool RecordRequest(const std::string& kind, const std::string& text) {
  std::lock_guard lock(RequestMutex());
  if (win::DWORD rc = UndoCenter::detail::EnsureSharedFolder(RequestsFolder())) return RequestFailed(kind, rc);
  int fd = OpenRequests(O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return RequestFailed(kind, win::WinErrorFromErrno(errno));
  const std::string line = OneLine(kind) + '\t' + OneLine(text) + '\n';
  // One write of the whole line, so lines of two processes never interleave; through the
  // machine's write path, on the owner-checked descriptor.
  win::DWORD rc = win::ERROR_SUCCESS;
  if (!win::host::WriteAll(fd, line.data(), line.size())) rc = win::WinErrorFromErrno(errno);
  if (win::host::Calls().close(fd) != 0 && rc == win::ERROR_SUCCESS) rc = win::WinErrorFromErrno(errno);
  return rc == win::ERROR_SUCCESS || RequestFailed(kind, rc);
}

std::vector<std::pair<std::string, std::string>> RecordedRequests() {
  std::lock_guard lock(RequestMutex());
  std::vector<std::pair<std::string, std::string>> out;
  int fd = OpenRequests(O_RDONLY);
  if (fd < 0) return out;
  std::string text;
  // A file too large to be requests a person made is not read at all.
  const bool read = UndoCenter::detail::ReadBoundedFile(fd, text) == win::ERROR_SUCCESS;
  win::host::Calls().close(fd);
  if (!read) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

win::HANDLE ShellExecuteProcess(const std::string& file, const std::string& parameters, int showCommand) {
  win::SHELLEXECUTEINFO info;
  info.fMask = win::SEE_MASK_NOCLOSEPROCESS | win::SEE_MASK_FLAG_NO_UI;
  info.lpVerb = "open";
  info.lpFile = file;
  info.lpParameters = parameters;
  info.nShow = showCommand;
  if (!win::ShellExecuteEx(&info)) return nullptr;
  return info.hProcess;
}

bool ShellExecuteWait(const std::string& file, const std::string& parameters, int showCommand,
                      win::DWORD* exitCode) {
  win::HANDLE process = ShellExecuteProcess(file, parameters, showCommand);
  if (!process) return false;
  win::DWORD code = 0;
  const bool waited = win::WaitForSingleObject(process, win::INFINITE) == win::WAIT_OBJECT_0 &&
                      win::GetExitCodeProcess(process, &code);
  win::CloseHandle(process);
  if (exitCode) *exitCode = code;
  return waited && code == 0;
}

bool ShellExecuteWrapper(const std::string& file, const std::string& parameters, const std::string& title,
                         int showCommand) {
  win::HANDLE process = ShellExecuteProcess(file, parameters, showCommand);
  if (!process) {
    const win::DWORD error = win::GetLastError();
    win::MessageBox(nullptr, "\"" + file + "\" could not be started.\r\n\r\n" + win::FormatSystemMessage(error), title,
                    win::MB_OK | win::MB_ICONERROR);
    win::SetLastError(error);
    return false;
  }
  win::CloseHandle(process);
  return true;
}

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string SearchAddress(const std::string& text) { return "https://www.google.com/search?q=" + UrlEncode(text); }

bool IsWebAddress(const std::string& address) {
  for (const std::string scheme : {"http://", "https://"})
    if (address.size() > scheme.size() && win::NamesEqual(address.substr(0, scheme.size()), scheme)) return true;
  return false;
}

namespace {

// A web address also goes to the host's own browser when a person sits at a display. Tests set
// ZELVO_NO_DESKTOP, so no browser window opens while they run.
void OpenOnHostDesktop(const std::string& address) {
  const char* off = std::getenv("ZELVO_NO_DESKTOP");
  if (off && *off) return;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(wayland && *wayland)) return;
  // Only a web address: anything else could make the opener start a program or open a file.
  if (!IsWebAddress(address)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open", argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    Corekit::Log("the web browser could not be started (xdg-open: error " + std::to_string(rc) + ")");
    return;
  }
  // The opener hands the address on and ends; nobody waits for it but this thread.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

bool OpenWebsite(const std::string& url) {
  if (!RecordRequest("website", url)) return false;
  OpenOnHostDesktop(url);
  return true;
}

bool OpenGoogleSearch(const std::string& text) {
  if (!RecordRequest("search", text)) return false;
  OpenOnHostDesktop(SearchAddress(text));
  return true;
}

win::DWORD ReadWholeFile(const std::string& fileName, std::size_t maxBytes, std::string& text) {
  text.clear();
  win::HANDLE file = win::CreateFile(fileName, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                     win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (file == win::INVALID_HANDLE_VALUE) return win::GetLastError();
  win::DWORD rc = win::ERROR_SUCCESS;
  win::LONGLONG size = 0;
  if (!win::GetFileSizeEx(file, &size)) rc = win::GetLastError();
  else if (size < 0 || static_cast<std::uint64_t>(size) > maxBytes) rc = win::ERROR_BAD_FORMAT;
  // Read to the end, which may come later than the size said; past `maxBytes` it is refused.
  char buffer[64 * 1024];
  for (win::DWORD got = 1; rc == win::ERROR_SUCCESS && got > 0;) {
    if (!win::ReadFile(file, buffer, sizeof buffer, &got)) rc = win::GetLastError();
    else if (text.size() + got > maxBytes) rc = win::ERROR_BAD_FORMAT;
    else text.append(buffer, got);
  }
  win::CloseHandle(file);
  if (rc != win::ERROR_SUCCESS) text.clear();
  return rc;
}

bool DeleteFileOnReboot(const std::string& path) {
  const std::string norm = win::NormalizeWinPath(path);
  if (win::GetPathKind(norm) != win::PathKind::DriveAbsolute) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  // The queue's present value goes into the backup session first, so reversing the session
  // takes the delete back; the machine keeps the queue itself.
  if (win::DWORD rc = Corekit::detail::RecordRegistryValue(
          win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations", 0)) {
    win::SetLastError(rc);
    return false;
  }
  return win::MoveFileEx(norm, "", win::MOVEFILE_DELAY_UNTIL_REBOOT);
}

}  // namespace Zvhelper
