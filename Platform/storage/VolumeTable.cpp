// Emulated store: the machine's volume table (machine folder, shared by processes) and device events.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/KeptFile.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/NtfsTree.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/VolumeTableScope.h"

extern char** environ;

namespace fs = std::filesystem;

namespace win {

namespace storage {

fs::path StorageFolder() { return machine::Folder() / "storage"; }
fs::path TablePath() { return StorageFolder() / "volumes.tsv"; }

fs::path SourcePath(const VolumeEntry& e) {
  fs::path p(e.source);
  return p.is_absolute() ? p : machine::Folder() / p;
}

std::unique_ptr<ByteSource> OpenVolumeSource(const VolumeEntry& e) {
  std::unique_ptr<ByteSource> file = OpenFileSource(SourcePath(e).string());
  if (!file || e.offset == 0) return file;
  return std::make_unique<WindowSource>(std::move(file), e.offset, ~std::uint64_t(0));
}

namespace {

const char* KindText(VolumeEntry::Kind k) {
  return k == VolumeEntry::Kind::Image ? "image" : k == VolumeEntry::Kind::Device ? "device" : "folder";
}

std::string Serialize(const std::vector<VolumeEntry>& volumes) {
  std::string out = "# volume\tkind\tdrive type\tfloppy\tletter\tdevice number\tsource\tmounted folders\toffset\twritable\n";
  for (const auto& v : volumes) {
    std::string folders;
    for (const auto& m : v.mountFolders) folders += (folders.empty() ? "" : "|") + m;
    out += v.volumeName + "\t" + KindText(v.kind) + "\t" + std::to_string(v.driveType) + "\t" + (v.floppy ? "1" : "0") +
           "\t" + (v.driveLetter ? std::string(1, v.driveLetter) : "-") + "\t" + std::to_string(v.deviceNumber) + "\t" +
           v.source + "\t" + folders + "\t" + std::to_string(v.offset) + "\t" + (v.writable ? "1" : "0") + "\n";
  }
  return out;
}

bool ParseNumber(const std::string& s, DWORD& out) {
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  out = static_cast<DWORD>(std::stoul(s));
  return true;
}

bool ParseOffset(const std::string& s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  out = std::stoull(s);
  return true;
}

bool Parse(const std::string& text, std::vector<VolumeEntry>& volumes) {
  volumes.clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = SplitString(line, '\t');
    // Tables written before volumes could start inside their image have no offset column, and
    // those written before raw writes no writable column.
    if (f.size() < 8 || f.size() > 10 || !IsVolumeGuidPath(f[0])) return false;
    VolumeEntry e;
    e.volumeName = f[0];
    if (f[1] == "image") e.kind = VolumeEntry::Kind::Image;
    else if (f[1] == "device") e.kind = VolumeEntry::Kind::Device;
    else if (f[1] == "folder") e.kind = VolumeEntry::Kind::Folder;
    else return false;
    if (!ParseNumber(f[2], e.driveType) || !ParseNumber(f[5], e.deviceNumber)) return false;
    e.floppy = f[3] == "1";
    if (f[4] != "-") {
      if (f[4].size() != 1 || f[4][0] < 'A' || f[4][0] > 'Z') return false;
      e.driveLetter = f[4][0];
    }
    e.source = f[6];
    if (!f[7].empty()) e.mountFolders = SplitString(f[7], '|');
    if (f.size() >= 9 && !ParseOffset(f[8], e.offset)) return false;
    if (f.size() == 10) {
      if (f[9] != "0" && f[9] != "1") return false;
      e.writable = f[9] == "1";
    }
    volumes.push_back(std::move(e));
  }
  return true;
}

// Serialises writers of the table across processes. The lock is the table owner's alone (another
// account cannot open it, so it can never keep the owner waiting); for any other account the
// lock is refused, and so is the change.
class TableLock {
 public:
  TableLock() {
    if (DWORD rc = EnsureOwnedFolder(machine::RunFolder(), 0755, CurrentAccount()); rc != ERROR_SUCCESS) {
      error_ = rc;
      return;
    }
    lock_.emplace(machine::RunFolder() / "storage.lock");
    error_ = lock_->Error();
  }

  // Whether the lock is held; the last error is set when it is not.
  bool Held() const {
    if (error_ != ERROR_SUCCESS) SetLastError(error_);
    return error_ == ERROR_SUCCESS;
  }

