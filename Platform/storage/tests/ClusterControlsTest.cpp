// Where files lie on image volumes, as the cluster controls report it: retrieval pointers on file
// handles checked against sleuthkit's istat and mtools' mshowfat on the same images.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Synch.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win;
using namespace zelvo::test;
using win::storage::FileSystemFacts;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void Tool(const std::vector<std::string>& args) {
  int code = 0;
  std::string out = RunCapture(args, &code, true);
  ASSERT_EQ(code, 0) << args[0] << ": " << out;
}

std::string Text(const std::vector<storage::Run>& runs) {
  std::ostringstream s;
  for (const auto& r : runs) s << r.vcn << "+" << r.length << "@" << r.lcn << " ";
  return s.str();
}

// Every extent of a handle's stream, asked for `perCall` extents at a time as a caller pages
// through them: each call but the last answers ERROR_MORE_DATA.
struct Pointers {
  std::vector<storage::Run> runs;
  DWORD error = ERROR_SUCCESS;  // the last call's
  int calls = 0;
};
Pointers ReadPointers(HANDLE h, std::size_t perCall = 100) {
  Pointers p;
  std::int64_t vcn = 0;
  std::vector<std::uint8_t> in(kStartingVcnInputSize), out(kRetrievalPointersExtents + perCall * kRetrievalPointersExtentSize);
  for (; p.calls < 1000; ++p.calls) {
    WriteLe64(in, 0, static_cast<std::uint64_t>(vcn));
    DWORD returned = 0;
    SetLastError(kSentinel);
    bool ok = DeviceIoControl(h, FSCTL_GET_RETRIEVAL_POINTERS, in.data(), DWORD(in.size()), out.data(), DWORD(out.size()), &returned);
    p.error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && p.error != ERROR_MORE_DATA) break;
    std::uint32_t count = ReadLe32(&out[kRetrievalPointersExtentCount]);
    EXPECT_EQ(returned, kRetrievalPointersExtents + count * kRetrievalPointersExtentSize);
    std::uint64_t at = ReadLe64(&out[kRetrievalPointersStartingVcn]);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* e = &out[kRetrievalPointersExtents + i * kRetrievalPointersExtentSize];
      std::uint64_t next = ReadLe64(e + kExtentNextVcn);
      p.runs.push_back({at, next - at, static_cast<std::int64_t>(ReadLe64(e + kExtentLcn))});
      at = next;
    }
    vcn = static_cast<std::int64_t>(at);
    if (ok) {
      ++p.calls;
      break;
    }
  }
  return p;
}

class ClusterControlsTest : public MachineTest {
 protected:
  void Attach(const fs::path& image, char letter) {
    VolumeEntry v;
    v.source = image.string();
    v.driveLetter = letter;
    ASSERT_TRUE(AddVolume(v)) << GetLastError();
  }

