// zelvo-machine volume: the machine's volumes, and attaching and detaching disk images.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/Storage.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

// "E:", "e" or "E:\" to 'E'; 0 when it is not a drive letter.
char DriveLetter(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  if (s.size() > 1 && s.substr(1) != ":" && s.substr(1) != ":\\") return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
}

int List() {
  std::string name;
  win::HANDLE find = win::FindFirstVolume(name);
  if (find == win::INVALID_HANDLE_VALUE) return Failed("cannot list the volumes", win::GetLastError());
  std::printf("%-5s  %-16s  %-6s  %15s  %15s  %s\n", "DRIVE", "LABEL", "FS", "SIZE", "FREE", "VOLUME");
  do {
    std::vector<std::string> paths;
    win::DWORD needed = 0;
    std::string root = name;
    std::string drive = "-";
    if (win::GetVolumePathNamesForVolumeName(name, &paths, 32768, &needed) && !paths.empty()) {
      root = paths[0];
      drive = root.size() == 3 && root[1] == ':' ? root.substr(0, 2) : root;
    }
    std::string label, fsName;
    win::ULONGLONG free = 0, total = 0, totalFree = 0;
    if (!win::GetVolumeInformation(root, &label, nullptr, nullptr, nullptr, &fsName) ||
        !win::GetDiskFreeSpaceEx(root, &free, &total, &totalFree)) {
      // One volume that cannot be read does not hide the others.
      win::DWORD e = win::GetLastError();
      std::printf("%-5s  %-16s  %-6s  %15s  %15s  %s  (%s)\n", drive.c_str(), "-", "-", "-", "-", name.c_str(),
                  win::FormatSystemMessage(e).c_str());
      continue;
    }
    std::printf("%-5s  %-16s  %-6s  %15llu  %15llu  %s\n", drive.c_str(), label.empty() ? "-" : label.c_str(),
                fsName.c_str(), static_cast<unsigned long long>(total), static_cast<unsigned long long>(totalFree),
                name.c_str());
  } while (win::FindNextVolume(find, name));
  win::DWORD end = win::GetLastError();
  win::FindVolumeClose(find);
  if (end != win::ERROR_NO_MORE_FILES) return Failed("cannot list the volumes", end);
  return 0;
}

// Where the volume to attach starts in the image: 0 when the image is a volume itself, else the
// numbered partition, or the first that holds a FAT or NTFS volume. Empty with `error` and its
// Windows error `code` set when there is none.
std::optional<win::storage::Partition> ChoosePartition(const std::shared_ptr<const win::storage::ByteSource>& disk,
                                                       std::optional<unsigned> number,
                                                       std::string& error, win::DWORD& code) {
  using namespace win::storage;
  code = win::ERROR_UNRECOGNIZED_VOLUME;
  FileSystemFacts facts;
  FsError whole = ReadFileSystemFacts(*disk, facts, false);
  if (!number && !whole) return Partition{0, 0, disk->Size()};
  std::vector<Partition> partitions;
  if (FsError e = ReadPartitionTable(*disk, partitions)) {
    error = number ? e.message : whole.message;
    return std::nullopt;
  }
  for (const Partition& p : partitions) {
    if (number) {
      if (p.number == *number) return p;
      continue;
    }
    if (!ReadFileSystemFacts(WindowSource(disk, p.offset, p.length), facts, false)) return p;
  }
  if (number) code = win::ERROR_INVALID_PARAMETER;
  error = number ? "the image has no partition " + std::to_string(*number) : "no partition holds a FAT or NTFS volume";
  return std::nullopt;
}

