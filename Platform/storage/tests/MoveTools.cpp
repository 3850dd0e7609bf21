// Test helpers for cluster moves (see MoveTools.h).
#include "Platform/storage/tests/MoveTools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "Platform/core/KeptFile.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win;

namespace zelvo::test {

std::uint64_t RecordEnd(const fs::path& record) {
  std::ifstream in(record, std::ios::binary);
  char head[24] = {};
  in.read(head, sizeof head);
  if (in.gcount() != sizeof head || std::string_view(head, 9) != "ZVMOVE 2\n") return 0;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= std::uint64_t(std::uint8_t(head[16 + i])) << (8 * i);
  return 64 + length;
}

bool HoldsMoves(const fs::path& record) {
  std::ifstream in(record, std::ios::binary);
  char head[9] = {};
  in.read(head, sizeof head);
  return std::string_view(head, static_cast<std::size_t>(in.gcount())) == "ZVMOVE 1\n" || RecordEnd(record) > 64;
}

std::vector<fs::path> MoveRecords(const fs::path& folder, const std::string& part) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().find(part) == std::string::npos) continue;
    if (e.path().extension() == ".move" && !HoldsMoves(e.path())) continue;
    found.push_back(e.path());
  }
  return found;
}

void WaitUntilSettled(const fs::path& image) {
  for (;;) {
    std::optional<FileStamp> const stamp = StampOfPath(image.string());
    if (!stamp || storage::ImageStampSettled(*stamp, FileClockNowNs())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {
void DescribeFolder(const storage::VolumeFiles& view, const std::string& folder, const std::vector<std::string>& streams,
                    int depth, std::ostringstream& out) {
  std::vector<storage::VolumeFileEntry> entries;
  out << "folder '" << folder << "': " << view.List(folder, entries) << "\n";
  for (const storage::VolumeFileEntry& e : entries) {
    std::string const path = folder.empty() ? e.name : folder + "\\" + e.name;
    storage::VolumeFileEntry stat;
    out << path << " [" << e.shortName << "] " << e.attributes << " " << e.size << " " << e.creationTime << " "
        << e.lastWriteTime << " " << e.lastAccessTime << " id " << e.fileId << " key " << e.folderKey << " stat "
        << view.Stat(path, stat) << " " << stat.fileId << " " << stat.attributes << " " << stat.size << " "
        << stat.creationTime << " " << stat.lastWriteTime << " " << stat.lastAccessTime << " " << stat.folderKey << "\n";
    std::vector<std::string> names = {""};
    names.insert(names.end(), streams.begin(), streams.end());
    for (const std::string& name : names) {
      storage::VolumeStream s;
      out << "  stream '" << name << "': " << view.Stream(e.fileId, name, s) << " " << s.size << " " << s.flags;
      for (const storage::Run& r : s.runs) out << " " << r.vcn << "+" << r.length << "@" << r.lcn;
      if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY) || !name.empty()) {
        std::string bytes(64u << 10, '\0');
        std::size_t got = 0;
        DWORD const rc = view.ReadStream(e.fileId, name, 0, bytes.data(), bytes.size(), got);
        bytes.resize(got);
        out << " read " << rc << " " << got << " " << std::hash<std::string>{}(bytes);
      }
      out << "\n";
    }
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) && depth < 8) DescribeFolder(view, path, streams, depth + 1, out);
  }
}
}  // namespace

std::string DescribeView(const storage::VolumeFiles& view, const std::vector<std::string>& streams) {
  std::ostringstream out;
  DescribeFolder(view, "", streams, 0, out);
  return out.str();
}

const FatShape kFatShapes[3] = {
    {"fat12", 12, 2u << 20, 4},
    {"fat16", 16, 16u << 20, 4},
    {"fat32", 32, 40u << 20, 1},
};

namespace {

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

bool Tool(const std::vector<std::string>& argv) {
  int code = -1;
  RunCapture(argv, &code);
  return code == 0;
}

}  // namespace

