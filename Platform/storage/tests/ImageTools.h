#pragma once
// Test helpers: real FAT and NTFS images made with the host's tools, what those tools report
// about them, and a fresh machine folder per test.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

// Runs a program with fixed arguments (no shell); returns its standard output.
std::string RunCapture(const std::vector<std::string>& argv, int* exitCode = nullptr, bool withErrors = false);

using FileList = std::vector<std::pair<std::string, std::string>>;  // name in the root, content

// A sparse image of `bytes` with mkfs.fat -F <bits> and the files copied in with mcopy.
bool MakeFatImage(const std::filesystem::path& image, int fatBits, std::uint64_t bytes, const std::string& label,
                  const FileList& files = {}, int sectorsPerCluster = 0);
// A sparse image with mkntfs and the files copied in with ntfscp.
bool MakeNtfsImage(const std::filesystem::path& image, std::uint64_t bytes, const std::string& label,
                   unsigned clusterSize = 4096, const FileList& files = {});

struct ToolFacts {
  std::uint64_t clusters = 0;
  std::uint64_t freeClusters = 0;
  std::uint64_t bytesPerCluster = 0;
  std::string label;
};
ToolFacts FsckFatFacts(const std::filesystem::path& image);   // fsck.fat -n -v
ToolFacts NtfsInfoFacts(const std::filesystem::path& image);  // ntfsinfo -m
std::string FsstatField(const std::filesystem::path& image, const std::string& field);  // sleuthkit fsstat

// Points $ZELVO_MACHINE at a new temporary folder for the life of the object.
class MachineScope {
 public:
  MachineScope();
  ~MachineScope();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace zelvo::test
