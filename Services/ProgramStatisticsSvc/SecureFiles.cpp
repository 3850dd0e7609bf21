// Host file checks for the database folder (lstat, open with O_NOFOLLOW). Host code on purpose:
// the owners and modes checked and set here are what Windows keeps in the folders' and file's
// security descriptors, which the machine's files do not model.
#include "Services/ProgramStatisticsSvc/SecureFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Platform/core/WinError.h"

namespace fs = std::filesystem;

namespace zvprogst {

win::DWORD CheckPrivateFolder(const fs::path& folder, int levels, std::string& why) {
  fs::path p = folder;
  for (int i = 0; i < levels && !p.empty(); ++i, p = p.parent_path()) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
      why = "Cannot examine the folder " + p.string();
      return win::WinErrorFromErrno(errno);
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      why = "Refusing to use " + p.string() + ": not a real folder";
      return win::ERROR_ACCESS_DENIED;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      why = "Refusing to use " + p.string() + ": other users may write it";
      return win::ERROR_ACCESS_DENIED;
    }
  }
  return win::ERROR_SUCCESS;
}

win::DWORD PrepareDatabaseFile(const fs::path& file, std::string& why) {
  std::vector<fs::path> files{file};
  for (const char* suffix : kJournalSuffixes) files.push_back(file.string() + suffix);
  for (const auto& f : files) {
    struct stat st {};
    if (lstat(f.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      why = "Cannot examine " + f.string();
      return win::WinErrorFromErrno(errno);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      why = "Refusing to use " + f.string() + ": not a regular file of the service";
      return win::ERROR_ACCESS_DENIED;
    }
  }
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    fchmod(fd, 0644);  // whatever the umask
    close(fd);
  } else if (errno != EEXIST) {
    why = "Cannot create " + file.string();
    return win::WinErrorFromErrno(errno);
  }
  return win::ERROR_SUCCESS;
}

}  // namespace zvprogst
