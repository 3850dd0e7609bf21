#pragma once
// A whole volume listed through FindFirstFile/FindNextFile, in the shape of the image tools'
// listings (ImageTools.h), and the two compared, for the tests of every caller of image volumes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/tests/ImageTools.h"

namespace zelvo::test {

inline std::string JoinInner(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "\\" + name;
}

// Every folder below `root` ("X:\" or a mount folder with its '\') as FindFirstFile/FindNextFile
// list it, in the same shape as the tools' listings; "." and ".." are checked on the way: none
// on the volume's root, both first in every folder below it.
inline ToolListing WalkWithFind(const std::string& root) {
  using namespace win;
  ToolListing listing;
  std::vector<std::string> todo = {""};
  while (!todo.empty() && listing.size() < 1000) {
    const std::string folder = todo.back();
    todo.pop_back();
    auto& entries = listing[folder];
    const std::string pattern = root + (folder.empty() ? "" : folder + "\\") + "*";
    WIN32_FIND_DATA d;
    HANDLE find = FindFirstFile(pattern, &d);
    if (find == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << pattern << ": " << GetLastError();
      continue;
    }
    std::vector<std::string> dots;
    do {
      if (d.cFileName == "." || d.cFileName == "..") {
        EXPECT_TRUE(entries.empty()) << pattern << ": dots come first";
        EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) << pattern;
        dots.push_back(d.cFileName);
        continue;
      }
      ToolEntry e;
      e.name = d.cFileName;
      e.folder = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      e.size = (std::uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
      entries.push_back(e);
      if (e.folder) todo.push_back(JoinInner(folder, e.name));
    } while (FindNextFile(find, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES) << pattern;
    EXPECT_TRUE(FindClose(find));
    const std::vector<std::string> expectedDots = folder.empty() ? std::vector<std::string>() : std::vector<std::string>{".", ".."};
    EXPECT_EQ(dots, expectedDots) << pattern;
  }
  return listing;
}

// Each folder holds the same names, kinds and sizes in the same order; returns the paths of the
// files compared, for the caller to read.
inline std::vector<std::string> ExpectSameListing(const ToolListing& ours, const ToolListing& theirs,
                                                  const std::string& what) {
  std::vector<std::string> files;
  EXPECT_EQ(ours.size(), theirs.size()) << what << ": folders";
  for (const auto& [folder, expected] : theirs) {
    auto it = ours.find(folder);
    if (it == ours.end()) {
      ADD_FAILURE() << what << ": \"" << folder << "\" not listed";
      continue;
    }
    const auto& got = it->second;
    EXPECT_EQ(got.size(), expected.size()) << what << " \"" << folder << "\"";
    for (std::size_t k = 0; k < got.size() && k < expected.size(); ++k) {
      const std::string path = JoinInner(folder, got[k].name);
      EXPECT_EQ(got[k].name, expected[k].name) << what << " in \"" << folder << "\"";
      EXPECT_EQ(got[k].folder, expected[k].folder) << what << " " << path;
      EXPECT_EQ(got[k].size, expected[k].size) << what << " " << path;
      if (!got[k].folder) files.push_back(path);
    }
  }
  return files;
}

}  // namespace zelvo::test
