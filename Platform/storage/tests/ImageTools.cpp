// Test helpers over the host's file-system tools (host code).
#include "Platform/storage/tests/ImageTools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>  // the NTFS library's headers expect it before them
#include <unistd.h>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "Platform/storage/NtfsTree.h"

extern char** environ;

namespace fs = std::filesystem;

namespace zelvo::test {

namespace {
// Starts `args` (looked up on PATH) with the file actions `fa`, in the caller's environment with
// mtools' geometry check off and the C locale; posix_spawnp's result.
int SpawnTool(const std::vector<std::string>& args, const posix_spawn_file_actions_t& fa, pid_t& pid) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e) envText.emplace_back(*e);
  envText.emplace_back("MTOOLS_SKIP_CHECK=1");
  envText.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  return posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
}

int ExitCode(int spawned, pid_t pid) {
  if (spawned != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
}  // namespace

std::string RunCapture(const std::vector<std::string>& args, int* exitCode, bool withErrors) {
  int fds[2];
  // Close-on-exec, so a daemon the command starts does not hold the read open forever.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (withErrors) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  int rc = SpawnTool(args, fa, pid);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int const code = ExitCode(rc, pid);
  if (exitCode) *exitCode = code;
  return out;
}

int RunToFile(const std::vector<std::string>& args, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int const rc = SpawnTool(args, fa, pid);
  posix_spawn_file_actions_destroy(&fa);
  return ExitCode(rc, pid);
}

namespace {
bool Run(const std::vector<std::string>& args) {
  int code = 0;
  RunCapture(args, &code);
  return code == 0;
}
bool Sparse(const fs::path& image, std::uint64_t bytes) {
  std::error_code ec;
  fs::remove(image, ec);
  { std::ofstream f(image, std::ios::binary); }
  fs::resize_file(image, bytes, ec);
  return !ec;
}
fs::path WriteTemp(const fs::path& dir, const std::string& name, const std::string& content) {
  fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}
std::uint64_t Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(pattern))) return std::stoull(m[1]);
  return 0;
}
}  // namespace

bool MakeFatImage(const fs::path& image, int fatBits, std::uint64_t bytes, const std::string& label, const FileList& files,
                  int sectorsPerCluster) {
  if (!Sparse(image, bytes)) return false;
  std::vector<std::string> args = {"mkfs.fat", "-F", std::to_string(fatBits), "-n", label};
  if (sectorsPerCluster) {
    args.push_back("-s");
    args.push_back(std::to_string(sectorsPerCluster));
  }
  args.push_back(image.string());
  if (!Run(args)) return false;
  for (const auto& [name, content] : files) {
    fs::path src = WriteTemp(image.parent_path(), "src-" + name, content);
    if (!Run({"mcopy", "-i", image.string(), src.string(), "::/" + name})) return false;
  }
  return true;
}

bool MakeNtfsImage(const fs::path& image, std::uint64_t bytes, const std::string& label, unsigned clusterSize,
                   const FileList& files) {
  if (!Sparse(image, bytes)) return false;
  if (!Run({"mkntfs", "-F", "-q", "-L", label, "-c", std::to_string(clusterSize), image.string()})) return false;
  for (const auto& [name, content] : files) {
    fs::path src = WriteTemp(image.parent_path(), "src-" + name, content);
    if (!Run({"ntfscp", "-f", image.string(), src.string(), name})) return false;
  }
  return true;
}

