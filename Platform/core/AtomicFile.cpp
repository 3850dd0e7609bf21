// Atomic file replacement: host file system calls.
#include "Platform/core/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"

namespace win {


DWORD ReplaceFileAtomically(const std::filesystem::path& target, std::string_view content, unsigned mode) {
  // A name of its own, made new: two writers never share a temporary file, and nothing another
  // account planted under a guessable name is ever opened.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = target.string() + ".tmp." + UniqueFileSuffix();
    fd = OpenOwnedFile(tmp, O_WRONLY | O_CREAT | O_EXCL, mode, CurrentAccount());
    if (fd < 0 && errno != EEXIST) return WinErrorFromErrno(errno);
  }
  if (fd < 0) return ERROR_ALREADY_EXISTS;
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return WinErrorFromErrno(err);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return WinErrorFromErrno(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return WinErrorFromErrno(err);
  }
  std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ERROR_SUCCESS;
}

}  // namespace win
