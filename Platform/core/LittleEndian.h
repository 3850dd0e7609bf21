#pragma once
// Little-endian integers in byte buffers, for the formats whose bytes are fixed: stored
// descriptors, log records, failure actions, wire messages, registry values, volume and
// file-system structures, shell links. Values are assembled byte by byte,
// never cast in place, so alignment and the host's byte order play no part.
//
// The readers do not check room: the caller has checked that the bytes it names are there.
#include <cstddef>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win {

inline WORD ReadLe16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

inline DWORD ReadLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

inline ULONGLONG ReadLe64(const BYTE* p) {
  return static_cast<ULONGLONG>(ReadLe32(p)) | (static_cast<ULONGLONG>(ReadLe32(p + 4)) << 32);
}

inline void AppendLe16(std::vector<BYTE>& out, WORD v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}

inline void AppendLe32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

inline void AppendLe64(std::vector<BYTE>& out, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Overwrite bytes already in `out` (a header laid out before its fields are known).
inline void WriteLe16(std::vector<BYTE>& out, std::size_t at, WORD v) {
  out[at] = static_cast<BYTE>(v);
  out[at + 1] = static_cast<BYTE>(v >> 8);
}

inline void WriteLe32(std::vector<BYTE>& out, std::size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<BYTE>(v >> (8 * i));
}

inline void WriteLe64(std::vector<BYTE>& out, std::size_t at, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// The same into a buffer the caller has checked holds the bytes.
inline void WriteLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}

inline void WriteLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

inline void WriteLe64(BYTE* p, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

}  // namespace win
