#pragma once
// The scanner's view of an NTFS master file table: what each record in use says of its names,
// times, attributes and unnamed data size, gathered chunk by chunk, and the items that make of
// it. Records are checked (update sequence, header, every attribute's bounds) by the storage
// area's record readers; a record that fails a check ends the scan with that check's message.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/core/LargeTables.h"
#include "Platform/files/Files.h"
#include "Platform/storage/FileSystemReader.h"

namespace mftscan {

// A name's text lives in its table's pool of names (MftTable::NameOf); the names of one file
// are a chain through the table's list of names, in the order they were read.
inline constexpr std::uint32_t kNoName = UINT32_MAX;
struct MftName {
  std::uint64_t parent = 0;          // record number
  std::uint32_t textAt = 0;          // where its text starts in the table's pool
  std::uint32_t next = kNoName;      // the file's next name
  std::uint16_t parentSequence = 0;  // 0: not checked (old volumes keep none)
  std::uint8_t length = 0;           // in UTF-16 units (at most 255, as the record has room for)
  std::uint8_t nameSpace = 0;        // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
};

// One file or folder: its base record and what its extension records add.
struct MftFile {
  std::uint64_t index = 0;  // its record number
  bool folder = false;
  bool haveStandardInformation = false;  // only a base record in use has it
  bool haveData = false;
  std::uint16_t sequence = 0;
  std::uint32_t attributes = 0;
  std::uint64_t creationTime = 0, accessTime = 0, writeTime = 0;
  std::uint64_t dataSize = 0;
  std::uint32_t firstName = kNoName, lastName = kNoName;
};

class MftTable {
 public:
  // Adds every record in use of `size` bytes of the MFT that start at record `firstIndex`;
  // `inUse` is the MFT's bitmap (records past its end count as free). `size` is a multiple of
  // `recordSize`, which is a multiple of 512.
  win::storage::FsError AddChunk(const std::uint8_t* bytes, std::size_t size, std::uint32_t recordSize,
                                 std::uint64_t firstIndex, const std::vector<std::uint8_t>& inUse);
  // Room for `records` files up front (the MFT's bitmap tells how many are in use), so the
  // table never grows and copies itself while it fills.
  void Reserve(std::uint64_t records);
  // One record, its update sequence undone here.
  win::storage::FsError AddRecord(std::vector<std::uint8_t>& record, std::uint64_t index);

  // Every Win32 or POSIX name of a file or folder outside the metafiles, with its folder
  // relative to the root ("" at the root, '\' between folders). Names whose folder does not lead
  // to the root (a lost or reused parent, a loop) are left out. `visit` returns false to stop.
  // Extension records join their base first.
  // `folder` stays valid until `visit` returns.
  struct Item {
    win::WIN32_FIND_DATAW data;
    std::u16string_view folder;
  };
  void ForEachItem(const std::function<bool(const Item&)>& visit);

 private:
  // What an extension record adds, kept until every base has been read: the base may come later.
  struct Extension {
    std::uint64_t base = 0;
    std::uint16_t baseSequence = 0;
    MftFile part;
  };
  // The file of record `index`, or null. Files are kept in record order (the MFT is read in
  // that order), so a lookup is a binary search and filling the table is appending to it.
  const MftFile* Find(std::uint64_t index) const;
  MftFile* Find(std::uint64_t index) { return const_cast<MftFile*>(std::as_const(*this).Find(index)); }
  // The file of record `index`, added (in its place) when it is not there yet.
  MftFile& FileOf(std::uint64_t index);
  std::u16string_view NameOf(const MftName& name) const { return {namePool_.data() + name.textAt, name.length}; }
  void AddName(MftFile& file, MftName name);
  // Adds each extension to its base when that base was read and still has the sequence the
  // extension names; the rest (a freed, reused or missing base) are dropped.
  void MergeExtensions();

  bool ParentMatches(const MftName& name) const;
  const std::u16string* FolderPath(std::uint64_t folder, std::unordered_map<std::uint64_t, std::u16string>& known,
                                   std::unordered_map<std::uint64_t, bool>& failed) const;

  // The tables of a volume of many files take tens of MiB, filled once: they are kept on huge
  // pages where the host has them (Platform/core/LargeTables.h).
  win::TableVector<MftFile> files_;  // by record number, ascending
  std::vector<Extension> extensions_;
  // Every name's text, one after another, and every name; a file's names are found through its
  // first and last (a chain), so no file holds storage of its own.
  win::TableU16String namePool_;
  win::TableVector<MftName> names_;
};

// Reads the MFT of the NTFS volume in `source` in chunks of `chunkBytes` (rounded to whole
// records), skipping the records its bitmap marks free. `keepGoing` is asked before each chunk.
// On success `aborted` says whether `keepGoing` stopped it.
win::storage::FsError ReadMft(const win::storage::ByteSource& source, std::size_t chunkBytes,
                              const std::function<bool()>& keepGoing, MftTable& table, bool& aborted);

}  // namespace mftscan