  // frag.bin in two runs, a named stream beside it, a sparse file, a resident one, and enough
  // names in the root for its index to leave the root's record. The ntfs-3g tools make it once
  // per process (some 45 runs of them); each test gets a copy of its own in its machine.
  fs::path MakeNtfs() {
    static const TempDir once;
    const fs::path original = once.path() / "clusters-ntfs.img";
    std::error_code ec;
    if (!fs::exists(original)) {
      const fs::path img = once.path() / "clusters-ntfs.img.new";
      fs::remove(img, ec);
      bool whole = MakeNtfsImage(img, 16u << 20, "CLUSTERS", 4096,
                                 {{"frag.bin", Noise(20000, 1)}, {"other.bin", Noise(20000, 2)}, {"empty.bin", ""},
                                  {"tiny.txt", "tiny"}});
      EXPECT_TRUE(whole);
      fs::path src = once.path() / "stream.bin";
      std::ofstream(src, std::ios::binary) << Noise(9000, 3);
      const std::string i = img.string();
      auto tool = [&whole](const std::vector<std::string>& args) {
        if (!whole) return;
        int code = 0;
        std::string out = RunCapture(args, &code, true);
        EXPECT_EQ(code, 0) << args[0] << ": " << out;
        whole = code == 0;
      };
      tool({"ntfsfallocate", "-l", "40960", "-o", "20480", i, "frag.bin"});
      tool({"ntfscp", "-q", "-N", "extra", i, src.string(), "frag.bin"});
      tool({"ntfsfallocate", "-o", "40960", "-l", "8192", i, "empty.bin"});
      for (int n = 0; n < 40; ++n) tool({"ntfscp", "-q", i, src.string(), "name number " + std::to_string(n) + " made long.txt"});
      if (whole) fs::rename(img, original, ec);
    }
    fs::path img = MachinePath() / "clusters-ntfs.img";
    fs::copy_file(original, img, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "the NTFS image could not be made: " << ec.message();
    return img;
  }

  std::uint64_t RecordOf(const fs::path& img, const std::string& name) {
    ToolListing listing = FlsListing(img);
    for (const auto& e : listing[""])
      if (e.name == name) return e.record;
    ADD_FAILURE() << name << " is not in fls's listing";
    return 0;
  }
};

TEST_F(ClusterControlsTest, RetrievalPointersOnNtfsEqualIstat) {
  fs::path img = MakeNtfs();
  Attach(img, 'N');
  struct Row {
    const char* name;
    std::string path;
    std::string record;     // whose istat runs
    std::string attribute;  // which of them
    DWORD flags;
  } rows[] = {
      {"a file in two runs", "N:\\frag.bin", "frag.bin", "$DATA", 0},
      {"its named stream", "N:\\frag.bin:extra:$DATA", "frag.bin", "$DATA:extra", 0},
      {"a stream named without its type", "N:\\FRAG.BIN:Extra", "frag.bin", "$DATA:extra", 0},
      {"a sparse file: LCN -1 for its hole", "N:\\empty.bin", "empty.bin", "$DATA", 0},
      {"the root folder: its index allocation", "N:\\", "", "$INDEX_ALLOCATION:$I30", FILE_FLAG_BACKUP_SEMANTICS},
  };
  for (const Row& r : rows) {
    std::uint64_t record = r.record.empty() ? 5 : RecordOf(img, r.record);
    std::vector<storage::Run> expected = IstatRuns(img, record)[r.attribute];
    ASSERT_FALSE(expected.empty()) << r.name;
    HANDLE h = CreateFile(r.path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, r.flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << r.name << ": " << GetLastError();
    Pointers whole = ReadPointers(h);
    EXPECT_EQ(whole.error, ERROR_SUCCESS) << r.name;
    EXPECT_EQ(Text(whole.runs), Text(expected)) << r.name;
    // One extent per call: as many calls as extents, each but the last ERROR_MORE_DATA.
    Pointers paged = ReadPointers(h, 1);
    EXPECT_EQ(paged.error, ERROR_SUCCESS) << r.name;
    EXPECT_EQ(paged.calls, int(expected.size())) << r.name;
    EXPECT_EQ(Text(paged.runs), Text(expected)) << r.name;
    CloseHandle(h);
  }
  // The stream's own data reads through its handle.
  HANDLE h = CreateFile("N:\\frag.bin:extra", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string data(9000, '\0');
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, data.data(), DWORD(data.size()), &got));
  EXPECT_EQ(got, 9000u);
  EXPECT_TRUE(data == Noise(9000, 3));
  LONGLONG size = 0;
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 9000);
  CloseHandle(h);
}

