#pragma once
// A file read whole and kept, parsed, while it stays the same file, unchanged: the stamp that
// tells one version of a file from another, a whole read that reports its errors, and the rule
// for when a stamp alone may be trusted.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace win {

// What identifies one version of a file: another file put in its place has another device or
// inode, one written in place another size or times.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0, changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOfStat(const struct stat& st);
// The stamp of an open descriptor, or of the file `path` names (links followed); nullopt with
// errno set when it cannot be had.
std::optional<FileStamp> StampOfFd(int fd);
std::optional<FileStamp> StampOfPath(const std::string& path);

// Everything left to read on `fd`, reads retried on EINTR; nullopt with errno set on a read
// error, so that part of a file is never taken for all of it.
std::optional<std::string> ReadWholeFd(int fd);

// A file's text and its stamp.
struct StampedText {
  std::string text;
  // The descriptor's stamp, set only when it was the same before and after the read: a file
  // changed while it was read is read again next time, whatever its stamp then says.
  std::optional<FileStamp> stamp;
};
// Reads `fd` whole with ReadWholeFd, stamping it around the read.
std::optional<StampedText> ReadStampedFd(int fd);

// File times move in steps (a clock tick, two seconds on some file systems): an edit in place
// within the step of the last change, same size, leaves size and times as they were. A stamp is
// trusted to stand for the text read with it only when both its times are more than this older
// than the moment the read began.
constexpr std::int64_t kFileTimeStepNs = 2'000'000'000;

// The time (CLOCK_REALTIME, nanoseconds) to take just before a read, for IsSettled.
std::int64_t FileClockNowNs();
bool IsSettled(const FileStamp& stamp, std::int64_t readAtNs, std::int64_t stepNs = kFileTimeStepNs);

}  // namespace win