int Add(const std::string& image, const std::string& letterText, std::optional<unsigned> partitionNumber, bool writable) {
  char letter = DriveLetter(letterText);
  if (!letter) return UsageError("not a drive letter: '" + letterText + "' (like E:)");
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(image, ec).lexically_normal();
  if (ec) return Failed("cannot add " + image, win::ERROR_INVALID_NAME);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failed("cannot add " + image, win::WinErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    return Failed("cannot add " + image + " (not a disk image or block device)", win::ERROR_INVALID_PARAMETER);

  std::shared_ptr<const win::storage::ByteSource> disk = win::storage::OpenFileSource(path.string());
  if (!disk) return Failed("cannot add " + image, win::WinErrorFromErrno(errno));
  std::string why;
  win::DWORD code = 0;
  std::optional<win::storage::Partition> partition = ChoosePartition(disk, partitionNumber, why, code);
  if (!partition) return Failed("cannot add " + image + " (" + why + ")", code);

  // The volume is read before it joins the table, so a damaged image never reaches the
  // programs that enumerate volumes.
  win::storage::FileSystemFacts facts;
  win::storage::WindowSource volume(disk, partition->offset, partition->length);
  if (auto error = win::storage::ReadFileSystemFacts(volume, facts, true))
    return Failed("cannot add " + image + " (" + error.message + ")", win::ERROR_UNRECOGNIZED_VOLUME);

  std::string root = std::string(1, letter) + ":\\";
  std::string as = " as drive " + std::string(1, letter);
  if (win::GetDriveType(root) != win::DRIVE_NO_ROOT_DIR)
    return Failed("cannot add " + image + as + " (the letter is in use)", win::ERROR_ALREADY_EXISTS);
  // One image behind two drives would show the same files twice, changing together.
  std::vector<win::VolumeEntry> volumes;
  if (!win::GetVolumeTable(volumes)) return Failed("cannot add " + image + as, win::GetLastError());
  for (const auto& v : volumes) {
    std::error_code same;
    std::filesystem::path attached = v.source;
    if (attached.is_relative()) attached = win::machine::Folder() / attached;
    if (v.kind != win::VolumeEntry::Kind::Folder && v.offset == partition->offset &&
        std::filesystem::equivalent(attached, path, same))
      return Failed("cannot add " + image + as + " (it is attached already)", win::ERROR_ALREADY_EXISTS);
  }
  win::VolumeEntry entry;
  entry.source = path.string();
  entry.kind = S_ISBLK(st.st_mode) ? win::VolumeEntry::Kind::Device : win::VolumeEntry::Kind::Image;
  entry.driveLetter = letter;
  entry.offset = partition->offset;
  entry.writable = writable;  // raw sector writes by an administrator
  std::string volumeName;
  if (!win::AddVolume(entry, &volumeName))
    return Failed("cannot add " + image + as, win::GetLastError());
  std::string where = partition->number ? "partition " + std::to_string(partition->number) + ", " : "";
  std::printf("%s is %s (%s%s, label %s)\n", root.substr(0, 2).c_str(), path.string().c_str(), where.c_str(),
              facts.fileSystemName.c_str(), facts.label.empty() ? "-" : facts.label.c_str());
  return 0;
}

int Remove(const std::string& letterText) {
  char letter = DriveLetter(letterText);
  if (!letter) return UsageError("not a drive letter: '" + letterText + "' (like E:)");
  std::string drive = std::string(1, letter) + ":";
  std::string what = "cannot remove drive " + std::string(1, letter);
  // The machine's Windows lives on C:; without it no program finds its system folders.
  if (letter == 'C') return Failed(what + " (the system drive)", win::ERROR_ACCESS_DENIED);
  std::string volumeName;
  if (!win::GetVolumeNameForVolumeMountPoint(drive + "\\", volumeName))
    return Failed(what, win::GetLastError());
  if (!win::RemoveVolume(volumeName)) return Failed(what, win::GetLastError());
  std::printf("%s removed\n", drive.c_str());
  return 0;
}

}  // namespace

int VolumeCommand(const Args& args) {
  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "list" && args.size() == 1) return List();
  if (sub == "add" && args.size() >= 3) {
    Args rest(args.begin() + 3, args.end());
    bool writable = false;
    if (!rest.empty() && rest.back() == "--writable") {
      writable = true;
      rest.pop_back();
    }
    if (rest.empty()) return Add(args[1], args[2], std::nullopt, writable);
    if (rest.size() == 2 && rest[0] == "--partition") {
      const std::string& n = rest[1];
      if (n.empty() || n.size() > 3 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoul(n) == 0)
        return UsageError("not a partition number: '" + n + "' (1 is the first)");
      return Add(args[1], args[2], static_cast<unsigned>(std::stoul(n)), writable);
    }
  }
  if (sub == "remove" && args.size() == 2) return Remove(args[1]);
  return UsageError("usage: zelvo-machine volume list | add <image> <letter>: [--partition N] [--writable] | remove <letter>:");
}

}  // namespace zelvo::machinetool