bool FragmentedFat::Make(const fs::path& image, const FatShape& shape, char letter) {
  image_ = image;
  letter_ = letter;
  bytesPerCluster_ = static_cast<std::uint32_t>(shape.sectorsPerCluster) * 512;
  std::size_t const c = bytesPerCluster_;
  if (!MakeFatImage(image, shape.bits, shape.bytes, "MOVES", {}, shape.sectorsPerCluster)) return false;
  // A, B and C side by side; B deleted; D fills B's hole and goes on after C.
  fs::path const src = image.parent_path() / "move-src";
  fs::create_directories(src / "DIR");
  std::map<std::string, std::string> all = {{"A.BIN", Bytes(3 * c + 100, 1)},
                                            {"B.BIN", Bytes(4 * c, 2)},
                                            {"C.BIN", Bytes(5 * c - 7, 3)},
                                            {"D.BIN", Bytes(7 * c - 50, 4)}};
  auto put = [&](const std::string& name) {
    std::ofstream(src / name, std::ios::binary) << all[name];
    return Tool({"mcopy", "-i", image.string(), (src / name).string(), "::/" + name});
  };
  if (!put("A.BIN") || !Tool({"mmd", "-i", image.string(), "::/DIR"}) || !put("B.BIN") || !put("C.BIN") ||
      !Tool({"mdel", "-i", image.string(), "::/B.BIN"}))
    return false;
  if (shape.bits == 32) {
    // FSInfo's hint would send D past C; without it mtools fills B's hole first.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t bs[512];
    f.read(reinterpret_cast<char*>(bs), sizeof bs);
    f.seekp(std::streamoff(ReadLe16(bs + 48)) * 512 + 492);
    f.write("\xFF\xFF\xFF\xFF", 4);
    if (!f) return false;
  }
  if (!put("D.BIN")) return false;
  // The folder grows past its first cluster after D, so it is in pieces too.
  std::vector<std::string> copy = {"mcopy", "-i", image.string()};
  for (std::size_t i = 0; i < c / 96 + 4; ++i) {
    fs::path const f = src / "DIR" / ("Long file name " + std::to_string(i) + ".txt");
    std::ofstream(f, std::ios::binary) << "entry " << i;
    copy.push_back(f.string());
  }
  copy.push_back("::/DIR/");
  if (!Tool(copy)) return false;
  all.erase("B.BIN");
  files_ = all;
  VolumeEntry entry;
  entry.source = image.string();
  entry.driveLetter = letter;
  return AddVolume(entry);
}

std::vector<std::uint32_t> FragmentedFat::Clusters(const std::string& name) const {
  std::string const out = RunCapture({"mshowfat", "-i", image_.string(), "::/" + name});
  std::vector<std::uint32_t> clusters;
  std::regex const run(R"(<(\d+)(?:-(\d+))?>)");
  for (std::sregex_iterator it(out.begin(), out.end(), run), end; it != end; ++it) {
    std::uint32_t const first = static_cast<std::uint32_t>(std::stoul((*it)[1]));
    std::uint32_t const last = (*it)[2].matched ? static_cast<std::uint32_t>(std::stoul((*it)[2])) : first;
    for (std::uint32_t c = first; c <= last; ++c) clusters.push_back(c);
  }
  return clusters;
}

std::string FragmentedFat::Content(const std::string& name) const {
  return RunCapture({"mcopy", "-n", "-i", image_.string(), "::/" + name, "-"});
}

int FragmentedFat::Fsck(std::string* report) const {
  int code = -1;
  std::string out = RunCapture({"fsck.fat", "-n", image_.string()}, &code, true);
  if (report) *report = out;
  return code;
}

