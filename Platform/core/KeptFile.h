#pragma once
// A file read whole and kept, parsed, while it stays the same file, unchanged: the stamp that
// tells one version of a file from another, a whole read that reports its errors, and the rule
// for when a stamp alone may be trusted.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Counts the fork()s that led to this process: a descriptor kept by a process is its own only
// while this is what it was when the descriptor was opened. A child may have closed the numbers
// it inherited and given them to files of its own, and one it reads through may be shared with
// its parent (an event queue it would empty for both): it neither reads through them nor closes
// them.
std::uint64_t ForkGeneration();

// Watches on a path, so that a path asked about again and again need not be walked each time.
// The path's folders are watched for names made, removed or renamed in them (the file's own name
// and each folder's on the way), and the mount table for changes; with `contents`, the file itself
// for writes and changes of its attributes. The kernel queues such an event before the call that
// made the change (a rename, an unlink, a write, a truncate) returns, so while none is queued the
// path leads to the file it led to when the watch was set. Writes through a shared mapping queue
// no event: a file that may change that way is stamped (Of), not trusted to Unchanged. A full
// queue, an event the watch cannot place, or a path it cannot follow (relative, through a link,
// "." or "..") counts as a change.
class PathStamp {
 public:
  PathStamp() = default;
  ~PathStamp();
  PathStamp(const PathStamp&) = delete;
  PathStamp& operator=(const PathStamp&) = delete;

  // What StampOfPath(path) would give now (the stamp of a descriptor kept on the file, while
  // nothing on the way changed); nullopt with errno set when it cannot be had.
  std::optional<FileStamp> Of(const std::string& path);

  // Sets the watch on `path` afresh: the number of this watch, 0 when it cannot be set.
  std::uint64_t Watch(const std::string& path, bool contents);
  // Whether `watch` (a number Watch gave for `path`) is the watch set now and has seen nothing
  // change since.
  bool Unchanged(const std::string& path, std::uint64_t watch);
  // The device and inode of the file `path` leads to, while the watch an earlier Of set on it has
  // seen nothing change on the way since (no look at the file itself: its contents may have
  // changed); nullopt when there is no such watch or it saw a change.
  std::optional<std::pair<dev_t, ino_t>> Leads(const std::string& path);

 private:
  friend struct WatchQueue;
  // With the queue's lock held, as every member below.
  void Adopt();
  void Arm(const std::string& path, bool contents);
  void Drop();

  std::string path_;
  int file_ = -1;  // O_PATH, on the file the path led to when the watch was set
  dev_t device_ = 0;  // and that file's identity
  ino_t inode_ = 0;
  std::uint64_t generation_ = 0;
  bool changed_ = true;  // an event on the way was seen since
  std::uint64_t armed_ = 0;  // counts the watches set
  bool unwatchable_ = false;  // path_ is one no watch can follow: it is stat'ed, not set again
  std::vector<int> watches_;
};

// While one lives on a thread, that thread's PathStamps look at the event queue once: a call
// asking about several paths sees every change made before it began.
class PathStampScope {
 public:
  PathStampScope();
  ~PathStampScope();
  PathStampScope(const PathStampScope&) = delete;
  PathStampScope& operator=(const PathStampScope&) = delete;
  // The thread's next look at the watches reads the queue, whatever scope is open: for a call
  // that must see its paths as they are now (a change of a file under its lock, made from what
  // the file holds).
  static void LookAgain();
};
}  // namespace win