bool MakePartitionedImage(const fs::path& disk, const std::string& table, const std::vector<PartitionLayout>& partitions,
                          std::vector<std::uint64_t>* offsets) {
  std::string script = "label: " + table + "\n";
  std::uint64_t sector = 2048;
  std::vector<std::uint64_t> starts;
  for (const PartitionLayout& p : partitions) {
    script += "start=" + std::to_string(sector) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    starts.push_back(sector * 512);
    sector += p.sectors;
  }
  if (!Sparse(disk, (sector + 2048) * 512)) return false;  // room for GPT's copy at the end
  fs::path scriptFile = WriteTemp(disk.parent_path(), disk.filename().string() + ".sfdisk", script);
  int code = 0;
  RunCapture({"sh", "-c", "sfdisk -q \"$0\" < \"$1\"", disk.string(), scriptFile.string()}, &code);
  if (code != 0) return false;
  std::fstream out(disk, std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    if (partitions[i].content.empty()) continue;
    std::error_code ec;
    std::string bytes(fs::file_size(partitions[i].content, ec), '\0');
    if (ec || bytes.size() > partitions[i].sectors * 512) return false;
    std::ifstream in(partitions[i].content, std::ios::binary);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
    out.seekp(static_cast<std::streamoff>(starts[i]));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (offsets) *offsets = starts;
  return bool(out.flush());
}

ToolFacts FsckFatFacts(const fs::path& image) {
  std::string out = RunCapture({"fsck.fat", "-n", "-v", image.string()}, nullptr, true);
  ToolFacts f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+)/(\d+) clusters)"))) {
    f.clusters = std::stoull(m[2]);
    f.freeClusters = f.clusters - std::stoull(m[1]);
  }
  f.bytesPerCluster = Number(out, R"((\d+) bytes per cluster)");
  f.label = FsstatField(image, R"(Volume Label \(Root Directory\))");
  while (!f.label.empty() && f.label.back() == ' ') f.label.pop_back();
  return f;
}

ToolFacts NtfsInfoFacts(const fs::path& image) {
  std::string out = RunCapture({"ntfsinfo", "-m", "-f", image.string()});
  ToolFacts f;
  f.clusters = Number(out, R"(Volume Size in Clusters: (\d+))");
  f.freeClusters = Number(out, R"(Free Clusters: (\d+))");
  f.bytesPerCluster = Number(out, R"(Cluster Size: (\d+))");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Volume Name: (.*)\n)"))) f.label = m[1];
  return f;
}

std::string FsstatField(const fs::path& image, const std::string& field) {
  std::string out = RunCapture({"fsstat", image.string()});
  std::smatch m;
  if (std::regex_search(out, m, std::regex(field + R"(: *(.*)\n)"))) return m[1];
  return {};
}

std::map<std::string, std::vector<win::storage::Run>> IstatRuns(const fs::path& image, std::uint64_t record) {
  std::map<std::string, std::vector<win::storage::Run>> out;
  std::istringstream in(RunCapture({"istat", "-r", image.string(), std::to_string(record)}));
  static const std::regex type(R"(^Type: (\$[A-Z_]+) \(\d+-\d+\)\s+Name: (\S+)\s+Non-Resident)");
  static const std::regex run(R"(^\s+Starting address: (X|\d+), length: (\d+))");
  std::vector<win::storage::Run>* current = nullptr;
  std::uint64_t vcn = 0;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, type)) {
      std::string key = m[1].str() + (m[2] == "N/A" ? "" : ":" + m[2].str());
      current = &out[key];
      vcn = 0;
    } else if (line.rfind("Type: ", 0) == 0) {
      current = nullptr;
    } else if (current && std::regex_search(line, m, run)) {
      std::uint64_t length = std::stoull(m[2]);
      current->push_back({vcn, length, m[1] == "X" ? -1 : std::stoll(m[1])});
      vcn += length;
    }
  }
  return out;
}

std::vector<std::uint64_t> IlsAllocated(const fs::path& image) {
  std::vector<std::uint64_t> records;
  std::istringstream in(RunCapture({"ils", "-a", image.string()}));
  // sleuthkit's own virtual entries ($OrphanFiles) carry no times at all.
  static const std::regex row(R"(^(\d+)\|a\|\d+\|\d+\|(?!0\|0\|0\|0\|))");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, row)) records.push_back(std::stoull(m[1]));
  return records;
}

std::pair<std::uint64_t, std::uint64_t> IstatSequenceAndLinks(const fs::path& image, std::uint64_t record) {
  std::string text = RunCapture({"istat", image.string(), std::to_string(record)});
  return {Number(text, R"(Sequence: (\d+))"), Number(text, R"(Links: (\d+))")};
}