 private:
  DWORD error_ = ERROR_SUCCESS;
  std::optional<PrivateFileLock> lock_;
};

// The table's folder, made with its mode whatever the umask.
DWORD EnsureStorageFolder() { return EnsureOwnedFolder(StorageFolder(), 0755, CurrentAccount()); }

std::string NewVolumeGuidPath() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  std::uint64_t a = rng(), b = rng();
  char buf[64];
  std::snprintf(buf, sizeof buf, "\\\\?\\Volume{%08x-%04x-%04x-%04x-%012llx}\\", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

// Runs a tool with fixed arguments; no shell.
bool RunTool(const std::vector<std::string>& args) {
  SpawnRequest request;
  request.program = args.at(0);
  request.argv = args;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.emplace_back("MTOOLS_SKIP_CHECK=1");
  // Long names outside ASCII reach mtools as UTF-8 whatever the caller's locale.
  env.emplace_back("LC_ALL=C.UTF-8");
  request.environment = std::move(env);
  request.nullOutput = true;
  request.searchPath = true;
  int pid = 0;
  int rc = SpawnProgram(request, &pid);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Text of `bytes` bytes whose lines name the file, so a file read back shows where it came from.
std::string FillerText(const std::string& name, std::size_t bytes) {
  std::string text;
  for (int line = 1; text.size() < bytes; ++line) text += name + ", line " + std::to_string(line) + ".\r\n";
  text.resize(bytes);
  return text;
}

// A new, empty image file only its owner may read, whatever the umask (the tools that fill it and
// the rename that puts it in place keep the mode).
bool CreatePrivateImage(const fs::path& image) {
  int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

// A document kept in the default machine's volumes and deleted after it was written.
constexpr const char* kDeletedDocument = "Old draft.txt";

// Documents both data volumes hold: a deep folder, a long name, names outside ASCII and one file
// deleted after it was written. Paths are '\\'-separated, UTF-8, under Documents.
std::vector<std::pair<std::string, std::string>> DefaultDocuments() {
  return {
      {"Projects\\2026\\Plan for the new kitchen, with measurements.txt", FillerText("Kitchen plan", 3000)},
      {"R\u00e9sum\u00e9 \u2013 Zo\u00eb \u00c5str\u00f6m.txt", "Curriculum vitae.\r\n"},
      {kDeletedDocument, FillerText("Old draft", 9000)},
  };
}

// The default machine's data volume: 48 MiB of FAT32 (sparse) with a few files on it, some of
// them in pieces, as a volume in use has them: files written into the holes others left.
bool MakeDataImage(const fs::path& image) {
  std::error_code ec;
  fs::path tmp = image;
  tmp += ".new";
  fs::remove(tmp, ec);
  if (!CreatePrivateImage(tmp)) return false;
  fs::resize_file(tmp, 48ull << 20, ec);
  if (ec) return false;
  if (!RunTool({"mkfs.fat", "-F", "32", "-n", "DATA", tmp.string()})) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::path content = image.parent_path() / "content.new";
  fs::remove_all(content, ec);
  bool made = EnsureOwnedFolder(content, 0755, CurrentAccount()) == ERROR_SUCCESS;
  if (made) std::ofstream(content / "Readme.txt") << "Data volume of the Zelvo machine.\r\n";
  auto file = [&](const std::string& name, std::size_t bytes) {
    fs::path p = content / fs::path(name).filename();
    std::ofstream(p, std::ios::binary) << FillerText(name, bytes);
    return p.string();
  };
  auto mcopy = [&](const std::vector<std::string>& sources, const std::string& target) {
    std::vector<std::string> args = {"mcopy", "-i", tmp.string(), "-s", "-Q"};
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back(target);
    return RunTool(args);
  };
  // mcopy takes new clusters after FSInfo's hint; with the hint unknown it fills holes from the start.
  auto mdel = [&](const std::vector<std::string>& names) {
    std::vector<std::string> args = {"mdel", "-i", tmp.string()};
    args.insert(args.end(), names.begin(), names.end());
    if (!RunTool(args)) return false;
    std::fstream f(tmp, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t boot[512];
    if (!f.read(reinterpret_cast<char*>(boot), sizeof boot)) return false;
    std::uint64_t const fsInfo = std::uint64_t(ReadLe16(boot + kBpb32FsInfoSector)) * ReadLe16(boot + kBpbBytesPerSector);
    f.seekp(static_cast<std::streamoff>(fsInfo + kFsInfoNextFree));
    f.write("\xFF\xFF\xFF\xFF", 4);
    return bool(f.flush());
  };
  // One name at a time, so the folders list in the same order wherever the machine is made.
  auto document = [&](const std::string& path, const std::string& text) {
    std::string const name = path.substr(path.rfind('\\') + 1);
    std::string folder = path.substr(0, path.size() - name.size());
    std::replace(folder.begin(), folder.end(), '\\', '/');
    std::ofstream(content / name, std::ios::binary) << text;
    return mcopy({(content / name).string()}, "::/Documents/" + folder);
  };
  made = made && mcopy({(content / "Readme.txt").string()}, "::/") &&
         RunTool({"mmd", "-i", tmp.string(), "::/Documents", "::/Documents/Projects", "::/Documents/Projects/2026"}) &&
         document("Notes.txt", "Notes kept on drive D:.\r\n");
  for (const auto& [path, text] : DefaultDocuments()) made = made && document(path, text);
  made = made && RunTool({"mmd", "-i", tmp.string(), "::/Archive"}) &&
         // Six scratch files side by side; every other one goes, leaving holes of 6 KiB.
         mcopy({file("t1.tmp", 6144), file("t2.tmp", 6144), file("t3.tmp", 6144), file("t4.tmp", 6144),
                file("t5.tmp", 6144), file("t6.tmp", 6144)},
               "::/Archive") &&
         mdel({"::/Archive/t1.tmp", "::/Archive/t3.tmp", "::/Archive/t5.tmp"}) &&
         mcopy({file("Letter.txt", 15000)}, "::/Archive") &&  // three holes
         mcopy({file("Budget.csv", 9000)}, "::/Archive") &&   // the last hole's end and beyond
         mdel({"::/Archive/t2.tmp", "::/Archive/t4.tmp"}) &&
         mcopy({file("Playlist.m3u", 10000)}, "::/Archive") &&  // two more holes
         mdel({"::/Archive/t6.tmp"}) &&
         // Deleted last, so no later file takes its clusters: its bytes stay for an undelete.
         RunTool({"mdel", "-i", tmp.string(), "::/Documents/" + std::string(kDeletedDocument)});
  fs::remove_all(content, ec);
  if (!made) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, image, ec);
  return !ec;
}

// The default machine's NTFS volume: 16 MiB (sparse) made with the ntfs-3g tools, holding a
// file in two runs, a named stream and a small resident file, so the cluster controls and the
// record reader have real NTFS to work on from the machine's first start; and the documents D:
// holds, one of them deleted.
bool MakeNtfsDataImage(const fs::path& image) {
  std::error_code ec;
  fs::path tmp = image;
  tmp += ".new";
  fs::path content = image.parent_path() / "ntfs-content.new";
  auto fail = [&] {
    fs::remove(tmp, ec);
    fs::remove_all(content, ec);
    return false;
  };
  fs::remove(tmp, ec);
  fs::remove_all(content, ec);
  if (!CreatePrivateImage(tmp)) return false;
  fs::resize_file(tmp, 16ull << 20, ec);
  if (ec || EnsureOwnedFolder(content, 0755, CurrentAccount()) != ERROR_SUCCESS) return fail();
  std::string pattern;
  for (int line = 0; pattern.size() < 32768; ++line) pattern += "Line " + std::to_string(line) + " of a file kept in two pieces.\r\n";
  pattern.resize(32768);
  std::ofstream(content / "Readme.txt", std::ios::binary) << "NTFS data volume of the Zelvo machine.\r\n";
  std::ofstream(content / "Summary.txt", std::ios::binary) << "A stream beside Readme.txt's data.\r\n";
  std::ofstream(content / "Fragmented.bin", std::ios::binary) << pattern;
  std::ofstream(content / "Between.bin", std::ios::binary) << std::string(32768, 'B');
  const std::string i = tmp.string();
  // Fragmented.bin takes 8 clusters, Between.bin the next 8, and Fragmented.bin then grows by 16
  // more after them: two runs.
  bool made = RunTool({"mkntfs", "-q", "-F", "-f", "-c", "4096", "-L", "NTFSDATA", i}) &&
              RunTool({"ntfscp", "-q", i, (content / "Readme.txt").string(), "Readme.txt"}) &&
              RunTool({"ntfscp", "-q", "-N", "Summary", i, (content / "Summary.txt").string(), "Readme.txt"}) &&
              RunTool({"ntfscp", "-q", i, (content / "Fragmented.bin").string(), "Fragmented.bin"}) &&
              RunTool({"ntfscp", "-q", i, (content / "Between.bin").string(), "Between.bin"}) &&
              RunTool({"ntfsfallocate", "-o", "32768", "-l", "65536", i, "Fragmented.bin"});
  std::vector<NtfsTreeEntry> documents = {{"Documents\\Notes.txt", false, "Notes kept on drive E:.\r\n", false}};
  for (const auto& [name, text] : DefaultDocuments())
    documents.push_back({"Documents\\" + name, false, text, name == kDeletedDocument});
  made = made && AddNtfsTree(i, documents);
  if (!made) return fail();
  fs::remove_all(content, ec);
  fs::rename(tmp, image, ec);
  return !ec;
}

DWORD WriteTable(const std::vector<VolumeEntry>& volumes) {
  if (DWORD rc = EnsureStorageFolder(); rc != ERROR_SUCCESS) return rc;
  return ReplaceFileAtomically(TablePath(), Serialize(volumes), 0644);
}

}  // namespace

namespace {
// The table as last parsed, kept while its file is the same file, unchanged: every file call asks
// for the table (once a call, VolumeTableScope), and reading and parsing it cost more than the
// rest of the call. Every change this machine makes replaces the file (a new inode); an edit in
// place changes its stamp unless it comes within the file clock's step of the kept version, so a
// table not settled when read (IsSettled) has its bytes read again at each call and compared with
// the kept ones (through the descriptor kept open, while its name still leads to that file), and
// is parsed again only when they differ.
using Volumes = std::shared_ptr<const std::vector<VolumeEntry>>;
struct ParsedTable {
  std::string path, text;
  FileStamp stamp;
  bool trusted = false;  // settled when read
  Volumes volumes;
  // The file the text came from, held open so that its inode cannot be another file's while kept,
  // and the fork generation that opened it.
  UniqueFd file;
  std::uint64_t generation = 0;
  // The watch set on the table's path before the text was read or checked (0: none): while it
  // has seen no change, the text is the file's.
  std::uint64_t watch = 0;
};
std::mutex g_tableMutex;
ParsedTable g_parsedTable;
PathStamp g_tableWatch;

// A child forked from the process that kept the table may have closed every descriptor it did not
// need (a child that becomes another account does), and the number may name another file of its
// own since: the child neither reads through the kept descriptor nor closes it.
void LetGoOfInherited(ParsedTable& kept) {
  if (kept.file && kept.generation != ForkGeneration()) (void)kept.file.release();
}

// The file's bytes as they are now are the kept text: read in place, at the kept size.
bool KeptBytesStand(const ParsedTable& kept) {
  std::string bytes(kept.text.size() + 1, '\0');  // one byte more: a file that grew reads longer
  ssize_t n;
  do n = ::pread(kept.file.get(), bytes.data(), bytes.size(), 0);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(kept.text.size()) && bytes.compare(0, kept.text.size(), kept.text) == 0;
}

Volumes KeptTable(const std::string& path, std::uint64_t watch) {
  // Taken before the stat: a stamp settled by then is one no later write can keep (IsSettled).
  std::int64_t const checkedAt = FileClockNowNs();
  std::optional<FileStamp> const now = StampOfPath(path);
  if (!now) return nullptr;
  std::lock_guard lock(g_tableMutex);
  ParsedTable& kept = g_parsedTable;
  if (kept.path != path || !kept.file) return nullptr;
  if (!kept.trusted || kept.stamp != *now) {
    LetGoOfInherited(kept);
    if (!kept.file) return nullptr;
    // The name leads to the kept file still (held open, its inode is no other file's) at the
    // kept size: its bytes, read after the stat, say whether the kept text is still what it holds.
    if (now->device != kept.stamp.device || now->inode != kept.stamp.inode ||
        now->size != static_cast<off_t>(kept.text.size()) || !KeptBytesStand(kept))
      return nullptr;
    kept.stamp = *now;
    kept.trusted = IsSettled(*now, checkedAt);
  }
  kept.watch = watch;
  return kept.volumes;
}

// The table as its file is now; null with the last error set when it cannot be had.
// The table's path as text, made again only when the machine folder moves.
const std::string& TablePathText() {
  thread_local std::string folder, table;
  if (table.empty() || !machine::FolderIs(folder)) {
    fs::path const now = machine::Folder();
    folder = now.native();
    table = (now / "storage" / "volumes.tsv").string();
  }
  return table;
}

Volumes CurrentTable() {
  std::string const& path = TablePathText();
  {
    std::lock_guard lock(g_tableMutex);
    if (g_parsedTable.path == path && g_tableWatch.Unchanged(path, g_parsedTable.watch)) return g_parsedTable.volumes;
  }
  // Set before the file is looked at: whatever changes it after, the next call sees.
  std::uint64_t const watch = g_tableWatch.Watch(path, true);
  if (Volumes kept = KeptTable(path, watch)) return kept;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::int64_t const readAt = FileClockNowNs();
  std::optional<StampedText> read = ReadStampedFd(fd.get());
  if (!read) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  Volumes volumes;
  {
    std::lock_guard lock(g_tableMutex);
    if (g_parsedTable.path == path && g_parsedTable.text == read->text) volumes = g_parsedTable.volumes;
  }
  if (!volumes) {
    auto parsed = std::make_shared<std::vector<VolumeEntry>>();
    if (!Parse(read->text, *parsed)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    volumes = std::move(parsed);
  }
  bool const trusted = read->stamp && IsSettled(*read->stamp, readAt);
  std::lock_guard lock(g_tableMutex);
  LetGoOfInherited(g_parsedTable);
  // A text changed while it was read has no stamp: it is not kept, and is read whole next time.
  g_parsedTable = {path, std::move(read->text), read->stamp.value_or(FileStamp{}), trusted, volumes,
                   read->stamp ? std::move(fd) : UniqueFd(), ForkGeneration(), read->stamp ? watch : 0};
  return volumes;
}

// For a change of the table, under its lock: the file as it is now, whatever scope is open.
bool ReadTableNow(std::vector<VolumeEntry>& volumes) {
  PathStampScope::LookAgain();  // a scope's one look may be older than the lock
  Volumes const now = CurrentTable();
  if (!now) return false;
  volumes = *now;
  return true;
}

thread_local VolumeTableScope* t_volumeScope = nullptr;
}  // namespace

VolumeTableScope::VolumeTableScope() : outermost_(!t_volumeScope) {
  if (outermost_) t_volumeScope = this;
}

VolumeTableScope::~VolumeTableScope() {
  if (outermost_) t_volumeScope = nullptr;
}

std::shared_ptr<const std::vector<VolumeEntry>> SharedTable() {
  VolumeTableScope* const scope = t_volumeScope;
  Volumes table = scope ? scope->table_ : nullptr;
  // A table that cannot be read is not kept by the scope: the call may make it and read again.
  if (!table && !(table = CurrentTable())) return nullptr;
  if (scope) scope->table_ = table;
  return table;
}

bool ReadTable(std::vector<VolumeEntry>& volumes) {
  Volumes const table = SharedTable();
  if (!table) return false;
  volumes = *table;
  return true;
}

bool IsVolumeGuidPath(std::string_view s) {
  // \\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\ (the trailing backslash is optional here)
  if (s.size() == 49 && s[48] == '\\') s.remove_suffix(1);
  if (s.size() != 48 || s.substr(0, 11) != "\\\\?\\Volume{" || s[47] != '}') return false;
  for (std::size_t i = 11; i < 47; ++i) {
    char c = s[i];
    bool dash = i == 19 || i == 24 || i == 29 || i == 34;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace storage

using namespace storage;

void NotifyTableChanged();

bool EnsureVolumeTable() {
  std::error_code ec;
  if (fs::exists(TablePath(), ec)) return true;
  TableLock lock;
  if (!lock.Held()) return false;
  if (fs::exists(TablePath(), ec)) return true;
  if (DWORD rc = EnsureStorageFolder(); rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return false;
  }
  std::vector<VolumeEntry> volumes;
  VolumeEntry c;
  c.volumeName = NewVolumeGuidPath();
  c.kind = VolumeEntry::Kind::Folder;
  c.source = "drive_c";
  c.driveLetter = 'C';
  c.deviceNumber = 0;
  volumes.push_back(c);
  auto image = [&](char letter, const char* source) {
    VolumeEntry v;
    v.volumeName = NewVolumeGuidPath();
    v.kind = VolumeEntry::Kind::Image;
    v.source = source;
    v.driveLetter = letter;
    v.deviceNumber = static_cast<DWORD>(volumes.size());
    volumes.push_back(v);
  };
  // Without the FAT or NTFS tools the machine still works; it just lacks that data volume.
  if (MakeDataImage(StorageFolder() / "volume_d.img")) image('D', "storage/volume_d.img");
  if (MakeNtfsDataImage(StorageFolder() / "volume_e.img")) image('E', "storage/volume_e.img");
  DWORD rc = WriteTable(volumes);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return false;
  }
  return true;
}

bool GetVolumeTable(std::vector<VolumeEntry>& volumes) {
  if (ReadTable(volumes)) return true;  // made already: no need to look for it first
  if (!EnsureVolumeTable()) return false;
  return ReadTable(volumes);
}

bool AddVolume(const VolumeEntry& entry, std::string* volumeName) {
  auto bad = [](const std::string& s) { return s.find_first_of("\t\n\r|") != std::string::npos; };
  if (entry.source.empty() || bad(entry.source) ||
      std::any_of(entry.mountFolders.begin(), entry.mountFolders.end(), bad) ||
      (entry.driveLetter && (entry.driveLetter < 'A' || entry.driveLetter > 'Z')) ||
      (!entry.volumeName.empty() && !IsVolumeGuidPath(entry.volumeName))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!EnsureVolumeTable()) return false;
  VolumeEntry e = entry;
  std::error_code ec;
  if (!fs::exists(SourcePath(e), ec)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (e.kind == VolumeEntry::Kind::Image) {
    if (DWORD rc = ProtectVolumeImage(SourcePath(e).string()); rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return false;
    }
  }
  {
    TableLock lock;
    if (!lock.Held()) return false;
    std::vector<VolumeEntry> volumes;
    if (!ReadTableNow(volumes)) return false;
    DWORD next = 0;
    for (const auto& v : volumes) {
      next = std::max(next, v.deviceNumber + 1);
      if ((e.driveLetter && v.driveLetter == e.driveLetter) || NamesEqual(v.volumeName, e.volumeName)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
      }
    }
    if (e.volumeName.empty()) e.volumeName = NewVolumeGuidPath();
    if (e.volumeName.back() != '\\') e.volumeName += '\\';
    e.deviceNumber = next;
    volumes.push_back(e);
    if (DWORD rc = WriteTable(volumes); rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return false;
    }
  }
  if (volumeName) *volumeName = e.volumeName;
  NotifyTableChanged();
  return true;
}

DWORD ProtectVolumeImage(const std::string& hostPath) {
  // Host code: the mode stands for the descriptor Windows gives a disk device.
  struct stat st {};
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::lstat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0)
    return ERROR_SUCCESS;  // already closed, to this caller too
  if (fd < 0) return errno == ELOOP ? ERROR_INVALID_PARAMETER : WinErrorFromErrno(errno);
  DWORD rc = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) rc = WinErrorFromErrno(errno);
  else if (!S_ISREG(st.st_mode)) rc = ERROR_INVALID_PARAMETER;
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) rc = WinErrorFromErrno(errno);
  ::close(fd);
  return rc;
}

namespace storage {
bool UpdateTable(const std::function<DWORD(std::vector<VolumeEntry>&)>& change) {
  if (!EnsureVolumeTable()) return false;
  {
    TableLock lock;
    if (!lock.Held()) return false;
    std::vector<VolumeEntry> volumes;
    if (!ReadTableNow(volumes)) return false;
    if (DWORD rc = change(volumes); rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return false;
    }
    if (DWORD rc = WriteTable(volumes); rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return false;
    }
  }
  NotifyTableChanged();
  return true;
}
}  // namespace storage

bool RemoveVolume(std::string_view volumeName) {
  std::string name(volumeName);
  if (!name.empty() && name.back() != '\\') name += '\\';
  return UpdateTable([&](std::vector<VolumeEntry>& volumes) -> DWORD {
    auto it = std::find_if(volumes.begin(), volumes.end(), [&](const VolumeEntry& v) { return NamesEqual(v.volumeName, name); });
    if (it == volumes.end()) return ERROR_FILE_NOT_FOUND;
    volumes.erase(it);
    return ERROR_SUCCESS;
  });
}

// ---------------------------------------------------------------- device events

std::vector<std::uint8_t> DeviceVolumeEvent::BroadcastBytes() const {
  std::vector<std::uint8_t> b(kDevBroadcastVolumeSize, 0);
  auto put32 = [&](std::size_t off, DWORD v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, static_cast<DWORD>(kDevBroadcastVolumeSize));
  put32(4, DBT_DEVTYP_VOLUME);
  put32(12, unitMask);
  return b;
}

namespace {

class DeviceWatcher {
 public:
  static DeviceWatcher& Instance() {
    static DeviceWatcher w;
    return w;
  }

  std::uintptr_t Register(DeviceNotifyCallback cb) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      seen_ = Snapshot();
      thread_ = std::thread([this] { Run(); });
    }
    std::uintptr_t id = nextId_;
    nextId_ += 4;
    callbacks_[id] = std::move(cb);
    return id;
  }

  bool Unregister(std::uintptr_t id) {
    {
      std::lock_guard lock(mutex_);
      if (!callbacks_.erase(id)) return false;
    }
    // Wait for a delivery in progress, unless we are that delivery.
    if (std::this_thread::get_id() != deliveryThread_.load()) std::lock_guard delivery(deliveryMutex_);
    return true;
  }

  void Wake() {
    std::lock_guard lock(mutex_);
    wake_ = true;
    cv_.notify_all();
  }

  ~DeviceWatcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Seen = std::map<std::string, char>;  // volume name -> drive letter

  static Seen Snapshot() {
    Seen s;
    std::vector<VolumeEntry> volumes;
    if (ReadTable(volumes))
      for (const auto& v : volumes) s[v.volumeName] = v.driveLetter;
    return s;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_ || wake_; });
      if (stop_) break;
      wake_ = false;
      lock.unlock();
      Deliver();
      lock.lock();
    }
  }

