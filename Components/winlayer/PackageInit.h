#pragma once
// The package's unit initializations, run by every program that links the library at start
// and finalized in reverse order at exit. Each unit counts its initializations, so several
// modules of one process bind the system libraries once.
namespace winlayer {

void InitializePackage();
void FinalizePackage();

// Holds the package initialized for the life of the object.
class PackageScope {
 public:
  PackageScope() { InitializePackage(); }
  ~PackageScope() { FinalizePackage(); }
  PackageScope(const PackageScope&) = delete;
  PackageScope& operator=(const PackageScope&) = delete;
};

}  // namespace winlayer