std::int64_t FragmentedFat::FreeLcnAfterAll(std::uint32_t count) const {
  auto source = storage::OpenFileSource(image_.string());
  storage::FileSystemFacts facts;
  if (!source || storage::ReadFileSystemFacts(*source, facts, false)) return -1;
  std::vector<std::uint8_t> bits;
  if (storage::ReadVolumeBitmap(*source, facts, 0, facts.clusterCount, bits)) return -1;
  std::uint64_t last = 0;
  for (std::uint64_t lcn = 0; lcn < facts.clusterCount; ++lcn)
    if (bits[lcn / 8] & (1u << (lcn % 8))) last = lcn;
  return last + 1 + count <= facts.clusterCount ? static_cast<std::int64_t>(last + 1) : -1;
}

std::string FragmentedFat::Check() const {
  for (const auto& [name, content] : files_)
    if (Content(name) != content) return name + " does not read back as it was";
  std::string report;
  if (int code = Fsck(&report); code != 0) return "fsck.fat -n exits " + std::to_string(code) + ":\n" + report;
  int code = -1;
  std::string const listing = RunCapture({"mdir", "-b", "-i", image_.string(), "::/DIR"}, &code);
  std::size_t const expected = bytesPerCluster_ / 96 + 4;
  std::size_t const lines = static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n'));
  if (code != 0 || lines != expected) return "DIR lists " + std::to_string(lines) + " entries";
  return "";
}

bool FragmentedNtfs::Make(const fs::path& image, char letter) {
  image_ = image;
  letter_ = letter;
  fs::path const src = image.parent_path() / "move-src";
  fs::create_directories(src);
  files_ = {{"frag.bin", Bytes(40000, 1)}, {"gap.bin", Bytes(8192, 2)}, {"frag.bin:alt", Bytes(9000, 3)},
            {"small.txt", "tiny"}};
  auto file = [&](const std::string& name, const std::string& content) {
    fs::path const p = src / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  };
  std::string const img = image.string();
  // frag.bin's first two clusters, then gap.bin, then frag.bin grows past it.
  bool const made =
      MakeNtfsImage(image, 16u << 20, "MOVES", 4096, {{"frag.bin", files_["frag.bin"].substr(0, 8192)}, {"gap.bin", files_["gap.bin"]}}) &&
      Tool({"ntfsfallocate", "-f", "-l", "40960", img, "frag.bin"}) &&
      Tool({"ntfscp", "-f", img, file("frag.src", files_["frag.bin"]), "frag.bin"}) &&
      Tool({"ntfscp", "-f", "-N", "alt", img, file("alt.src", files_["frag.bin:alt"]), "frag.bin"}) &&
      Tool({"ntfscp", "-f", img, file("small.src", files_["small.txt"]), "small.txt"});
  if (!made) return false;
  VolumeEntry entry;
  entry.source = img;
  entry.driveLetter = letter;
  return AddVolume(entry);
}

std::vector<std::uint32_t> FragmentedNtfs::Clusters(const std::string& name) const {
  std::string record = RunCapture({"ifind", "-n", "/" + name, image_.string()});
  while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();
  std::vector<std::uint32_t> clusters;
  if (record.empty() || record.find_first_not_of("0123456789") != std::string::npos) return clusters;
  auto runs = IstatRuns(image_, std::stoull(record));
  for (const storage::Run& r : runs["$DATA"])
    for (std::uint64_t i = 0; r.lcn >= 0 && i < r.length; ++i) clusters.push_back(static_cast<std::uint32_t>(r.lcn + i));
  return clusters;
}

std::string FragmentedNtfs::Check() const {
  for (const auto& [name, content] : files_) {
    std::size_t const colon = name.find(':');
    std::vector<std::string> args = {"ntfscat", "-f"};
    if (colon != std::string::npos) args.insert(args.end(), {"-n", name.substr(colon + 1)});
    args.insert(args.end(), {image_.string(), name.substr(0, colon)});
    if (RunCapture(args) != content) return name + " does not read back as it was";
  }
  for (const std::vector<std::string>& checker :
       {std::vector<std::string>{"ntfsfix", "-n", image_.string()}, {"ntfsresize", "-i", "-f", image_.string()}}) {
    int code = -1;
    std::string const report = RunCapture(checker, &code, true);
    if (code != 0) return checker[0] + " exits " + std::to_string(code) + ":\n" + report;
  }
  return "";
}