  void Deliver() {
    std::lock_guard delivery(deliveryMutex_);
    deliveryThread_ = std::this_thread::get_id();
    Seen now = Snapshot();
    std::vector<DeviceVolumeEvent> events;
    auto make = [](DWORD type, const std::string& name, char letter) {
      DeviceVolumeEvent e;
      e.eventType = type;
      e.volumeName = name;
      e.unitMask = letter ? (1u << (letter - 'A')) : 0;
      return e;
    };
    for (const auto& [name, letter] : seen_) {
      auto it = now.find(name);
      if (it == now.end() || it->second != letter) events.push_back(make(DBT_DEVICEREMOVECOMPLETE, name, letter));
    }
    for (const auto& [name, letter] : now) {
      auto it = seen_.find(name);
      if (it == seen_.end() || it->second != letter) events.push_back(make(DBT_DEVICEARRIVAL, name, letter));
    }
    seen_ = std::move(now);
    for (const auto& e : events) {
      std::vector<std::pair<std::uintptr_t, DeviceNotifyCallback>> targets;
      {
        std::lock_guard lock(mutex_);
        targets.assign(callbacks_.begin(), callbacks_.end());
      }
      for (auto& [id, cb] : targets) {
        bool still;
        {
          std::lock_guard lock(mutex_);
          still = callbacks_.count(id) != 0;
        }
        if (still) cb(e);
      }
    }
    deliveryThread_ = std::thread::id();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::mutex deliveryMutex_;
  std::atomic<std::thread::id> deliveryThread_{};
  std::map<std::uintptr_t, DeviceNotifyCallback> callbacks_;
  std::uintptr_t nextId_ = 0x7E000000;
  Seen seen_;
  bool wake_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void NotifyTableChanged() { DeviceWatcher::Instance().Wake(); }

HANDLE RegisterDeviceNotification(DeviceNotifyCallback callback) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  EnsureVolumeTable();
  return reinterpret_cast<HANDLE>(DeviceWatcher::Instance().Register(std::move(callback)));
}

bool UnregisterDeviceNotification(HANDLE notification) {
  if (!DeviceWatcher::Instance().Unregister(reinterpret_cast<std::uintptr_t>(notification))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

}  // namespace win
