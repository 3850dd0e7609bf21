// Shared logic: the image file reader (headers, sections, resource directory).
#include "Platform/modules/PeImage.h"

#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"

namespace win::modules {

namespace {

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kFileHeaderSize = 20;  // after the 4-byte signature
constexpr std::size_t kSectionHeaderSize = 40;
// The Windows loader takes at most 96 sections.
constexpr std::size_t kMaxSections = 96;
constexpr std::size_t kResourceDirectorySize = 16;
constexpr std::size_t kResourceEntrySize = 8;
constexpr std::size_t kResourceDataEntrySize = 16;
constexpr DWORD kHighBit = 0x80000000u;

PeResult Bad(std::string message) { return {ERROR_BAD_EXE_FORMAT, std::move(message)}; }

PeResult Unread(const char* what) { return {ERROR_READ_FAULT, std::string("The ") + what + " could not be read."}; }

// The data directory `index` at `at` in an optional header of `size` bytes, when the header
// holds it and its count says it is there.
bool DataDirectory(const std::vector<BYTE>& optional, std::size_t directoriesAt, DWORD count, DWORD index,
                   DWORD& rva, DWORD& size) {
  std::size_t const at = directoriesAt + std::size_t(index) * 8;
  if (index >= count || at + 8 > optional.size()) return false;
  rva = ReadLe32(optional.data() + at);
  size = ReadLe32(optional.data() + at + 4);
  return true;
}

// The resource directory, read as offsets from its start: every read checks its room first.
class ResourceReader {
 public:
  ResourceReader(const PeSource& source, std::uint64_t base, DWORD size) : source_(source), base_(base), size_(size) {}

  bool Fits(std::uint64_t offset, std::uint64_t count) const { return offset <= size_ && count <= size_ - offset; }

  bool Read(std::uint64_t offset, std::size_t count, BYTE* out) const {
    return Fits(offset, count) && source_.Read(base_ + offset, count, out);
  }

  // Finds the entry `id` of the directory at `offset` (id 0 at the name level: the first
  // entry with a numeric id, after any named ones). Returns the entry's target word.
  PeResult Find(DWORD offset, WORD id, bool anyId, DWORD& target, DWORD notFound) const {
    BYTE header[kResourceDirectorySize];
    if (!Read(offset, sizeof header, header)) return Bad("A resource directory lies beyond the resource section.");
    std::size_t const named = ReadLe16(header + 12);
    std::size_t const ids = ReadLe16(header + 14);
    std::uint64_t const entries = std::uint64_t(offset) + kResourceDirectorySize;
    if (!Fits(entries, (named + ids) * kResourceEntrySize))
      return Bad("A resource directory's entries run beyond the resource section.");
    for (std::size_t i = 0; i < named + ids; ++i) {
      BYTE entry[kResourceEntrySize];
      if (!Read(entries + i * kResourceEntrySize, sizeof entry, entry)) return Unread("resource directory");
      DWORD const name = ReadLe32(entry);
      if (name & kHighBit) continue;  // a named entry: the machine's callers ask by number
      if (anyId || name == id) {
        target = ReadLe32(entry + 4);
        return {};
      }
    }
    return {notFound, notFound == ERROR_RESOURCE_TYPE_NOT_FOUND ? "The image has no resource of that type."
                                                                : "The image has no resource of that name."};
  }