DWORD MoveClusters(HANDLE volume, HANDLE file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count, DWORD inSize,
                   bool flush) {
  std::vector<BYTE> in(kMoveFileDataSize, 0);
  WriteLe64(in, 0, static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(file)));
  WriteLe64(in, 8, static_cast<ULONGLONG>(vcn));
  WriteLe64(in, 16, static_cast<ULONGLONG>(lcn));
  WriteLe32(in, 24, count);
  DWORD returned = 0;
  SetLastError(0xDEADBEEF);
  if (!DeviceIoControl(volume, FSCTL_MOVE_FILE, in.data(), inSize, nullptr, 0, &returned)) return GetLastError();
  if (!flush) return ERROR_SUCCESS;
  SetLastError(0xDEADBEEF);
  return FlushFileBuffers(volume) ? ERROR_SUCCESS : GetLastError();
}

HANDLE OpenVolume(const std::string& drive, win::ACCESS_MASK access) {
  return CreateFile("\\\\.\\" + drive, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
}

HANDLE OpenOnVolume(const std::string& path, bool folder) {
  return CreateFile(path, win::FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                    folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
}

// ---------------------------------------------------------------- the kill loop

namespace {

// What the mover moves: a window of a file between two free regions, far from everything else.
struct Shuttle {
  const char* name;
  bool folder;
  std::int64_t vcn;
  std::uint32_t count;
  std::int64_t region[2];
};

std::vector<Shuttle> Shuttles(const std::string& drive, bool ntfs) {
  // The regions lie past every cluster the fresh image uses; the mover and the checks agree on them.
  HANDLE v = OpenVolume(drive);
  std::vector<BYTE> out(64);
  std::vector<BYTE> in(8, 0);
  DWORD got = 0;
  DeviceIoControl(v, FSCTL_GET_VOLUME_BITMAP, in.data(), 8, out.data(), static_cast<DWORD>(out.size()), &got);
  CloseHandle(v);
  std::int64_t const clusters = static_cast<std::int64_t>(ReadLe64(out.data() + 8));
  if (ntfs) {
    // NTFS keeps $MFTMirr and $LogFile about the middle of the volume: the regions lie past them.
    std::int64_t const base = clusters * 3 / 4;
    return {{"frag.bin", false, 0, 10, {base, base + 20}}, {"gap.bin", false, 0, 2, {base + 40, base + 45}}};
  }
  std::int64_t const base = clusters / 2;
  return {{"D.BIN", false, 0, 7, {base, base + 10}},
          {"A.BIN", false, 1, 2, {base + 20, base + 25}},
          {"DIR", true, 1, 1, {base + 30, base + 32}}};
}

}  // namespace

void MoveForever(const std::string& drive, bool ntfs) {
  std::vector<Shuttle> const shuttles = Shuttles(drive, ntfs);
  HANDLE volume = OpenVolume(drive, win::GENERIC_READ | win::GENERIC_WRITE);
  if (volume == INVALID_HANDLE_VALUE) std::_Exit(2);
  std::vector<HANDLE> files;
  for (const Shuttle& s : shuttles) files.push_back(OpenOnVolume(drive + "\\" + s.name, s.folder));
  for (bool first = true;; first = false) {
    for (std::size_t i = 0; i < shuttles.size(); ++i) {
      const Shuttle& s = shuttles[i];
      if (MoveClusters(volume, files[i], s.vcn, s.region[0], s.count) == ERROR_SUCCESS) continue;
      DWORD const rc = MoveClusters(volume, files[i], s.vcn, s.region[1], s.count);
      if (rc != ERROR_SUCCESS) std::_Exit(static_cast<int>(10 + i));
    }
    if (first) std::ofstream(MoverReadyFile()) << "moving\n";
  }
}

fs::path MoverReadyFile() { return machine::Folder() / "mover.ready"; }

std::string KillLoop(const MovedImage& volume, int rounds, const std::function<int()>& spawnMover, unsigned seed) {
  std::vector<Shuttle> const shuttles = Shuttles(volume.Drive(), volume.Ntfs());
  // Each window's possible places: where the fresh image has it, and its two regions.
  std::map<std::string, std::vector<std::uint32_t>> fresh;
  for (const Shuttle& s : shuttles) fresh[s.name] = volume.Clusters(s.name);
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    std::error_code ec;
    fs::remove(MoverReadyFile(), ec);
    int const pid = spawnMover();
    if (pid <= 0) return "the mover did not start";
    // Until it is moving (or has ended), then a random moment among its moves.
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 30000 && !fs::exists(MoverReadyFile()); waited += 5) {
      if ((ended = ::waitpid(pid, &status, WNOHANG) == pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100000)(random)));
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::string const where = "round " + std::to_string(round) + ": ";
    if (!WIFSIGNALED(status)) return where + "the mover ended by itself with " + std::to_string(WEXITSTATUS(status));
    // The next open recovers.
    HANDLE v = OpenVolume(volume.Drive());
    if (v == INVALID_HANDLE_VALUE) return where + "reopening failed with " + std::to_string(GetLastError());
    CloseHandle(v);
    if (std::string problem = volume.Check(); !problem.empty()) return where + problem;
    for (const Shuttle& s : shuttles) {
      std::vector<std::uint32_t> const now = volume.Clusters(s.name);
      std::vector<std::uint32_t> const& before = fresh[s.name];
      if (now.size() != before.size()) return where + s.name + " changed its length";
      auto window = [&](std::size_t i) { return i >= std::size_t(s.vcn) && i < std::size_t(s.vcn) + s.count; };
      bool inOne = false;
      for (int place = -1; place < 2 && !inOne; ++place) {
        bool all = true;
        for (std::size_t i = 0; i < now.size() && all; ++i) {
          std::uint32_t const expect =
              !window(i) || place < 0 ? before[i]
                                      : static_cast<std::uint32_t>(s.region[place] + volume.FirstCluster() + (i - s.vcn));
          all = now[i] == expect;
        }
        inOne = all;
      }
      if (!inOne) return where + s.name + " lies partly in old and partly in new clusters";
    }
  }
  return "";
}

