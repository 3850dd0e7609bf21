// zvvolscan: listing lines formatted by hand into one buffer, a write per buffer.
#include "tools/volscan/ListingWriter.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zvvolscan {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kSecondsPerDay = 86'400;
constexpr std::uint64_t kNotATime = 0x8000'0000'0000'0000ULL;
// Slots of the day table: files of one volume mostly share few days, so a miss is rare.
constexpr std::size_t kDaySlots = 4096;
// The longest time text: a five-digit year ("30828-09-14 02:48:05").
constexpr std::size_t kTimeRoom = 20;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* PutPair(char* out, unsigned value) {
  std::memcpy(out, kDigitPairs + 2 * value, 2);
  return out + 2;
}

// "YYYY-MM-DD " of day `number` since 1601-01-01 (a year past 9999 takes five digits, as
// "%04u" gives it); the date itself comes from the machine's own conversion.
std::size_t DayText(std::uint64_t number, char* out) {
  win::SYSTEMTIME st{};
  win::FileTimeToSystemTime(win::UInt64ToFileTime(number * kSecondsPerDay * kTicksPerSecond), st);
  char* at = out;
  unsigned const year = st.wYear;
  if (year >= 10000) *at++ = static_cast<char>('0' + year / 10000);
  at = PutPair(at, year / 100 % 100);
  at = PutPair(at, year % 100);
  *at++ = '-';
  at = PutPair(at, st.wMonth);
  *at++ = '-';
  at = PutPair(at, st.wDay);
  *at++ = ' ';
  return static_cast<std::size_t>(at - out);
}

}  // namespace

ListingWriter::ListingWriter(int fd, std::size_t capacity)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity), days_(kDaySlots) {}

void ListingWriter::Need(std::size_t bytes) {
  if (used_ + bytes <= capacity_) return;
  Flush();
  // A line longer than the whole buffer (a very deep path) gets a buffer of its own size.
  if (bytes > capacity_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(bytes);
    capacity_ = bytes;
  }
}

bool ListingWriter::Flush() {
  std::size_t done = 0;
  while (error_ == 0 && done < used_) {
    ssize_t const wrote = ::write(fd_, buffer_.get() + done, used_ - done);
    if (wrote < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    done += static_cast<std::size_t>(wrote);
  }
  used_ = 0;
  return error_ == 0;
}

void ListingWriter::PutTime(const win::FILETIME& time) {
  char* at = buffer_.get() + used_;
  std::uint64_t const ticks = win::FileTimeToUInt64(time);
  if (ticks >= kNotATime) {
    *at = '-';
    ++used_;
    return;
  }
  std::uint64_t const seconds = ticks / kTicksPerSecond;
  std::uint64_t const number = seconds / kSecondsPerDay;
  auto const ofDay = static_cast<unsigned>(seconds % kSecondsPerDay);
  Day& day = days_[number % kDaySlots];
  if (day.number != number) {
    day.length = static_cast<std::uint8_t>(DayText(number, day.text));
    day.number = number;
  }
  std::memcpy(at, day.text, day.length);
  at += day.length;
  at = PutPair(at, ofDay / 3600);
  *at++ = ':';
  at = PutPair(at, ofDay / 60 % 60);
  *at++ = ':';
  at = PutPair(at, ofDay % 60);
  used_ = static_cast<std::size_t>(at - buffer_.get());
}

void ListingWriter::AddLine(std::string_view folder, std::string_view name, std::uint64_t size,
                            std::uint32_t attributes, const win::FILETIME& created, const win::FILETIME& accessed,
                            const win::FILETIME& written, const std::string* type) {
  // Path, size (at most 20 digits), attributes, three times, the type and the tabs between.
  Need(folder.size() + name.size() + 1 + 20 + 1 + 8 + 3 * (1 + kTimeRoom) + (type ? 1 + type->size() : 0) + 1);
  char* at = buffer_.get() + used_;
  std::memcpy(at, folder.data(), folder.size());
  at += folder.size();
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  *at++ = '\t';
  at = std::to_chars(at, at + 20, size).ptr;
  *at++ = '\t';
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = kHex[(attributes >> shift) & 0xF];
  for (const win::FILETIME* time : {&created, &accessed, &written}) {
    *at++ = '\t';
    used_ = static_cast<std::size_t>(at - buffer_.get());
    PutTime(*time);
    at = buffer_.get() + used_;
  }
  if (type) {
    *at++ = '\t';
    std::memcpy(at, type->data(), type->size());
    at += type->size();
  }
  *at++ = '\n';
  used_ = static_cast<std::size_t>(at - buffer_.get());
}

}  // namespace zvvolscan
