#pragma once
// Where the raw-disk readers save a file or folder brought back from a volume: names from disk
// become one component of a path inside the chosen folder, and problems go to a message box.
#include <cstdint>
#include <string>
#include <utility>

#include "Platform/core/WinTypes.h"

namespace ZVVolScan {

// A name from disk as one component of a path inside the save folder: no separators, no drive
// colon, no "." or "..", no control characters.
std::string SafeComponent(const std::string& name);
// `folder` and `name` joined by one backslash.
std::string JoinPath(const std::string& folder, const std::string& name);
// A warning (or, with MB_ICONERROR, an error) with an OK button.
void SaveWarning(const std::string& text, win::UINT icon);
void SaveWarning(const std::string& text);

// Whether a file `file` may be written at `target` (a path in the folder `folder`): true when it
// is not there, when `overwriteAll` is set, or when the user says Yes or All (All sets
// `overwriteAll`); false when the user says No (the file is skipped). `room` is false (and the
// user told) when the folder's drive, unless a network drive, has less free space than `size`.
bool MayWriteFile(const std::string& target, const std::string& folder, const std::string& file, std::uint64_t size,
                  bool& overwriteAll, bool& room);

// A file being saved: written under a temporary name beside its target and put in the target's
// place only once whole, so a save that fails or is cancelled leaves whatever was there before and
// no part of the new file.
class TSaveFile {
 public:
  explicit TSaveFile(std::string target) : target_(std::move(target)) {}
  ~TSaveFile();
  TSaveFile(const TSaveFile&) = delete;
  TSaveFile& operator=(const TSaveFile&) = delete;

  // Makes the temporary file; false when it cannot be made.
  bool Open();
  win::HANDLE Handle() const { return handle_; }
  // Closes the file and puts it in the target's place; false (the temporary gone, the target as
  // it was) when that cannot be done.
  bool Commit();

 private:
  std::string target_, temporary_;
  win::HANDLE handle_ = win::INVALID_HANDLE_VALUE;
};

// Where a stream's position goes for a seek of `offset` from `origin` (0 the start, 1 the
// position, 2 the size); -1 for a place before the start or an unknown origin.
std::int64_t SeekTarget(std::uint64_t position, std::uint64_t size, std::int64_t offset, int origin);

}  // namespace ZVVolScan