std::map<std::string, std::string> FatImageFiles(const fs::path& image) {
  std::map<std::string, std::string> files;
  std::istringstream list(RunCapture({"mdir", "-/", "-b", "-i", image.string(), "::/"}));
  for (std::string path; std::getline(list, path);)
    if (!path.empty() && path.back() != '/') files[path] = RunCapture({"mcopy", "-n", "-i", image.string(), path, "-"});
  return files;
}

std::map<std::string, std::string> NtfsImageFiles(const fs::path& image) {
  std::map<std::string, std::string> files;
  std::istringstream list(RunCapture({"fls", "-r", "-p", "-F", image.string()}));
  for (std::string line; std::getline(list, line);) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(tab + 1);
    if (path.empty() || path[0] == '$' || path.find(':') != std::string::npos) continue;
    files[path] = RunCapture({"ntfscat", "-f", image.string(), path});
  }
  return files;
}

namespace {

std::string CheckerFinds(const KilledVolume& volume) {
  int code = -1;
  std::string const report = volume.ntfs ? RunCapture({"ntfsfix", "-n", volume.image.string()}, &code, true)
                                         : RunCapture({"fsck.fat", "-n", volume.image.string()}, &code, true);
  if (code == 0) return "";
  return std::string(volume.ntfs ? "ntfsfix -n" : "fsck.fat -n") + " exits " + std::to_string(code) + ":\n" + report;
}

}  // namespace

int StartOptimize(const std::string& tool, const std::string& drive) {
  SpawnRequest request;
  request.program = tool;
  request.argv = {tool, drive, "optimize"};
  request.nullInput = request.nullOutput = true;
  int pid = 0;
  return SpawnProgram(request, &pid) == 0 ? pid : -1;
}

