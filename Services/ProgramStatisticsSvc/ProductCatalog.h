#pragma once
// The product catalogue: a snapshot of the installed products that maps an executable to the
// installed-application identifier of its product.
#include <string>
#include <string_view>
#include <vector>

#include "Services/ProgramStatisticsSvc/ProcessSnapshot.h"

namespace zvprogst {

inline constexpr const char* kSystemProductId = "__SYSTEM__";

struct ProductRecord {
  std::string shellProductCode;
  std::string displayName;
  std::string publisher;
  std::string installLocation;
  std::string installSource;
  std::string productId;  // "M"/"U", "32"/"64", ":", the Uninstall subkey name
};

class CProductCatalog {
 public:
  // Reads the machine: the Windows folder, the Uninstall keys and the shell's list (CatalogMachine.cpp).
  CProductCatalog();
  // A catalogue of given products; `systemFolder` is a drive-letter path (empty: none).
  CProductCatalog(std::string systemFolder, std::vector<ProductRecord> products,
                  DosDeviceQuery deviceQuery = QueryMachineDosDevice);

  void Fill();
  static bool ReadUninstallKeys(std::vector<ProductRecord>& products);
  static bool ReadInstalledApps(std::vector<ProductRecord>& shellProducts);
  // Takes the shell's values for products of the same display name; other shell entries are dropped.
  static void MergeShellEntries(std::vector<ProductRecord>& products, const std::vector<ProductRecord>& shellProducts);

  bool FindProductForExe(std::string_view devicePath, std::string& productId) const;
  bool IsInSystemFolder(std::string_view folder) const;
  bool FindByInstallLocation(std::string_view folder, std::string& productId) const;
  bool FindByName(std::string_view text, std::string& productId) const;

  const std::vector<ProductRecord>& Products() const { return products_; }
  const std::vector<std::string>& SystemFolders() const { return systemFolders_; }
  const DosDeviceQuery& DeviceQuery() const { return deviceQuery_; }

 private:
  std::vector<std::string> systemFolders_;
  std::vector<ProductRecord> products_;
  DosDeviceQuery deviceQuery_;
};

// True when `folder` is `location` or lies below it, compared by whole path components and
// without regard to case; trailing backslashes are ignored.
bool IsPathUnder(std::string_view folder, std::string_view location);
int NameMatchScore(std::string_view displayName, std::string_view text);
std::string StripTrademarkMarks(std::string_view text);

// Splits "c:\dir\sub\name.ext" into "c:", "\dir\sub\", "name", ".ext" within the limits of the
// system's path splitter (drive 4, folder 260, name 260, extension 32, terminators included).
bool SplitPath(std::string_view path, std::string& drive, std::string& folder, std::string& name, std::string& ext);

}  // namespace zvprogst