std::vector<win::storage::Run> MshowfatRuns(const fs::path& image, const std::string& path) {
  std::vector<win::storage::Run> runs;
  std::string text = RunCapture({"mshowfat", "-i", image.string(), path});
  static const std::regex range(R"(<(\d+)(?:-(\d+))?>)");
  std::uint64_t vcn = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), range), end; it != end; ++it) {
    std::uint64_t first = std::stoull((*it)[1]);
    std::uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    runs.push_back({vcn, last - first + 1, static_cast<std::int64_t>(first) - 2});
    vcn += last - first + 1;
  }
  return runs;
}

namespace {

// The clusters of a file or folder, in chain order, as mshowfat gives them.
std::vector<std::uint32_t> FatClusters(const fs::path& image, const std::string& path) {
  std::vector<std::uint32_t> clusters;
  for (const auto& run : MshowfatRuns(image, path))
    for (std::uint64_t i = 0; i < run.length; ++i) clusters.push_back(static_cast<std::uint32_t>(run.lcn + 2 + i));
  return clusters;
}

bool PatchImage(const fs::path& image, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(io);
}

}  // namespace

bool LoopFatChain(const fs::path& image, const std::string& path, std::size_t from, std::size_t to) {
  std::vector<std::uint32_t> const clusters = FatClusters(image, path);
  win::storage::FileSystemFacts facts;
  auto source = win::storage::OpenFileSource(image.string());
  if (from >= clusters.size() || to > from || !source || win::storage::ReadFileSystemFacts(*source, facts, false) ||
      facts.kind == win::storage::FsKind::Fat12 || facts.kind == win::storage::FsKind::Ntfs)
    return false;
  std::uint8_t boot[64] = {};
  if (!source->Read(0, boot, sizeof boot)) return false;
  std::uint32_t const fats = boot[16];
  std::uint64_t const fatBytes =
      std::uint64_t(boot[22] | boot[23] << 8 ? boot[22] | boot[23] << 8 : win::ReadLe32(boot + 36)) * facts.bytesPerSector;
  bool const fat32 = facts.kind == win::storage::FsKind::Fat32;
  std::uint32_t const value = clusters[to];
  std::vector<std::uint8_t> bytes = {std::uint8_t(value), std::uint8_t(value >> 8)};
  if (fat32) bytes.insert(bytes.end(), {std::uint8_t(value >> 16), std::uint8_t(value >> 24)});
  for (std::uint32_t copy = 0; copy < fats; ++copy)
    if (!PatchImage(image, facts.fatOffset + copy * fatBytes + std::uint64_t(clusters[from]) * bytes.size(), bytes))
      return false;
  return true;
}

bool RepointFatEntry(const fs::path& image, const std::string& folder, const std::string& shortName,
                     const std::string& target) {
  std::vector<std::uint32_t> const clusters = FatClusters(image, folder), targetClusters = FatClusters(image, target);
  win::storage::FileSystemFacts facts;
  auto source = win::storage::OpenFileSource(image.string());
  if (clusters.empty() || targetClusters.empty() || !source || win::storage::ReadFileSystemFacts(*source, facts, false))
    return false;
  std::string name11 = shortName.substr(0, shortName.find('.'));
  name11.resize(8, ' ');
  std::string ext = shortName.find('.') == std::string::npos ? "" : shortName.substr(shortName.find('.') + 1);
  ext.resize(3, ' ');
  name11 += ext;
  std::uint32_t const first = targetClusters.front();
  for (std::uint32_t cluster : clusters) {
    std::uint64_t const at = facts.dataOffset + std::uint64_t(cluster - 2) * facts.bytesPerCluster;
    std::vector<std::uint8_t> bytes(facts.bytesPerCluster);
    if (!source->Read(at, bytes.data(), bytes.size())) return false;
    for (std::size_t i = 0; i + 32 <= bytes.size(); i += 32) {
      if (std::memcmp(&bytes[i], name11.data(), 11) != 0) continue;
      return PatchImage(image, at + i + 20, {std::uint8_t(first >> 16), std::uint8_t(first >> 24)}) &&
             PatchImage(image, at + i + 26, {std::uint8_t(first), std::uint8_t(first >> 8)});
    }
  }
  return false;
}

