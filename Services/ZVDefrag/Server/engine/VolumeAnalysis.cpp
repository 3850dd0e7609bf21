// The live engine's analysis: the file records and their extents, from the MFT on NTFS and
// from a directory walk elsewhere.
#include <algorithm>
#include <array>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Services/ZVDefrag/Server/engine/BackendLive.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"
#include "Services/ZVDefrag/Server/engine/WaitEvent.h"

namespace zvdefrag {

namespace {

constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
constexpr std::uint32_t kSparseOrCompressed = 0xA00;
// A walk goes no deeper than a path Windows can name; a directory tree that loops back (a
// damaged FAT) is also stopped by never entering a directory's clusters twice.
constexpr int kMaxWalkDepth = 1024;

constexpr std::array<const char*, 26> kUnmovableNames = {
    "pagefile.sys", "hiberfil.sys", "safeboot.fs", "safeboot.csv", "safeboot.rsv", "$ISR.BIN",  "bootwiz.sys",
    "bootsect.sys", "memory.dmp",   "BOOTWIZ",     "bootwiz.cfg",  "mouse.com",    "ossmain.exe", "parter.exe",
    "x.bin",        "$LogFile",     "$Extend",     "$Boot",        "$Bitmap",      "$Secure",   "$UpCase",
    "$Volume",      "$AttrDef",     "$BadClus",    "$MFTMirr",     "$MFT::$BITMAP"};
constexpr char kShadowStoreGuid[] = "{3808876b-c176-4e48-b7ae-04046e6cc752}";

std::string Join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "\\" + name; }

}  // namespace

bool CBackend_Live::IsUnmovable(const std::string& name, const std::string& path) const {
  for (const char* n : kUnmovableNames)
    if (win::NamesEqual(name, n)) return true;
  if (!m_VistaOrLater) return false;
  std::size_t at = name.find("{3808876");
  if (at == std::string::npos || name.size() - at < sizeof kShadowStoreGuid - 1) return false;
  return win::NamesEqual(std::string_view(name).substr(at, sizeof kShadowStoreGuid - 1), kShadowStoreGuid) &&
         AddTrailingBackslash(path).find("System Volume Information") != std::string::npos;
}

std::unique_ptr<SFileRecord> CBackend_Live::NewRecord(const std::string& name, const std::string& path,
                                                      std::uint32_t attributes) const {
  auto record = std::make_unique<SFileRecord>();
  record->Name = name;
  record->Path = path;
  record->Hash = PathHash(Join(path, name));
  record->Attributes = attributes;
  record->IsMft = win::NamesEqual(name, "$MFT");
  record->Unmovable = IsUnmovable(name, path) || (m_FileSystemType == 1 && (attributes & kFileAttributeDirectory));
  return record;
}

bool CBackend_Live::Analyse() {
  ClearModel();
  m_WalkedDirectories.clear();
  m_VistaOrLater = win::machine::GetWindowsVersion() != win::machine::WindowsVersion::XP;
  if (!LoadBitmapExtents()) return false;
  if (m_FileSystemType == 2) {
    CWaitEvent done(false);
    CNtfsRecordReader reader(static_cast<INtfsVolume&>(*this));
    reader.SetStartCallback([&] { OnReaderStart(reader); });
    reader.SetItemCallback([&](CNtfsItem& item) { OnReaderItem(reader, item); });
    reader.SetDoneCallback([&] { done.Set(); });
    // A reader that cannot start never reports its end: its start result is the answer.
    if (win::DWORD e = reader.Start()) {
      SetLastErrorValue(e);
      return false;
    }
    while (!done.Wait(100))
      if (IsAborted()) reader.Stop();
  } else {
    SetProgressPos(0);
    SetProgressRange(m_UsedBytes);
    WalkDirectory("", 0);
  }
  if (IsAborted()) {
    ClearModel();
    LoadBitmapExtents();
    SetLastErrorValue(win::ERROR_OPERATION_ABORTED);
    return false;
  }
  return true;
}

void CBackend_Live::OnReaderStart(CNtfsRecordReader& reader) {
  SetProgressPos(0);
  SetProgressRange(reader.RecordCount());
}

