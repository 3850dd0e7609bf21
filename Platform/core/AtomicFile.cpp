// Atomic file replacement: host file system calls, through the write path's table.
#include "Platform/core/AtomicFile.h"

#include <cerrno>
#include <string>

#include <fcntl.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"

namespace win {

DWORD ReplaceFileAtomically(const std::filesystem::path& target,
                            const std::function<DWORD(const ContentSink& sink)>& produce, unsigned mode, bool flush) {
  auto& calls = host::Calls();
  // A name of its own, made new: two writers never share a temporary file, and nothing another
  // account planted under a guessable name is ever opened.
  std::string tmp;
  int fd = CreateFileBeside(target, mode, true, tmp);
  if (fd < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(errno);
  auto discard = [&](DWORD error) {
    calls.unlink(tmp.c_str());
    return error;
  };
  DWORD error = produce([&](std::string_view piece) {
    return host::WriteAll(fd, piece.data(), piece.size()) ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  });
  // The data must be on the disk before the name points at it, or a crash could leave the
  // target renamed onto a file whose pages never arrived.
  if (error == ERROR_SUCCESS && flush && calls.fsync(fd) != 0) error = WinErrorFromErrno(errno);
  if (error != ERROR_SUCCESS) {
    calls.close(fd);
    return discard(error);
  }
  if (calls.close(fd) != 0) return discard(WinErrorFromErrno(errno));
  if (calls.rename(tmp.c_str(), target.c_str()) != 0) return discard(WinErrorFromErrno(errno));
  // The new name is made durable by the folder's sync. Should that fail, the rename has still
  // happened and the target reads new; after a crash it would read old or new, as promised.
  if (flush) {
    std::string const folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    calls.fsyncFolder(folder.c_str());
  }
  return ERROR_SUCCESS;
}

DWORD ReplaceFileAtomically(const std::filesystem::path& target, std::string_view content, unsigned mode) {
  return ReplaceFileAtomically(target, [content](const ContentSink& sink) { return sink(content); }, mode);
}

}  // namespace win
