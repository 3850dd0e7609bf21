// A stand-in for the statistics client that records every call (one line each) to the file
// named by ZVPSAPI_STUB_RECORD and answers with fixed values, so tests see exactly what the
// package passes and what it makes of the answers. Built a second time without two entry points
// (ZVPSAPI_STUB_PARTIAL), as an older or damaged library would be.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The record and time types are the library's own: a call through a pointer of another type
// is undefined, and clang's function sanitizer checks it.
#include "Outside/ZVPSAPI/ZVPSAPIDecl.h"

namespace {

using Record = ZVPS_PROGRAM_STATISTICS;
using FileTime = win::FILETIME;

// 2026-12-14 00:00:00 UTC
constexpr std::uint64_t kLastUsed = 134416800000000000ULL;
const char* const kUnused[] = {"M32:Old Editor", "U64:Никогда"};

void Note(const std::string& line) {
  const char* file = std::getenv("ZVPSAPI_STUB_RECORD");
  if (!file) return;
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string Narrow(const char16_t* text) {
  std::string out;
  for (std::size_t i = 0; text && text[i] && i < 1000; ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

std::u16string Wide(const char* utf8) {
  // The one non-ASCII entry is Cyrillic: two-byte sequences only.
  std::u16string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
    if (*p < 0x80) {
      out += static_cast<char16_t>(*p++);
    } else {
      out += static_cast<char16_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
    }
  }
  return out;
}

std::size_t g_position = 0;

}  // namespace

extern "C" {

std::uint32_t ZVPSCreateProgramStatisticsManager(std::uint32_t param, std::uint32_t* handle) {
  Note("Create " + std::to_string(param));
  *handle = 0x1234;
  return 0;
}
void ZVPSCloseProgramStatisticsManager(std::uint32_t handle) { Note("Close " + std::to_string(handle)); }
std::uint32_t ZVPSGetProgramStatistics(std::uint32_t handle, std::uint32_t kind, const char16_t* productId,
                                       std::uint64_t a, std::uint64_t b, Record* record) {
  Note("GetProgramStatistics " + std::to_string(handle) + " " + std::to_string(kind) + " " + Narrow(productId) + " " +
       std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(record->cbSize));
  if (Narrow(productId) == "M32:Unknown") return 2;
  record->StartCount = 3;
  record->LastUsed = {static_cast<std::uint32_t>(kLastUsed), static_cast<std::uint32_t>(kLastUsed >> 32)};
  record->Reserved = 0xFFFFFFFF;
  return 0;
}
std::uint32_t ZVPSGetProgramGUIStatistics(std::uint32_t, const char16_t*, void*) {
  Note("GetProgramGUIStatistics");
  return 0;
}
#ifndef ZVPSAPI_STUB_PARTIAL
std::uint32_t ZVPSGetUnusedPrograms(std::uint32_t p1, std::uint32_t p2, std::uint32_t* e) {
  Note("GetUnusedPrograms " + std::to_string(p1) + " " + std::to_string(p2));
  *e = 0x5678;
  g_position = 0;
  return 0;
}
#endif
void ZVPSProgramEnumeratorReset(std::uint32_t e) {
  Note("Reset " + std::to_string(e));
  g_position = 0;
}
std::uint32_t ZVPSProgramEnumeratorMoveNext(std::uint32_t e) {
  Note("MoveNext " + std::to_string(e));
  if (g_position >= 2) return 259;
  ++g_position;
  return 0;
}
void ZVPSProgramEnumeratorClose(std::uint32_t e) { Note("EnumeratorClose " + std::to_string(e)); }
std::uint32_t ZVPSProgramEnumeratorGetCurrent(std::uint32_t e, char16_t* buffer, std::uint32_t* size) {
  Note("GetCurrent " + std::to_string(e) + " " + std::to_string(*size));
  const std::u16string text = Wide(kUnused[g_position - 1]);
  for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
  buffer[text.size()] = 0;
  *size = static_cast<std::uint32_t>(text.size());
  return 0;
}
#ifndef ZVPSAPI_STUB_PARTIAL
std::uint32_t ZVPSGetPrefetchDate(FileTime* date) {
  // 2026-01-02 00:00:00 UTC
  constexpr std::uint64_t kPrefetch = 134117856000000000ULL;
  Note("GetPrefetchDate");
  *date = {static_cast<std::uint32_t>(kPrefetch), static_cast<std::uint32_t>(kPrefetch >> 32)};
  return 0;
}
#endif

}  // extern "C"