std::string DefragKillLoop(const KilledVolume& volume, int rounds, const std::function<int()>& spawnOptimize,
                           unsigned seed, int* finished) {
  return DefragKillLoop(
      volume, rounds,
      [&] {
        int const pid = spawnOptimize();
        return OptimizeRun{pid, pid};
      },
      seed, finished);
}

namespace {

// Waits for a process to end by itself, for at most `patience`; its status, or nullopt.
std::optional<int> EndOf(int pid, std::chrono::milliseconds patience) {
  auto const until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    int const got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void KillAndReap(int pid, int& status) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string DefragKillLoop(const KilledVolume& volume, int rounds, const std::function<OptimizeRun()>& start,
                           unsigned seed, int* finished) {
  auto files = [&] { return volume.ntfs ? NtfsImageFiles(volume.image) : FatImageFiles(volume.image); };
  std::map<std::string, std::string> const before = files();
  if (before.empty()) return "the image holds no files";
  fs::path const fresh = volume.image.string() + ".fragmented";
  std::error_code ec;
  fs::copy_file(volume.image, fresh, fs::copy_options::overwrite_existing, ec);
  if (ec) return "the fragmented image could not be kept: " + ec.message();
  std::mt19937 random(seed);
  // The span of a whole optimize, learnt from the rounds that end by themselves.
  auto span = std::chrono::milliseconds(2000);
  int ended = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string const where = "round " + std::to_string(round) + ": ";
    auto const started = std::chrono::steady_clock::now();
    OptimizeRun const run = start();
    if (run.victim <= 0 || run.worker <= 0) {
      if (run.victim > 0 && run.victim != run.worker) {
        int status = 0;
        KillAndReap(run.victim, status);
      }
      return where + "the optimize did not start";
    }
    auto const moment = std::chrono::microseconds(std::uniform_int_distribution<long long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(span).count())(random));
    int status = 0;
    bool byItself = false;
    while (!(byItself = ::waitpid(run.worker, &status, WNOHANG) == run.worker) &&
           std::chrono::steady_clock::now() - started < moment)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (run.victim == run.worker) {
      if (!byItself) {
        KillAndReap(run.victim, status);
        // Killed between its last move and its exit: it ended all the same.
        byItself = WIFEXITED(status);
      }
    } else {
      int victimStatus = 0;
      KillAndReap(run.victim, victimStatus);
      if (!byItself) {
        // The client of the killed process must see it gone and end by itself, not hang.
        std::optional<int> const end = EndOf(run.worker, std::chrono::seconds(30));
        if (!end) {
          KillAndReap(run.worker, status);
          return where + "the client did not end once the process it talked to was killed";
        }
        status = *end;
        if (!WIFEXITED(status)) return where + "the client was ended by a signal";
        // It may have finished just before the kill.
        byItself = WEXITSTATUS(status) == 0;
      }
    }
    if (byItself) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return where + "the optimize ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      ++ended;
    }
    HANDLE v = OpenVolume(volume.drive);
    if (v == INVALID_HANDLE_VALUE) return where + "reopening failed with " + std::to_string(GetLastError());
    CloseHandle(v);
    if (std::string problem = CheckerFinds(volume); !problem.empty()) return where + problem;
    std::map<std::string, std::string> const now = files();
    if (now.size() != before.size()) return where + "the volume lists " + std::to_string(now.size()) + " files";
    for (const auto& [path, content] : before) {
      auto const it = now.find(path);
      if (it == now.end()) return where + path + " is gone";
      if (it->second != content) return where + path + " does not read as it did";
    }
    if (byItself) {
      fs::copy_file(fresh, volume.image, fs::copy_options::overwrite_existing, ec);
      if (ec) return where + "the fragmented image could not be put back: " + ec.message();
    }
  }
  fs::remove(fresh, ec);
  if (finished) *finished = ended;
  return "";
}

}  // namespace zelvo::test
