// Reading the files of an NTFS drive (an open-file API and a stream over it) and saving files
// and folders of its trees elsewhere, which is how deleted files are brought back.
#include <algorithm>

#include "Components/ZVVolumeScanner/Helpers.h"
#include "Components/ZVVolumeScanner/Ntfs.h"
#include "Components/ZVVolumeScanner/SaveTarget.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Time.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"
#include "Platform/ui/MessageBox.h"

namespace ZVVolScan {

using namespace win::storage;

namespace {

constexpr std::uint32_t kFileCompressed = 0x800, kFileEncrypted = 0x4000;
constexpr std::uint64_t kBlock = 65536;

}  // namespace

// ---------------------------------------------------------------- reading

bool TNTFSdrive::resetByMFTfileRef(std::uint64_t reference, std::uint64_t size, TNTFSfileInfo& info) {
  dbg().DebugOut("Resetting MFT file record: " + std::to_string(reference & kMftRecordNumberMask) +
                 "... (TNTFSdrive.resetByMFTfileRef)");
  info = {reference, 0, size};
  return true;
}

bool TNTFSdrive::blockread(TNTFSfileInfo& info, std::uint64_t count, void* buffer, std::uint64_t& read) {
  read = 0;
  if (info.position >= info.size) return info.position == info.size;
  std::uint64_t const want = std::min(count, info.size - info.position);
  std::uint64_t const number = info.mftReference & kMftRecordNumberMask;
  TFileRecord record;
  TNtfsAttribute data;
  if (!ReadFileRecord(number, record)) return false;
  if (!GatherAttribute(record, number, kAttrData, "", data))
    return Fail("file record " + std::to_string(number) + " has no data", "blockread");
  // Compressed and encrypted values are not the file's bytes.
  if (data.flags & (kAttrFlagCompressed | kAttrFlagEncrypted))
    return Fail("file record " + std::to_string(number) + " holds compressed or encrypted data", "blockread");
  bool const shortData = want > AttributeValueSize(data) || info.position > AttributeValueSize(data) - want;
  read = BlockReadAttribute(data, buffer, want, info.position);
  info.position += read;
  if (read == want) return true;
  if (shortData) return Fail("file record " + std::to_string(number) + " holds less data than its size", "blockread");
  return false;  // LastError says which read failed
}

bool TNTFSdrive::seek(TNTFSfileInfo& info, std::uint64_t position) {
  if (position >= info.size) return false;
  info.position = position;
  return true;
}

TNTFSStream::TNTFSStream(TNTFSdrive* drive, std::uint64_t reference, std::uint64_t size) : drive_(drive), size_(size) {
  drive_->resetByMFTfileRef(reference, size, info_);
}

std::uint64_t TNTFSStream::Read(void* buffer, std::uint64_t count) {
  if (count == 0 || position_ >= size_) return 0;
  // The file state follows the stream's position: a read starts wherever the last seek put it.
  info_.position = position_;
  std::uint64_t read = 0;
  if (!drive_->blockread(info_, count, buffer, read)) failed_ = true;
  position_ += read;
  return read;
}

std::int64_t TNTFSStream::Seek(std::int64_t offset, int origin) {
  std::int64_t const target = SeekTarget(position_, size_, offset, origin);
  if (target < 0) return -1;
  position_ = static_cast<std::uint64_t>(target);
  if (position_ < size_) drive_->seek(info_, position_);
  return target;
}

// ---------------------------------------------------------------- saving

bool TNTFSdrive::SaveTo(TNTFSFile& file, const std::string& folder) {
  std::string const target = JoinPath(folder, SafeComponent(file.name));
  std::uint64_t const number = file.mftReference & kMftRecordNumberMask;
  bool packed = file.attributes & (kFileCompressed | kFileEncrypted);
  TFileRecord record;
  TNtfsAttribute data;
  if (!packed && ReadFileRecord(number, record) && GatherAttribute(record, number, kAttrData, "", data))
    packed = data.flags & (kAttrFlagCompressed | kAttrFlagEncrypted);
  if (packed) {
    // Its stored bytes are not its content: saving them would pass for the file and be wrong.
    dbg().DebugOut("WARNING! Compression and encryption not supported! file " + file.name + ", MFT " +
                   std::to_string(number) + " (TNTFSfile.SaveTo)");
    lastError_ = file.name + " is compressed or encrypted and is not saved";
    SaveWarning(lastError_ + ".");
    return false;
  }
  dbg().DebugOut("Saving NTFS file " + file.name + " (MFT: " + std::to_string(number) + ") to " + target +
                 "... (TNTFSfile.SaveTo)");
  TNTFSfileInfo info;
  std::uint64_t const size = static_cast<std::uint64_t>(file.size);
  resetByMFTfileRef(file.mftReference, size, info);
  if (onStart) onStart(&file, &file, target);
  TSaveFile out(target);
  if (!out.Open()) {
    lastError_ = "the file " + target + " cannot be written";
    SaveWarning("The file " + target + " cannot be written.");
    return false;
  }
  win::HANDLE const h = out.Handle();
  std::vector<std::uint8_t> block(kBlock);
  bool readOk = true, writeOk = true, cancel = false;
  std::uint64_t done = 0;
  while (done < size && !cancel) {
    std::uint64_t got = 0;
    readOk = blockread(info, block.size(), block.data(), got);
    if (!readOk) {
      SaveWarning("Could not read source file! (device: " + (device ? device->name : std::string()) +
                  ", MFT file ref: " + std::to_string(number) + ", size: " + std::to_string(size) + "): " + lastError_);
      break;
    }
    done += got;
    if (onProgress) onProgress(&file, &file, target, static_cast<int>((done * 100 + size / 2) / size), cancel);
    win::DWORD written = 0;
    if (!(win::WriteFile(h, block.data(), static_cast<win::DWORD>(got), &written) && written == got)) {
      writeOk = false;
      lastError_ = "the file " + target + " cannot be written";
      SaveWarning("The file " + target + " cannot be written.");
      break;
    }
    if (got == 0) break;
  }
  bool const whole = readOk && writeOk && !cancel && done == size;
  if (whole && file.writeTimeUtc) {
    // The record keeps UTC: the saved file gets that time as it is.
    win::FILETIME const t = win::UInt64ToFileTime(file.writeTimeUtc);
    win::SetFileTime(h, nullptr, nullptr, &t);
  }
  if (!whole) {
    // What was saved is not the file: no part of it is left to pass for it.
    if (cancel) lastError_ = "saving " + file.name + " was cancelled";
    return false;
  }
  if (!out.Commit()) {
    lastError_ = "the file " + target + " cannot be written";
    SaveWarning("The file " + target + " cannot be written.");
    return false;
  }
  win::SetFileAttributes(target, file.attributes & (win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN |
                                                    win::FILE_ATTRIBUTE_SYSTEM | win::FILE_ATTRIBUTE_ARCHIVE));
  if (onEnd) onEnd(&file, &file, target);
  return true;
}

bool TNTFSFile::SaveTo(const std::string& target) { return static_cast<TNTFSdrive*>(drive)->SaveTo(*this, target); }

bool TNTFSdrive::SaveFile(TNTFSFile& file, const std::string& folder, bool& overwriteAll) {
  bool room = true;
  if (!MayWriteFile(JoinPath(folder, SafeComponent(file.name)), folder, file.name, static_cast<std::uint64_t>(file.size),
                    overwriteAll, room))
    return true;
  if (!room) {
    lastError_ = "there is not enough room for " + file.name + " on " + GetRootPath(folder);
    return false;
  }
  return SaveTo(file, folder);
}

bool TNTFSdrive::SaveDirectory(TNTFSDirectory& directory, const std::string& folder, bool recursive,
                               bool& overwriteFiles, bool& skipQuestions) {
  std::string const target = JoinPath(folder, SafeComponent(directory.name));
  dbg().DebugOut("Saving directory " + directory.name + " to " + folder + "... (TNTFSdrive.SaveDirectory)");
  bool cancelled = false;
  if (onProgress) onProgress(this, &directory, target, -1, cancelled);
  if (cancelled) return true;
  if (win::GetFileAttributes(target) == win::INVALID_FILE_ATTRIBUTES) {
    if (!win::CreateDirectory(target)) {
      lastError_ = "the folder " + target + " cannot be made";
      SaveWarning("The folder " + target + " cannot be made.");
      return false;
    }
  } else if (!skipQuestions) {
    int const answer = win::MessageBox(nullptr, "The folder " + directory.name + " exists already.\r\r" +
                                                    "Overwrite its files? (Cancel: overwrite in every folder)",
                                       "Saving", win::MB_ICONQUESTION | win::MB_YESNOCANCEL);
    if (answer == win::IDNO) {
      overwriteFiles = false;
      return true;
    }
    overwriteFiles = true;
    if (answer == win::IDCANCEL) skipQuestions = true;
  }
  bool const hadChildren = directory.children != nullptr;
  if (!hadChildren && !directory.AddChildren()) {
    SaveWarning("The folder " + directory.name + " cannot be read whole: " + LastError());
    directory.children.reset();
    return false;
  }
  bool ok = true;
  for (auto& c : *directory.children) {
    if (c.file) ok = SaveFile(static_cast<TNTFSFile&>(*c.file), target, overwriteFiles);
    else if (recursive) ok = SaveDirectory(static_cast<TNTFSDirectory&>(*c.directory), target, recursive, overwriteFiles,
                                           skipQuestions);
    if (!ok) break;
  }
  if (!hadChildren) directory.children.reset();
  return ok;
}

bool TNTFSdrive::SaveItem(TNTFSFile* file, TNTFSDirectory* directory, const std::string& folder) {
  bool overwriteAll = false, overwriteFiles = false, skipQuestions = false;
  if (file) return SaveFile(*file, folder, overwriteAll);
  if (directory) return SaveDirectory(*directory, folder, true, overwriteFiles, skipQuestions);
  return false;
}

}  // namespace ZVVolScan
