#pragma once
// The one reader of Windows image files: the MS-DOS header, the "PE\0\0" file header, the
// optional header (32- or 64-bit), the section table and the resource directory. Every length,
// offset and count is checked against what the source holds before it is used, every loop is
// bounded by a count that was checked, and each failed check has its own message; nothing is
// cast in place. Bytes come through a PeSource, so the same reader serves files and bytes in
// memory (the fuzz target `modules_peimage_fuzz` drives it over the latter).
//
// The machine's module files that are images carry headers and resources only (the build makes
// them with the MinGW binutils); the module table asks this reader for their bitness, and the
// version calls (VersionInfo.h) for their version resource.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::modules {

class PeSource {
 public:
  virtual ~PeSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads exactly `count` bytes at `offset`; false when they are not all there.
  virtual bool Read(std::uint64_t offset, std::size_t count, BYTE* out) const = 0;
};

// Bytes in memory, which must outlive the source.
class PeBytes final : public PeSource {
 public:
  PeBytes(const BYTE* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, std::size_t count, BYTE* out) const override;

 private:
  const BYTE* data_;
  std::size_t size_;
};

// A file for reading (a Windows path through the drive table, or a host path): a regular file,
// links not followed at the last part. Null with a Windows error (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED) otherwise.
std::unique_ptr<PeSource> OpenPeFile(std::string_view fileName, DWORD* error);

// What the optional header's magic says.
enum class PeKind { Other, Image32, Image64 };

constexpr WORD IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr WORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr WORD IMAGE_FILE_DLL = 0x2000;
constexpr WORD IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
constexpr WORD IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr WORD RT_VERSION = 16;

struct PeSection {
  std::string name;  // up to 8 bytes, as stored (no string-table names)
  DWORD virtualSize = 0;
  DWORD virtualAddress = 0;
  DWORD rawSize = 0;
  DWORD rawOffset = 0;
  DWORD characteristics = 0;
};

struct PeHeaders {
  WORD machine = 0;
  WORD characteristics = 0;
  WORD magic = 0;
  PeKind kind = PeKind::Other;
  WORD subsystem = 0;
  DWORD sizeOfImage = 0;
  std::vector<PeSection> sections;
  DWORD resourceRva = 0;  // the resource directory (data directory 2); 0 when none
  DWORD resourceSize = 0;
};

// ERROR_SUCCESS, or the Windows error with a message naming the check that failed.
struct PeResult {
  DWORD error = 0;
  std::string message;
  explicit operator bool() const { return error == 0; }
};

// Reads and checks the headers and the section table. ERROR_BAD_EXE_FORMAT for a file that is
// no image at all or whose headers do not hold together, ERROR_READ_FAULT when the source
// cannot be read.
PeResult ReadPeHeaders(const PeSource& source, PeHeaders& out);

// The file offset of `size` bytes at `rva`, when one section's file data holds all of them.
bool PeRvaToOffset(const PeHeaders& headers, DWORD rva, DWORD size, std::uint64_t& offset);

// The data of the resource `type` / `name` (name 0: the first of that type), in its first
// language. ERROR_RESOURCE_DATA_NOT_FOUND (1812) when the image has no resources,
// ERROR_RESOURCE_TYPE_NOT_FOUND (1813) or ERROR_RESOURCE_NAME_NOT_FOUND (1814) when that type or
// name is missing, ERROR_BAD_EXE_FORMAT for a directory that does not hold together.
PeResult FindPeResource(const PeSource& source, const PeHeaders& headers, WORD type, WORD name,
                        std::vector<BYTE>& data);

// The largest resource the reader hands out; larger ones are refused as damaged.
constexpr std::size_t kMaxPeResource = 1 << 20;

}  // namespace win::modules
