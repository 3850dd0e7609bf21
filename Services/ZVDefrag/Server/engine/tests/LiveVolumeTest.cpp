// The live engine on the machine's image volumes: open and analysis through the machine's own
// volume and file calls, checked against mtools and sleuthkit.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/BackendLive.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zelvo::test;

namespace {

class CLiveProbe final : public CBackend_Live {
 public:
  using CBackend_Live::CBackend_Live;
  SFileRecord* Find(const std::string& fullPath) {
    for (auto& r : m_FileRecords)
      if (r->FullPath() == fullPath) return r.get();
    return nullptr;
  }
  std::size_t RecordCount() const { return m_FileRecords.size(); }
};

using Runs = std::vector<std::pair<std::uint64_t, std::int64_t>>;
Runs Flat(const std::vector<SRun>& runs) {
  Runs out;
  for (const SRun& r : runs) out.emplace_back(r.NextVcn, r.Lcn);
  return out;
}

// mshowfat's chain of a file as runs: cluster n of the FAT is LCN n - 2.
Runs ShowFatRuns(const fs::path& image, const std::string& path) {
  std::string out = RunCapture({"mshowfat", "-i", image.string(), "::" + path});
  Runs runs;
  std::uint64_t vcn = 0;
  std::regex group(R"(<(\d+)(?:-(\d+))?>)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), group); it != std::sregex_iterator(); ++it) {
    std::uint64_t first = std::stoull((*it)[1]), last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    vcn += last - first + 1;
    runs.emplace_back(vcn, static_cast<std::int64_t>(first) - 2);
  }
  return runs;
}

struct LiveVolume : ::testing::Test {
  MachineScope machine;
  TempDir dir;
  void SetUp() override { ASSERT_TRUE(win::EnsureVolumeTable()); }
  void Add(const fs::path& image, char letter) {
    win::VolumeEntry e;
    e.source = image.string();
    e.driveLetter = letter;
    ASSERT_TRUE(win::AddVolume(e)) << win::GetLastError();
  }
  void Copy(const fs::path& image, const std::string& name, std::size_t bytes) {
    fs::path src = dir.path() / "src.bin";
    std::ofstream(src, std::ios::binary) << std::string(bytes, static_cast<char>('a' + bytes % 26));
    int code = -1;
    RunCapture({"mcopy", "-o", "-i", image.string(), src.string(), "::" + name}, &code, true);
    ASSERT_EQ(code, 0) << name;
  }
};

TEST_F(LiveVolume, FatImageAnalysisAgreesWithMtools) {
  fs::path image = dir.path() / "fat16.img";
  ASSERT_TRUE(MakeFatImage(image, 16, 20u << 20, "LIVE", {}, 4));
  // A file written into the hole another left behind is fragmented.
  Copy(image, "A.BIN", 20000);
  Copy(image, "B.BIN", 9000);
  RunCapture({"mdel", "-i", image.string(), "::A.BIN"});
  RunCapture({"mmd", "-i", image.string(), "::SUB"});
  Copy(image, "SUB/C.BIN", 50000);
  Copy(image, "TINY.TXT", 0);
  Add(image, 'F');

  CLiveProbe engine("F:\\");
  ASSERT_TRUE(engine.Open()) << engine.LastError() << " " << LastEngineDebugOutput();
  EXPECT_EQ(engine.GetFileSystemType(), 1u);
  ASSERT_TRUE(engine.Analyse()) << engine.LastError();
  for (const char* path : {"B.BIN", "SUB\\C.BIN", "SUB"}) {
    SFileRecord* r = engine.Find(path);
    ASSERT_NE(r, nullptr) << path;
    std::string tool = path;
    std::replace(tool.begin(), tool.end(), '\\', '/');
    EXPECT_EQ(Flat(r->Runs), ShowFatRuns(image, tool)) << path;
  }
  EXPECT_TRUE(engine.Find("SUB\\C.BIN")->Fragmented);
  EXPECT_EQ(engine.Find("SUB\\C.BIN")->Size, 50000u);
  EXPECT_TRUE(engine.Find("SUB")->Unmovable);
  EXPECT_EQ(engine.Find("TINY.TXT"), nullptr) << "an empty file has no clusters";
  EXPECT_EQ(engine.GetFileCount(), 2u);
  EXPECT_EQ(engine.GetDirectoryCount(), 1u);
  EXPECT_EQ(engine.GetFragmentedCount(), 1u);
  // Every used cluster is in the map, owned by the record whose chain holds it.
  SFileRecord* c = engine.Find("SUB\\C.BIN");
  for (const auto& [next, lcn] : Flat(c->Runs)) {
    auto it = engine.ClusterExtents().Floor(static_cast<std::uint64_t>(lcn));
    ASSERT_TRUE(it.Valid());
    EXPECT_EQ((*it).Owner, c);
  }
}

}  // namespace
