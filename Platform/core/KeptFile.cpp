// Files kept while unchanged: their stamps, whole reads and the settled rule (host file system calls).
#include "Platform/core/KeptFile.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace win {

namespace {
std::int64_t Ns(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

FileStamp StampOfStat(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
}

std::optional<FileStamp> StampOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

std::optional<FileStamp> StampOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

std::optional<std::string> ReadWholeFd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<StampedText> ReadStampedFd(int fd) {
  std::optional<FileStamp> const before = StampOfFd(fd);
  std::optional<std::string> text = ReadWholeFd(fd);
  if (!text) return std::nullopt;
  StampedText read{std::move(*text), std::nullopt};
  if (before && StampOfFd(fd) == before) read.stamp = before;
  return read;
}

std::int64_t FileClockNowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

bool IsSettled(const FileStamp& stamp, std::int64_t readAtNs, std::int64_t stepNs) {
  return stamp.modifiedNs + stepNs < readAtNs && stamp.changedNs + stepNs < readAtNs;
}

}  // namespace win
