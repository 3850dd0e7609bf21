#pragma once
#include <string>

namespace Zvverinfo {

// The full Windows path of a program file given by its bare name: its "App Paths" entry, else
// the first of the system folder and the Windows folder that holds it; empty when none does.
std::string GetFileNameWithAbsolutePath(const std::string& bareFileName);

// A file's version as its version resource's fixed part gives it (major.minor.release.build).
struct TVersionIdentification {
  unsigned Major = 0;
  unsigned Minor = 0;
  unsigned Release = 0;
  unsigned Build = 0;
  bool operator==(const TVersionIdentification&) const = default;
};

// The file version of a program file (a full Windows path); all zero when the file is missing,
// no image, damaged or without a version resource.
TVersionIdentification GetFileVersionIdentificationFromFile(const std::string& fileName);

}  // namespace Zvverinfo