TEST_F(ClusterControlsTest, RetrievalPointersRefuseAsWindowsDoes) {
  fs::path img = MakeNtfs();
  Attach(img, 'N');
  HANDLE frag = CreateFile("N:\\frag.bin", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
  HANDLE tiny = CreateFile("N:\\tiny.txt", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(frag, INVALID_HANDLE_VALUE);
  ASSERT_NE(tiny, INVALID_HANDLE_VALUE);
  std::vector<storage::Run> runs = IstatRuns(img, RecordOf(img, "frag.bin"))["$DATA"];
  ASSERT_EQ(runs.size(), 2u);
  const std::uint64_t end = runs.back().vcn + runs.back().length;
  struct Row {
    const char* name;
    HANDLE h;
    std::int64_t vcn;
    DWORD inSize, outSize;
    DWORD error;
    std::uint64_t startingVcn = 0;  // on success or ERROR_MORE_DATA
  } rows[] = {
      {"a resident file has no clusters", tiny, 0, 8, 64, ERROR_HANDLE_EOF},
      {"a VCN past the end", frag, std::int64_t(end), 8, 64, ERROR_HANDLE_EOF},
      {"a VCN inside the second run starts at that run", frag, std::int64_t(runs[1].vcn + 1), 8, 64, ERROR_SUCCESS, runs[1].vcn},
      {"a VCN inside the first run, room for one extent", frag, 1, 8, 32, ERROR_MORE_DATA, 0},
      {"a negative VCN", frag, -1, 8, 64, ERROR_INVALID_PARAMETER},
      {"input too short", frag, 0, 7, 64, ERROR_INVALID_PARAMETER},
      {"no room for one extent", frag, 0, 8, 31, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Row& r : rows) {
    std::vector<std::uint8_t> in(8), out(64, 0xCC);
    WriteLe64(in, 0, static_cast<std::uint64_t>(r.vcn));
    DWORD returned = 99;
    SetLastError(kSentinel);
    bool ok = DeviceIoControl(r.h, FSCTL_GET_RETRIEVAL_POINTERS, in.data(), r.inSize, out.data(), r.outSize, &returned);
    EXPECT_EQ(ok, r.error == ERROR_SUCCESS) << r.name;
    EXPECT_EQ(ok ? DWORD(ERROR_SUCCESS) : GetLastError(), r.error) << r.name;
    if (r.error == ERROR_SUCCESS || r.error == ERROR_MORE_DATA) {
      EXPECT_EQ(ReadLe64(&out[kRetrievalPointersStartingVcn]), r.startingVcn) << r.name;
      EXPECT_EQ(ReadLe32(&out[kRetrievalPointersExtentCount]), 1u) << r.name;
      EXPECT_EQ(returned, 32u) << r.name;
    } else {
      EXPECT_EQ(returned, 0u) << r.name;
    }
  }
  CloseHandle(frag);
  CloseHandle(tiny);

  // A file of a folder drive has no clusters to report; a handle of another kind is no file.
  std::ofstream(MachinePath() / "drive_c" / "host.bin") << "host";
  HANDLE host = CreateFile("C:\\host.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  HANDLE event = CreateEvent(nullptr, true, false);
  std::vector<std::uint8_t> in(8, 0), out(64);
  DWORD returned = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(DeviceIoControl(host, FSCTL_GET_RETRIEVAL_POINTERS, in.data(), 8, out.data(), 64, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeviceIoControl(event, FSCTL_GET_RETRIEVAL_POINTERS, in.data(), 8, out.data(), 64, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(host);
  CloseHandle(event);
  // Other stream types, and streams a FAT file cannot have, are no names.
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFile("N:\\frag.bin:extra:$BITMAP", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFile("N:\\frag.bin:missing", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ClusterControlsTest, RetrievalPointersOnFatEqualMshowfat) {
  fs::path img = MachinePath() / "clusters-fat.img";
  ASSERT_TRUE(MakeFatImage(img, 12, 4u << 20, "FAT", {{"a.bin", Noise(9000, 1)}, {"b.bin", Noise(9000, 2)}}));
  const std::string i = img.string();
  fs::path big = MachinePath() / "c.bin";
  std::ofstream(big, std::ios::binary) << Noise(30000, 3);
  Tool({"mdel", "-i", i, "::/a.bin"});
  Tool({"mcopy", "-i", i, big.string(), "::/c.bin"});  // fills a.bin's hole, then goes on after b.bin
  Tool({"mmd", "-i", i, "::/dir"});
  Attach(img, 'F');
  struct Row {
    const char* name;
    std::string path, tool;
    DWORD flags;
  } rows[] = {
      {"a file in two runs", "F:\\c.bin", "::/c.bin", 0},
      {"a file in one", "F:\\b.bin", "::/b.bin", 0},
      {"a folder's chain", "F:\\dir", "::/dir", FILE_FLAG_BACKUP_SEMANTICS},
      {"a whole-file stream name", "F:\\c.bin::$DATA", "::/c.bin", 0},
  };
  for (const Row& r : rows) {
    std::vector<storage::Run> expected = MshowfatRuns(img, r.tool);
    ASSERT_FALSE(expected.empty()) << r.name;
    HANDLE h = CreateFile(r.path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, r.flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << r.name << ": " << GetLastError();
    Pointers p = ReadPointers(h);
    EXPECT_EQ(p.error, ERROR_SUCCESS) << r.name;
    EXPECT_EQ(Text(p.runs), Text(expected)) << r.name;
    CloseHandle(h);
  }
  EXPECT_EQ(MshowfatRuns(img, "::/c.bin").size(), 2u);
  // FAT12's root folder lies before the clusters; a FAT file has no named streams.
  HANDLE root = CreateFile("F:\\", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadPointers(root).error, ERROR_HANDLE_EOF);
  CloseHandle(root);
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFile("F:\\b.bin:s", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// ---------------------------------------------------------------- file records and raw reads

struct Record {
  bool ok = false;
  DWORD error = ERROR_SUCCESS;
  std::uint64_t number = 0;
  std::vector<std::uint8_t> bytes;
};
Record AskRecord(HANDLE volume, std::uint64_t reference, DWORD outSize = 64 * 1024) {
  Record r;
  std::vector<std::uint8_t> in(kNtfsFileRecordInputSize), out(outSize);
  WriteLe64(in, 0, reference);
  DWORD returned = 0;
  SetLastError(kSentinel);
  r.ok = DeviceIoControl(volume, FSCTL_GET_NTFS_FILE_RECORD, in.data(), DWORD(in.size()), out.data(), outSize, &returned);
  if (!r.ok) {
    r.error = GetLastError();
    return r;
  }
  r.number = ReadLe64(&out[kNtfsFileRecordReferenceNumber]);
  std::uint32_t length = ReadLe32(&out[kNtfsFileRecordLength]);
  EXPECT_EQ(returned, kNtfsFileRecordBuffer + length);
  r.bytes.assign(out.begin() + kNtfsFileRecordBuffer, out.begin() + kNtfsFileRecordBuffer + length);
  return r;
}

TEST_F(ClusterControlsTest, FileRecordsWalkedDownwardsAreTheRecordsIlsFindsInUse) {
  fs::path img = MakeNtfs();
  Attach(img, 'N');
  HANDLE volume = CreateFile("\\\\.\\N:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  // The engine's walk: from far beyond the MFT down, each answer the highest in use at or below.
  std::vector<std::uint64_t> walked;
  Record r = AskRecord(volume, 1ull << 40);
  for (int guard = 0; r.ok && guard < 10000; ++guard) {
    walked.insert(walked.begin(), r.number);
    ASSERT_EQ(std::memcmp(r.bytes.data(), "FILE", 4), 0) << r.number;
    if (r.number >= 64) {  // istat's header values for the files made here
      auto [sequence, links] = IstatSequenceAndLinks(img, r.number);
      EXPECT_EQ(ReadLe16(&r.bytes[0x10]), sequence) << r.number;
      EXPECT_EQ(ReadLe16(&r.bytes[0x12]), links) << r.number;
    }
    if (r.number == 0) break;
    r = AskRecord(volume, r.number - 1);
  }
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(walked, IlsAllocated(img));

  // The update sequence is undone: each sector's last two bytes are the ones the array kept.
  std::uint64_t frag = RecordOf(img, "frag.bin");
  Record rec = AskRecord(volume, frag | (7ull << 48));  // the sequence number plays no part
  ASSERT_TRUE(rec.ok);
  EXPECT_EQ(rec.number, frag);
  std::uint16_t usa = ReadLe16(&rec.bytes[4]);
  for (std::size_t sector = 1; sector < rec.bytes.size() / 512; ++sector)
    EXPECT_EQ(ReadLe16(&rec.bytes[sector * 512 - 2]), ReadLe16(&rec.bytes[usa + 2 * sector])) << sector;
  CloseHandle(volume);
}

TEST_F(ClusterControlsTest, FileRecordsRefuseAsWindowsDoes) {
  fs::path ntfs = MakeNtfs();
  Attach(ntfs, 'N');
  fs::path fat = MachinePath() / "records-fat.img";
  ASSERT_TRUE(MakeFatImage(fat, 12, 4u << 20, "FAT"));
  Attach(fat, 'F');
  HANDLE n = CreateFile("\\\\.\\N:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  HANDLE f = CreateFile("\\\\.\\F:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  HANDLE noData = CreateFile("\\\\.\\N:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
  struct Row {
    const char* name;
    HANDLE h;
    DWORD inSize, outSize;
    DWORD error;
  } rows[] = {
      {"a FAT volume has no file records", f, 8, 4096, ERROR_INVALID_FUNCTION},
      {"room for less than a whole record", n, 8, 12 + 1023, ERROR_INSUFFICIENT_BUFFER},
      {"input too short", n, 7, 4096, ERROR_INVALID_PARAMETER},
      {"a handle without data access", noData, 8, 4096, ERROR_ACCESS_DENIED},
      {"room for exactly one record", n, 8, 12 + 1024, ERROR_SUCCESS},
  };
  for (const Row& r : rows) {
    std::vector<std::uint8_t> in(8, 0), out(r.outSize);
    DWORD returned = 0;
    SetLastError(kSentinel);
    bool ok = DeviceIoControl(r.h, FSCTL_GET_NTFS_FILE_RECORD, in.data(), r.inSize, out.data(), r.outSize, &returned);
    EXPECT_EQ(ok ? DWORD(ERROR_SUCCESS) : GetLastError(), r.error) << r.name;
  }
  CloseHandle(n);
  CloseHandle(f);
  CloseHandle(noData);
}

TEST_F(ClusterControlsTest, RawReadsOfAVolumeHandleAreTheImagesBytes) {
  fs::path img = MakeNtfs();
  Attach(img, 'N');
  std::string const image = WholeFileBytes(img);
  std::vector<storage::Run> runs = IstatRuns(img, RecordOf(img, "frag.bin"))["$DATA"];
  ASSERT_EQ(runs.size(), 2u);
  HANDLE volume = CreateFile("\\\\.\\N:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  // The second run of frag.bin, read at its cluster: the file's bytes from 20480 on.
  std::string cluster(4096, '\0');
  LONGLONG at = 0;
  ASSERT_TRUE(SetFilePointerEx(volume, runs[1].lcn * 4096, &at, FILE_BEGIN));
  EXPECT_EQ(at, runs[1].lcn * 4096);
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(volume, cluster.data(), 4096, &got)) << GetLastError();
  EXPECT_EQ(got, 4096u);
  EXPECT_TRUE(cluster == image.substr(std::size_t(runs[1].lcn) * 4096, 4096));
  std::string first(512, '\0');
  ASSERT_TRUE(SetFilePointerEx(volume, std::int64_t(runs[0].lcn) * 4096, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(volume, first.data(), 512, &got));
  EXPECT_TRUE(first == Noise(20000, 1).substr(0, 512));

  struct Row {
    const char* name;
    LONGLONG seek;
    DWORD method;
    DWORD length;
    DWORD error, got;
  } rows[] = {
      {"the boot sector", 0, FILE_BEGIN, 512, ERROR_SUCCESS, 512},
      {"half a sector's offset", 256, FILE_BEGIN, 512, ERROR_INVALID_PARAMETER, 0},
      {"half a sector's length", 0, FILE_BEGIN, 256, ERROR_INVALID_PARAMETER, 0},
      {"the last sector from the end", -512, FILE_END, 1024, ERROR_SUCCESS, 512},
      {"at the end", 0, FILE_END, 512, ERROR_SUCCESS, 0},
  };
  for (const Row& r : rows) {
    std::string buffer(r.length, '\0');
    LONGLONG pos = 0;
    ASSERT_TRUE(SetFilePointerEx(volume, r.seek, &pos, r.method)) << r.name;
    DWORD n = 99;
    SetLastError(kSentinel);
    bool ok = ReadFile(volume, buffer.data(), r.length, &n);
    EXPECT_EQ(ok ? DWORD(ERROR_SUCCESS) : GetLastError(), r.error) << r.name;
    EXPECT_EQ(n, r.got) << r.name;
    EXPECT_TRUE(!ok || buffer.substr(0, n) == image.substr(std::size_t(pos), n)) << r.name;
  }
  SetLastError(kSentinel);
  EXPECT_FALSE(SetFilePointerEx(volume, -1, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  CloseHandle(volume);

  // C: is a folder of the host: no bytes to read; a handle without data access reads nothing.
  HANDLE c = CreateFile("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  HANDLE noData = CreateFile("\\\\.\\N:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
  for (auto [h, error] : {std::pair{c, ERROR_INVALID_FUNCTION}, std::pair{noData, ERROR_ACCESS_DENIED}}) {
    SetLastError(kSentinel);
    EXPECT_FALSE(ReadFile(h, first.data(), 512, &got));
    EXPECT_EQ(GetLastError(), error);
    CloseHandle(h);
  }
}

// A boot sector damaged in its record size reads every record at the wrong stride: the volume is
// refused, as ntfsinfo refuses it, never reported with wrong figures. A record that names another
// number is that record's damage alone.
TEST_F(ClusterControlsTest, AWrongRecordSizeIsRefusedAsNtfsinfoRefusesIt) {
  fs::path img = MakeNtfs();
  std::string const clean = WholeFileBytes(img);
  struct Row {
    const char* name;
    std::uint8_t clustersPerRecord;  // boot sector byte 0x40; 0xF6 (1024 bytes) is right
  } rows[] = {{"2048-byte records", 0xF5}, {"512-byte records", 0xF7}, {"one cluster a record", 0x01}};
  char letter = 'P';
  for (const Row& r : rows) {
    fs::path bad = MachinePath() / (std::string("bad-") + letter + ".img");
    std::string bytes = clean;
    bytes[0x40] = static_cast<char>(r.clustersPerRecord);
    std::ofstream(bad, std::ios::binary) << bytes;
    int code = 0;
    RunCapture({"ntfsinfo", "-m", bad.string()}, &code);
    EXPECT_NE(code, 0) << r.name << ": ntfsinfo took it";
    Attach(bad, letter);
    std::string root = std::string(1, letter) + ":\\";
    SetLastError(kSentinel);
    EXPECT_FALSE(GetVolumeInformation(root, nullptr, nullptr, nullptr, nullptr, nullptr)) << r.name;
    EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME) << r.name;
    EXPECT_FALSE(GetVolumeDiagnostic().empty()) << r.name;
    SetLastError(kSentinel);
    EXPECT_EQ(GetFileAttributes(root + "frag.bin"), INVALID_FILE_ATTRIBUTES) << r.name;
    EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME) << r.name;
    ++letter;
  }

  // frag.bin's record claims another number: the control refuses that record with 1392 and
  // still serves the others.
  std::uint64_t frag = RecordOf(img, "frag.bin");
  FileSystemFacts facts;
  auto source = storage::OpenFileSource(img.string());
  ASSERT_FALSE(storage::ReadFileSystemFacts(*source, facts, false));
  std::string bytes = clean;
  std::size_t at = std::size_t(facts.mftStartLcn * facts.bytesPerCluster + frag * 1024 + 0x2C);
  bytes[at] = static_cast<char>(bytes[at] + 1);
  fs::path renumbered = MachinePath() / "renumbered.img";
  std::ofstream(renumbered, std::ios::binary) << bytes;
  Attach(renumbered, 'K');
  HANDLE volume = CreateFile("\\\\.\\K:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  Record damaged = AskRecord(volume, frag);
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.error, ERROR_FILE_CORRUPT);
  EXPECT_NE(GetVolumeDiagnostic().find("says it is record"), std::string::npos) << GetVolumeDiagnostic();
  Record other = AskRecord(volume, frag + 1);
  EXPECT_TRUE(other.ok) << other.error;
  EXPECT_EQ(other.number, frag + 1);
  CloseHandle(volume);
}

// E: of the default machine: NTFS made by the ntfs-3g tools, with a file in two runs and a named
// stream, as sleuthkit reads the image.
TEST_F(ClusterControlsTest, DefaultMachineHasAnNtfsDataVolume) {
  std::string label, fsName;
  ASSERT_TRUE(GetVolumeInformation("E:\\", &label, nullptr, nullptr, nullptr, &fsName)) << GetLastError();
  EXPECT_EQ(label, "NTFSDATA");
  EXPECT_EQ(fsName, "NTFS");
  fs::path img = MachinePath() / "storage" / "volume_e.img";
  ToolListing listing = FlsListing(img);
  std::vector<std::string> names;
  for (const auto& e : listing[""]) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Between.bin", "Documents", "Fragmented.bin", "Readme.txt"}));
  HANDLE h = CreateFile("E:\\Fragmented.bin", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Pointers p = ReadPointers(h);
  CloseHandle(h);
  EXPECT_EQ(p.runs.size(), 2u);
  EXPECT_EQ(Text(p.runs), Text(IstatRuns(img, RecordOf(img, "Fragmented.bin"))["$DATA"]));
  h = CreateFile("E:\\Readme.txt:Summary:$DATA", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  char text[64] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, text, sizeof text, &got));
  EXPECT_EQ(std::string(text, got), "A stream beside Readme.txt's data.\r\n");
  CloseHandle(h);
}

}  // namespace
