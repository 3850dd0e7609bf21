// Replays the engine's fuzz entries over their seeds (hand-made records with attribute lists
// and streams, the first records of a real mkntfs image, mapping pairs) and over cuts and
// deterministic mutations of them: none may crash, hang or read out of bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/fuzz/NtfsFuzzEntries.h"
#include "Services/ZVDefrag/Server/engine/tests/NtfsRecords.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zvdefrag::test;
using namespace zelvo::test;

namespace {

// An MFT of hand-made records: the root, a directory, a file with a named stream, and a file
// whose data lies in two extension records reached through its attribute list.
Bytes HandMadeMft() {
  std::map<std::uint64_t, Bytes> records;
  records[5] = MakeRecord({5, 5, true, 0,
                           {ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "."), 1),
                            NonResidentAttribute(0xA0, "$I30", {0x11, 0x01, 0x02, 0x00}, 0, 4096, 4096, 2)}});
  records[6] = MakeRecord({6, 1, true, 0, {ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "dir"), 1)}});
  records[7] = MakeRecord({7, 1, false, 0,
                           {ResidentAttribute(0x10, "", StandardInformationValue(0x20), 0),
                            ResidentAttribute(0x30, "", FileNameValue(Ref(6, 1), "f.txt"), 1),
                            NonResidentAttribute(0x80, "s", {0x11, 0x01, 0x03, 0x00}, 0, 4096, 10, 2)}});
  Bytes list;
  for (const Bytes& e : {ListEntry(0x30, "", 0, Ref(8, 1), 1), ListEntry(0x80, "", 0, Ref(9, 1), 0),
                         ListEntry(0x80, "", 2, Ref(10, 1), 0)})
    list.insert(list.end(), e.begin(), e.end());
  records[8] = MakeRecord({8, 1, false, 0, {ResidentAttribute(0x20, "", list, 2), ResidentAttribute(0x30, "", FileNameValue(Ref(5, 5), "big"), 1)}});
  records[9] = MakeRecord({9, 1, false, Ref(8, 1), {NonResidentAttribute(0x80, "", {0x11, 0x02, 0x01, 0x00}, 0, 0, 0, 0)}});
  records[10] = MakeRecord({10, 1, false, Ref(8, 1), {NonResidentAttribute(0x80, "", {0x11, 0x02, 0x03, 0x00}, 2, 0, 0, 0)}});
  Bytes mft(11 * 1024, 0);
  for (const auto& [n, r] : records) std::copy(r.begin(), r.end(), mft.begin() + static_cast<std::ptrdiff_t>(n * 1024));
  return mft;
}

Bytes ImageMft() {
  TempDir dir;
  fs::path image = dir.path() / "seed.img";
  EXPECT_TRUE(MakeNtfsImage(image, 4u << 20, "SEED", 4096, {{"a.bin", std::string(30000, 'a')}}));
  auto source = win::storage::OpenFileSource(image.string());
  win::storage::FileSystemFacts facts;
  EXPECT_TRUE(source && !win::storage::ReadFileSystemFacts(*source, facts));
  Bytes mft(40 * 1024);
  EXPECT_TRUE(source->Read(facts.mftStartLcn * facts.bytesPerCluster, mft.data(), mft.size()));
  EXPECT_EQ(facts.bytesPerFileRecord, 1024u);
  return mft;
}

// Where a mutation lands: anywhere, or in the used part of a 1024-byte record.
std::size_t Anywhere(std::mt19937& rng, std::size_t size) { return rng() % size; }
std::size_t InARecord(std::mt19937& rng, std::size_t size) {
  std::size_t records = std::max<std::size_t>(size / 1024, 1);
  return std::min(size - 1, (rng() % records) * 1024 + rng() % 480);
}

// With ZELVO_FUZZ_SEEDS naming a folder, the seeds are also written there, to start a fuzzer
// run from them: `build/fuzz/.../zvdefrag_ntfs_record_fuzz -max_len=65536 <folder>/records`.
void WriteSeeds(const char* kind, const std::vector<Bytes>& seeds) {
  const char* folder = std::getenv("ZELVO_FUZZ_SEEDS");
  if (!folder) return;
  fs::path out = fs::path(folder) / kind;
  fs::create_directories(out);
  for (std::size_t i = 0; i < seeds.size(); ++i)
    std::ofstream(out / ("seed" + std::to_string(i)), std::ios::binary)
        .write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
}

template <class Entry>
void Replay(const std::vector<Bytes>& seeds, Entry entry, int mutations, std::size_t cutStep,
            std::size_t (*where)(std::mt19937&, std::size_t)) {
  std::mt19937 rng(20261214);
  for (const Bytes& seed : seeds) {
    entry(seed.data(), seed.size());
    for (std::size_t cut = 0; cut < seed.size(); cut += cutStep) {
      Bytes part(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(cut));
      entry(part.data(), part.size());
    }
    for (int m = 0; m < mutations && !seed.empty(); ++m) {
      Bytes mutated = seed;
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) mutated[where(rng, mutated.size())] = static_cast<std::uint8_t>(rng());
      entry(mutated.data(), mutated.size());
    }
  }
}

TEST(EngineFuzzReplay, MappingPairsSeedsAndMutations) {
  std::vector<Bytes> seeds = {
      {0x11, 0x05, 0x20, 0x00},
      {0x11, 0x02, 0x10, 0x01, 0x03, 0x11, 0x01, 0x04, 0x00},
      {0x88, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0x00},
      {0x21, 0x00, 0x01, 0x40, 0x31, 0x10, 0x00, 0x80, 0x00, 0x00},
      {0x10, 0x05, 0x00},
  };
  WriteSeeds("pairs", seeds);
  Replay(seeds, fuzz::MappingPairsInput, 2000, 1, Anywhere);
}

TEST(EngineFuzzReplay, NtfsRecordSeedsAndMutations) {
  std::vector<Bytes> seeds = {HandMadeMft(), ImageMft()};
  WriteSeeds("records", seeds);
  Replay(seeds, fuzz::NtfsRecordsInput, 300, 997, InARecord);
}

}  // namespace
