#pragma once
// zvvolscan's listing lines, formatted by hand into one large buffer that goes to a descriptor
// in one write each time it fills: no stdio, no locale, and a day's date text made once and
// kept, so a line costs a few copies and divisions. The text of every line is exactly what the
// listing has always printed (see Volscan.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/Time.h"

namespace zvvolscan {

class ListingWriter {
 public:
  // Lines go to `fd` (not closed here) whenever `capacity` bytes are waiting, and on Flush.
  explicit ListingWriter(int fd, std::size_t capacity = std::size_t{1} << 20);

  // One line: "<folder><name>\t<size>\t<attributes>\t<created>\t<accessed>\t<written>", then
  // "\t<type>" when `type` is given, then a newline. Times are "YYYY-MM-DD hh:mm:ss" in UTC, or
  // "-" for a value that is no time (its top bit set).
  void AddLine(std::string_view folder, std::string_view name, std::uint64_t size, std::uint32_t attributes,
               const win::FILETIME& created, const win::FILETIME& accessed, const win::FILETIME& written,
               const std::string* type = nullptr);

  // Writes what is waiting. False once any write has failed (the listing is incomplete then);
  // Error() is its errno.
  bool Flush();
  int Error() const { return error_; }

 private:
  void Need(std::size_t bytes);
  void PutTime(const win::FILETIME& time);

  // A day's "YYYY-MM-DD " by its number since 1601-01-01; slots are reused by day number.
  struct Day {
    std::uint64_t number = ~std::uint64_t{0};
    std::uint8_t length = 0;
    char text[15] = {};
  };

  int fd_;
  int error_ = 0;
  std::unique_ptr<char[]> buffer_;  // left unfilled: only what is written to it is touched
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::vector<Day> days_;
};

}  // namespace zvvolscan
