#pragma once
// A small tree on the machine's C: and a recorder of what a scan reports, for the scanner tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"
#include "Components/winlayer/SysAssert.h"
#include "Platform/storage/tests/ImageTools.h"
#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

// Read in one piece: an image read a character at a time costs seconds under the sanitizers.
inline std::vector<std::uint8_t> FileBytes(const std::filesystem::path& p) {
  std::string const bytes = WholeFileBytes(p);
  return {bytes.begin(), bytes.end()};
}

// Runs a tool that must succeed.
inline void RunTool(const std::vector<std::string>& args) {
  int code = -1;
  std::string const out = RunCapture(args, &code, true);
  ASSERT_EQ(code, 0) << args[0] << ": " << out;
}

// Runs `target` on every input of a fuzz corpus and on `mutations` copies of each with eight
// bytes changed at random; returns the number of inputs found.
template <typename Target>
int ReplayCorpus(const std::filesystem::path& corpus, unsigned seed, int mutations, Target target) {
  int inputs = 0;
  std::mt19937 random(seed);
  for (const auto& e : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target(data.data(), data.size());
    ++inputs;
    for (int run = 0; run < mutations && !data.empty(); ++run) {
      std::vector<std::uint8_t> mutated = data;
      for (int k = 0; k < 8; ++k) mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
      target(mutated.data(), mutated.size());
    }
  }
  return inputs;
}

// The text of the assertion a call raises, or "" when it raises none.
template <typename Call>
std::string AssertionOf(Call call) {
  try {
    call();
  } catch (const winlayer::EAssertionFailed& e) {
    return e.what();
  }
  return "";
}

// Every event of the scans it hears, as "<relative folder><name>" -> size, and the finishes.
class ScanRecorder {
 public:
  ZVVolScan::IZVVolumeScannerCallbacksRef Callbacks() {
    return ZVVolScan::ZVCreateVolumeScannerCallbacks(
        [this](const ZVVolScan::IZVVolumeScannerRef&) {
          std::lock_guard g(m_);
          ++starts;
        },
        [this](const ZVVolScan::IZVVolumeScannerRef& s, const ZVVolScan::WIN32_FIND_DATAW& item) {
          std::lock_guard g(m_);
          ++items[s->GetCurrentPath() + item.cFileName];
          sizes[s->GetCurrentPath() + item.cFileName] = (std::uint64_t{item.nFileSizeHigh} << 32) | item.nFileSizeLow;
        },
        [this](const ZVVolScan::IZVVolumeScannerRef&, bool aborted) {
          std::lock_guard g(m_);
          ++finishes;
          lastAborted = aborted;
          cv_.notify_all();
        });
  }
  // False when `count` finishes have not come within a minute.
  bool WaitForFinishes(int count) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::minutes(1), [&] { return finishes >= count; });
  }

  int starts = 0, finishes = 0;
  bool lastAborted = false;
  std::map<std::string, int> items;  // how often each file was reported
  std::map<std::string, std::uint64_t> sizes;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// C:\Tree: files in the root and two levels down, an empty folder, a link to a folder outside
// and a link to a file (neither reported nor entered). Returns the files it made, as a scan of
// "C:\Tree\" reports them, with their sizes.
inline std::map<std::string, std::uint64_t> MakeTree(const std::filesystem::path& machine) {
  namespace fs = std::filesystem;
  fs::path const tree = machine / "drive_c" / "Tree";
  std::map<std::string, std::uint64_t> files = {{"root.txt", 3},
                                                {"A\\one.bin", 10},
                                                {"A\\B\\deep file.dat", 0},
                                                {"A\\B\\Ünïcode name.txt", 7},
                                                {"C\\two.bin", 5}};
  for (const auto& [name, size] : files) {
    std::string host = name;
    for (char& c : host)
      if (c == '\\') c = '/';
    fs::create_directories((tree / host).parent_path());
    std::ofstream(tree / host) << std::string(size, 'x');
  }
  fs::create_directories(tree / "Empty");
  fs::create_directories(machine / "drive_c" / "Outside");
  std::ofstream(machine / "drive_c" / "Outside" / "hidden.txt") << "no";
  fs::create_directory_symlink(machine / "drive_c" / "Outside", tree / "A" / "folder link");
  fs::create_symlink(tree / "root.txt", tree / "file link");
  return files;
}

}  // namespace zelvo::test
