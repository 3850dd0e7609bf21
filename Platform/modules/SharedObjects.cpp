// Host code: opening and checking shared object files, and the dynamic loader's calls.
#include "Platform/modules/SharedObjects.h"

#include <cerrno>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"

namespace win::modules::host {

DWORD OpenForLoading(const std::filesystem::path& path, int* fd, FileId* id) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
  struct stat st {};
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f);
    return ERROR_MOD_NOT_FOUND;
  }
  // Code runs with the loading account's rights: a file some other account could have put
  // there, or could still change, is never loaded.
  bool trustedOwner = st.st_uid == 0 || st.st_uid == CurrentAccount();
  if (!trustedOwner || (st.st_mode & 022) != 0) {
    ::close(f);
    return ERROR_ACCESS_DENIED;
  }
  *fd = f;
  *id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return ERROR_SUCCESS;
}

bool IdentifyFile(const std::filesystem::path& path, FileId* id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

DWORD LoadOpened(int fd, void** handle) {
  // The loader is given the file's real name (never a descriptor's name, which the loader
  // would remember and match again once the number is reused), and only when its folder is
  // closed to other accounts, so the checked file cannot be swapped before the load.
  char buf[4096];
  std::string fdName = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(fdName.c_str(), buf, sizeof buf - 1);
  struct stat checked {};
  bool known = n > 0 && ::fstat(fd, &checked) == 0;
  ::close(fd);
  if (!known) return ERROR_MOD_NOT_FOUND;
  std::string real(buf, static_cast<std::size_t>(n));
  std::string folder = real.substr(0, real.find_last_of('/') + 1);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return ERROR_MOD_NOT_FOUND;
  if ((dir.st_uid != 0 && dir.st_uid != CurrentAccount()) || OthersMayWrite(dir.st_mode)) return ERROR_ACCESS_DENIED;
  void* h = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return ERROR_BAD_EXE_FORMAT;
  struct stat loaded {};
  if (::stat(real.c_str(), &loaded) != 0 || loaded.st_dev != checked.st_dev || loaded.st_ino != checked.st_ino) {
    ::dlclose(h);
    return ERROR_ACCESS_DENIED;
  }
  *handle = h;
  return ERROR_SUCCESS;
}

void CloseFile(int fd) { ::close(fd); }

void* FindSymbol(void* handle, const std::string& name) { return ::dlsym(handle, name.c_str()); }

void Unload(void* handle) { ::dlclose(handle); }

}  // namespace win::modules::host