namespace {

// mmd and mcopy into an image, from files written beside it.
bool AddToFatImage(const fs::path& image, const std::vector<std::string>& folders, const FileList& files) {
  fs::path const staging = image.string() + ".files";
  fs::create_directories(staging);
  int code = 0;
  for (const std::string& folder : folders) {
    RunCapture({"mmd", "-i", image.string(), "::/" + folder}, &code, true);
    if (code != 0) return false;
  }
  for (const auto& [path, content] : files) {
    fs::path const host = staging / fs::path(path).filename();
    std::ofstream(host, std::ios::binary) << content;
    RunCapture({"mcopy", "-i", image.string(), host.string(), "::/" + path}, &code, true);
    if (code != 0) return false;
  }
  fs::remove_all(staging);
  return true;
}

}  // namespace

bool MakeLoopedFatImage(const fs::path& image) {
  std::string seventy(70000, '\0');
  for (std::size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<char>(i * 7 + i / 512);
  FileList files = {{"Docs/seventy.bin", seventy}, {"Docs/whole.txt", "whole"}};
  for (int i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%02d.TXT", i);
    files.push_back({std::string("Flood/") + name, name});
  }
  return MakeFatImage(image, 32, 40u << 20, "LOOPS", {}, 1) && AddToFatImage(image, {"Docs", "Flood"}, files) &&
         LoopFatChain(image, "::/Docs/seventy.bin", 9, 2) && FatClusters(image, "::/Flood").size() == 3 &&
         LoopFatChain(image, "::/Flood", 1, 0);
}

bool MakeParentLoopFatImage(const fs::path& image) {
  return MakeFatImage(image, 32, 40u << 20, "PARENT", {}, 1) &&
         AddToFatImage(image, {"Docs", "Docs/Sub"}, {{"Docs/one.txt", "one"}}) &&
         RepointFatEntry(image, "::/Docs", "SUB", "::/Docs");
}

bool PatchedSource::Read(std::uint64_t offset, void* buffer, std::size_t size) const {
  if (offset > size_ || size > size_ - offset || !base_.Read(offset, buffer, size)) return false;
  auto* p = static_cast<std::uint8_t*>(buffer);
  for (auto it = patches_.lower_bound(offset); it != patches_.end() && it->first < offset + size; ++it)
    p[it->first - offset] = it->second;
  return true;
}

namespace {
bool IsMountPoint(const fs::path& p) {
  struct stat self {}, parent {};
  return ::stat(p.c_str(), &self) == 0 && ::stat(p.parent_path().c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}
}  // namespace

bool NtfsMountAvailable() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

NtfsMount::NtfsMount(const fs::path& image, const fs::path& mountPoint) : mountPoint_(mountPoint) {
  std::error_code ec;
  fs::create_directories(mountPoint_, ec);
  std::string img = image.string(), mnt = mountPoint_.string();
  std::vector<char*> argv = {const_cast<char*>("ntfs-3g"), const_cast<char*>("-o"), const_cast<char*>("no_detach"),
                             img.data(), mnt.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ntfs-3g", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  pid_ = pid;
  // The mount is there once the folder is on another device; give up after a minute.
  for (int i = 0; i < 3000 && !mounted_; ++i) {
    if (IsMountPoint(mountPoint_)) {
      mounted_ = true;
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void NtfsMount::Unmount() {
  if (mounted_) RunCapture({"umount", mountPoint_.string()});
  mounted_ = false;
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

NtfsMount::~NtfsMount() {
  if (pid_ > 0 && !mounted_) kill(pid_, SIGTERM);
  Unmount();
}

MachineScope::MachineScope() {
  if (const char* p = std::getenv("ZELVO_MACHINE")) {
    hadPrevious_ = true;
    previous_ = p;
  }
  setenv("ZELVO_MACHINE", (dir_.path() / "machine").c_str(), 1);
  win::machine::ResetFolderCache();
}

MachineScope::~MachineScope() {
  if (hadPrevious_) setenv("ZELVO_MACHINE", previous_.c_str(), 1);
  else unsetenv("ZELVO_MACHINE");
  win::machine::ResetFolderCache();
}

// mdir -/ -a: each folder's entries in on-disk order, without "." and "..", write time in local
// minutes as FAT keeps it.
ToolListing MdirListing(const fs::path& img) {
  std::string out = RunCapture({"env", "LC_ALL=C.UTF-8", "mdir", "-i", img.string(), "-/", "-a", "::/"});
  static const std::regex folderLine(R"(^Directory for ::/(.*)$)");
  static const std::regex entryLine(R"(^(.+?) +(<DIR>|\d+) +(\d{4}-\d\d-\d\d) +(\d+):(\d\d) *(.*)$)");
  ToolListing listing;
  std::istringstream in(out);
  std::string line, folder;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, folderLine)) {
      folder = m[1];
      std::replace(folder.begin(), folder.end(), '/', '\\');
      listing[folder];
      continue;
    }
    if (!std::regex_match(line, m, entryLine)) continue;
    std::istringstream shortName(m[1].str());
    std::string base, ext;
    shortName >> base >> ext;
    if (base == "." || base == "..") continue;
    ToolEntry e;
    e.name = m[6].length() ? m[6].str() : base + (ext.empty() ? "" : "." + ext);
    e.folder = m[2] == "<DIR>";
    e.size = e.folder ? 0 : std::stoull(m[2]);
    e.time = m[3].str() + " " + (m[4].length() == 1 ? "0" : "") + m[4].str() + ":" + m[5].str();
    listing[folder].push_back(e);
  }
  return listing;
}

// sleuthkit's fls -r -p -l: each folder's entries with the MFT record, write time in UTC
// seconds; metafiles, named streams and deleted names left out.
ToolListing FlsListing(const fs::path& img) {
  std::string out = RunCapture({"fls", "-z", "UTC", "-r", "-p", "-l", img.string()});
  ToolListing listing;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = win::SplitString(line, '\t');
    if (f.size() < 7 || f[0].find('*') != std::string::npos || f[0].rfind("V/V", 0) == 0) continue;
    std::string path = f[1];
    if (path.find(':') != std::string::npos || path[0] == '$') continue;
    std::replace(path.begin(), path.end(), '/', '\\');
    std::size_t cut = path.rfind('\\');
    std::string folder = cut == std::string::npos ? "" : path.substr(0, cut);
    ToolEntry e;
    e.name = cut == std::string::npos ? path : path.substr(cut + 1);
    e.folder = f[0].rfind("d/d", 0) == 0;
    e.size = e.folder ? 0 : std::stoull(f[6]);
    e.time = f[2].substr(0, 19);
    e.record = std::stoull(f[0].substr(4));
    listing[folder].push_back(e);
    if (e.folder) listing[path];
  }
  listing[""];
  return listing;
}

bool LinkInNtfsImage(const fs::path& image, const std::string& existing, const std::string& newName) {
  return LinkInNtfsImage(image, existing, std::vector<std::string>{newName});
}

bool LinkInNtfsImage(const fs::path& image, const std::string& existing, const std::vector<std::string>& newNames) {
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
  if (!vol) return false;
  ntfschar* old = nullptr;
  int const oldLength = ntfs_mbstoucs(existing.c_str(), &old);
  ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
  ntfs_inode* file = nullptr;
  if (root && oldLength > 0) {
    u64 const ref = ntfs_inode_lookup_by_name(root, old, oldLength);
    if (ref != static_cast<u64>(-1)) file = ntfs_inode_open(vol, ref);
  }
  bool linked = root && file;
  for (const std::string& newName : newNames) {
    ntfschar* name = nullptr;
    int const length = ntfs_mbstoucs(newName.c_str(), &name);
    linked = linked && length > 0 && ntfs_link(file, root, name, static_cast<u8>(length)) == 0;
    std::free(name);
  }
  std::free(old);
  if (file) ntfs_inode_close(file);
  if (root) ntfs_inode_close(root);
  return ntfs_umount(vol, FALSE) == 0 && linked;
}

bool AddToNtfsImage(const fs::path& image, const FileList& entries) {
  std::vector<win::storage::NtfsTreeEntry> tree;
  for (const auto& [path, content] : entries) {
    bool const folder = !path.empty() && path.back() == '\\';
    tree.push_back({folder ? path.substr(0, path.size() - 1) : path, folder, content, false});
  }
  return win::storage::AddNtfsTree(image.string(), tree);
}

}  // namespace zelvo::test
