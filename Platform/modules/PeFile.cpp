// Host code: image files opened for the reader, read with pread on the open descriptor.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/PeImage.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Token.h"

namespace win::modules {

namespace {

class PeFile final : public PeSource {
 public:
  PeFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, std::size_t count, BYTE* out) const override {
    if (offset > size_ || count > size_ - offset) return false;
    std::size_t done = 0;
    while (done < count) {
      ssize_t const n = ::pread(fd_.get(), out + done, count - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the file shrank under the reader
      done += std::size_t(n);
    }
    return true;
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<PeSource> OpenPeFile(std::string_view fileName, DWORD* error) {
  std::optional<std::filesystem::path> path;
  if (!fileName.empty() && fileName.front() == '/') path = std::filesystem::path(std::string(fileName));
  else if (GetPathKind(fileName) == PathKind::DriveAbsolute) path = HostPathFromWinPath(fileName);
  else if (GetPathKind(fileName) == PathKind::Unc) {
    // Another computer's files come through its administrative share, as the files area serves it.
    std::filesystem::path onShare;
    DWORD const e = machine::HostPathFromAdminShare(fileName, &onShare);
    if (e != ERROR_SUCCESS || !IsUserAnAdmin()) {
      *error = e != ERROR_SUCCESS ? e : ERROR_ACCESS_DENIED;
      return nullptr;
    }
    path = std::move(onShare);
  }
  if (!path) {
    *error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    *error = errno == ELOOP ? ERROR_ACCESS_DENIED : WinErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  *error = ERROR_SUCCESS;
  return std::make_unique<PeFile>(std::move(fd), std::uint64_t(st.st_size));
}

}  // namespace win::modules