void CBackend_Live::OnReaderItem(CNtfsRecordReader& reader, CNtfsItem& item) {
  std::vector<CNtfsItem::SName> names;
  if (!item.GetNames(names)) return;
  bool root = item.RecordNumber() == ntfs::kRootRecord;
  auto parentPath = [&](int instance) {
    std::string path;
    if (auto parent = reader.GetItem(item.GetParentRef(instance))) parent->GetPath(path, 0);
    return path;
  };
  for (const ntfs::SAttribute& a : item.Attributes()) {
    if (a.Runs.empty()) continue;
    bool main = (a.Type == ntfs::kAttrData && a.Name.empty()) || (a.Type == ntfs::kAttrIndexAllocation && a.Name == "$I30");
    std::string suffix = main ? std::string() : ":" + a.Name + ":" + ntfs::AttributeTypeName(a.Type);
    std::uint32_t attributes = main ? (item.IsDirectory() ? kFileAttributeDirectory : 0) | item.FileAttributes() : 0;
    SFileRecord probe;
    probe.Runs = a.Runs;
    probe.CoalesceRuns();
    SFileRecord* record = AddNtfsFile(names[0].Name + suffix, root ? std::string() : parentPath(-1), probe.Runs, attributes);
    if (!record) continue;
    for (std::size_t k = 1; k < names.size(); ++k) record->AddName(names[k].Name + suffix, parentPath(names[k].Instance));
  }
  SetProgressPos(reader.Position());
}

SFileRecord* CBackend_Live::AddNtfsFile(const std::string& name, const std::string& path, const std::vector<SRun>& runs,
                                        std::uint32_t attributes) {
  auto record = NewRecord(name, path, attributes);
  std::uint64_t previous = 0, bytesPerCluster = m_BytesPerCluster;
  for (const SRun& r : runs) {
    if (r.Lcn >= 0 && r.NextVcn > previous) {
      std::uint64_t length = r.NextVcn - previous;
      record->ClusterCount += length;
      m_ClusterExtents.Insert(static_cast<std::uint64_t>(r.Lcn), length, record.get());
      m_ModifiedExtents.Insert(static_cast<std::uint64_t>(r.Lcn), length, nullptr);
      record->Size += length * bytesPerCluster;
    }
    previous = r.NextVcn;
  }
  record->Runs = runs;
  record->Fragmented = record->FragmentCount() > 1;
  return AddFileRecord(std::move(record));
}

void CBackend_Live::WalkDirectory(const std::string& directory, int depth) {
  if (IsAborted()) return;
  win::WIN32_FIND_DATA data;
  win::HANDLE find = FindFirstVolumeFile(directory, data);
  if (find == win::INVALID_HANDLE_VALUE) return;
  std::size_t volumeChars = AddLongPathPrefix(GetVolumeName()).size();
  do {
    if (IsAborted()) break;
    if ((data.dwFileAttributes & kFileAttributeReparsePoint) || data.cFileName == "." || data.cFileName == "..") continue;
    if (data.dwFileAttributes & kFileAttributeDirectory) {
      SFileRecord* record = AddFoundFile(data.cFileName, directory);
      std::string sub = directory.empty() ? data.cFileName : AddTrailingBackslash(directory) + data.cFileName;
      std::int64_t first = record ? record->FirstCluster() : -1;
      bool seen = first >= 0 && !m_WalkedDirectories.insert(first).second;
      if (!seen && depth + 1 < kMaxWalkDepth && volumeChars + sub.size() + 2 <= kMaxPathChars) WalkDirectory(sub, depth + 1);
    } else {
      AddFoundFile(data.cFileName, directory);
      SetProgressPos(ProgressPos() + ((std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow));
    }
  } while (FindNextVolumeFile(find, data));
  FindVolumeFileClose(find);
}

SFileRecord* CBackend_Live::AddFoundFile(const std::string& name, const std::string& directory) {
  std::string relative = Join(directory, name);
  win::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!QueryFileAttributes(relative, data)) return nullptr;
  auto record = NewRecord(name, directory, data.dwFileAttributes);
  bool isDirectory = (data.dwFileAttributes & kFileAttributeDirectory) != 0;
  win::HANDLE file = OpenVolumeFile(relative, isDirectory);
  ReadRetrievalPointers(*record, file, true);
  if (file != win::INVALID_HANDLE_VALUE) CloseVolumeFile(file);
  std::uint64_t size = 0;
  if (data.dwFileAttributes & kSparseOrCompressed) {
    if (!QueryCompressedFileSize(relative, size)) size = 0;
  } else {
    size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  record->Size = size;
  return AddFileRecord(std::move(record));
}

}  // namespace zvdefrag