 private:
  const PeSource& source_;
  std::uint64_t base_;
  DWORD size_;
};

}  // namespace

bool PeBytes::Read(std::uint64_t offset, std::size_t count, BYTE* out) const {
  if (offset > size_ || count > size_ - offset) return false;
  if (count) std::memcpy(out, data_ + offset, count);
  return true;
}

PeResult ReadPeHeaders(const PeSource& source, PeHeaders& out) {
  out = PeHeaders{};
  std::uint64_t const fileSize = source.Size();
  BYTE dos[kDosHeaderSize];
  if (fileSize < kDosHeaderSize) return Bad("The file is shorter than an MS-DOS header.");
  if (!source.Read(0, sizeof dos, dos)) return Unread("MS-DOS header");
  if (ReadLe16(dos) != 0x5A4D) return Bad("The file does not start with \"MZ\".");
  DWORD const peAt = ReadLe32(dos + 60);
  if (peAt < 4 || std::uint64_t(peAt) + 4 + kFileHeaderSize > fileSize)
    return Bad("The new header's offset lies outside the file.");
  BYTE file[4 + kFileHeaderSize];
  if (!source.Read(peAt, sizeof file, file)) return Unread("file header");
  if (ReadLe32(file) != 0x00004550) return Bad("The new header is not \"PE\\0\\0\".");
  out.machine = ReadLe16(file + 4);
  std::size_t const sectionCount = ReadLe16(file + 6);
  std::size_t const optionalSize = ReadLe16(file + 20);
  out.characteristics = ReadLe16(file + 22);
  if (sectionCount > kMaxSections) return Bad("The image has more than 96 sections.");
  std::uint64_t const optionalAt = std::uint64_t(peAt) + sizeof file;
  if (optionalSize < 2) return Bad("The optional header is too short for its magic.");
  if (optionalAt + optionalSize > fileSize) return Bad("The optional header runs beyond the end of the file.");
  std::vector<BYTE> optional(optionalSize);
  if (!source.Read(optionalAt, optional.size(), optional.data())) return Unread("optional header");
  out.magic = ReadLe16(optional.data());
  // The fields the reader uses, by the header's kind: where the data directories start, and
  // where their count is.
  std::size_t directoriesAt = 0;
  std::size_t countAt = 0;
  if (out.magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    out.kind = PeKind::Image32;
    directoriesAt = 96;
    countAt = 92;
  } else if (out.magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    out.kind = PeKind::Image64;
    directoriesAt = 112;
    countAt = 108;
  } else {
    return Bad("The optional header's magic is neither 0x10B nor 0x20B.");
  }
  if (optionalSize < directoriesAt) return Bad("The optional header is shorter than its kind's fields.");
  out.sizeOfImage = ReadLe32(optional.data() + 56);
  out.subsystem = ReadLe16(optional.data() + 68);
  DWORD const directoryCount = ReadLe32(optional.data() + countAt);
  if (std::uint64_t(directoryCount) * 8 > optionalSize - directoriesAt)
    return Bad("The data directories run beyond the optional header.");

  std::uint64_t const sectionsAt = optionalAt + optionalSize;
  if (sectionsAt + sectionCount * kSectionHeaderSize > fileSize)
    return Bad("The section table runs beyond the end of the file.");
  for (std::size_t i = 0; i < sectionCount; ++i) {
    BYTE s[kSectionHeaderSize];
    if (!source.Read(sectionsAt + i * kSectionHeaderSize, sizeof s, s)) return Unread("section table");
    PeSection section;
    std::size_t nameLength = 0;
    while (nameLength < 8 && s[nameLength] != 0) ++nameLength;
    section.name.assign(reinterpret_cast<const char*>(s), nameLength);
    section.virtualSize = ReadLe32(s + 8);
    section.virtualAddress = ReadLe32(s + 12);
    section.rawSize = ReadLe32(s + 16);
    section.rawOffset = ReadLe32(s + 20);
    section.characteristics = ReadLe32(s + 36);
    if (section.rawSize != 0 && std::uint64_t(section.rawOffset) + section.rawSize > fileSize)
      return Bad("The section \"" + section.name + "\" runs beyond the end of the file.");
    out.sections.push_back(std::move(section));
  }
  DWORD rva = 0, size = 0;
  if (DataDirectory(optional, directoriesAt, directoryCount, 2, rva, size) && rva != 0 && size != 0) {
    std::uint64_t offset = 0;
    if (!PeRvaToOffset(out, rva, size, offset)) return Bad("The resource directory lies outside every section's data.");
    out.resourceRva = rva;
    out.resourceSize = size;
  }
  return {};
}

bool PeRvaToOffset(const PeHeaders& headers, DWORD rva, DWORD size, std::uint64_t& offset) {
  for (const PeSection& s : headers.sections) {
    if (rva < s.virtualAddress) continue;
    std::uint64_t const into = std::uint64_t(rva) - s.virtualAddress;
    if (into >= s.rawSize || size > s.rawSize - into) continue;
    offset = std::uint64_t(s.rawOffset) + into;
    return true;
  }
  return false;
}

PeResult FindPeResource(const PeSource& source, const PeHeaders& headers, WORD type, WORD name,
                        std::vector<BYTE>& data) {
  data.clear();
  if (headers.resourceRva == 0) return {ERROR_RESOURCE_DATA_NOT_FOUND, "The image has no resource section."};
  std::uint64_t base = 0;
  if (!PeRvaToOffset(headers, headers.resourceRva, headers.resourceSize, base))
    return Bad("The resource directory lies outside every section's data.");
  ResourceReader reader(source, base, headers.resourceSize);
  // Three levels: type, name, language; the first two lead to directories, the last to data.
  DWORD target = 0;
  if (PeResult r = reader.Find(0, type, false, target, ERROR_RESOURCE_TYPE_NOT_FOUND); !r) return r;
  if (!(target & kHighBit)) return Bad("A resource type leads to data instead of a directory.");
  if (PeResult r = reader.Find(target & ~kHighBit, name, name == 0, target, ERROR_RESOURCE_NAME_NOT_FOUND); !r)
    return r;
  if (!(target & kHighBit)) return Bad("A resource name leads to data instead of a directory.");
  if (PeResult r = reader.Find(target & ~kHighBit, 0, true, target, ERROR_RESOURCE_NAME_NOT_FOUND); !r) return r;
  if (target & kHighBit) return Bad("A resource language leads to a directory instead of data.");
  BYTE entry[kResourceDataEntrySize];
  if (!reader.Read(target, sizeof entry, entry)) return Bad("A resource's data entry lies beyond the resource section.");
  DWORD const dataRva = ReadLe32(entry);
  DWORD const dataSize = ReadLe32(entry + 4);
  if (dataSize > kMaxPeResource) return Bad("A resource is larger than 1 MiB.");
  std::uint64_t offset = 0;
  if (!PeRvaToOffset(headers, dataRva, dataSize, offset)) return Bad("A resource's data lies outside every section's data.");
  data.resize(dataSize);
  if (!source.Read(offset, data.size(), data.data())) {
    data.clear();
    return Unread("resource data");
  }
  return {};
}

}  // namespace win::modules
