// The catalogue as the machine has it: the Windows folder and the Uninstall keys.
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Services/ProgramStatisticsSvc/MachineFolders.h"
#include "Services/ProgramStatisticsSvc/ProductCatalog.h"

namespace zvprogst {

namespace {

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string StringValue(win::HKEY key, const char* name) {
  win::DWORD type = 0;
  std::vector<win::BYTE> data;
  if (win::RegQueryValueEx(key, name, &type, &data) != win::ERROR_SUCCESS) return {};
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) return {};
  return win::RegDataToString(data).value_or(std::string());
}

void ReadRoot(win::HKEY root, win::REGSAM access, const char* idPrefix, std::vector<ProductRecord>& products) {
  win::RegKey uninstall;
  if (win::RegOpenKeyEx(root, kUninstallKey, 0, access, uninstall.put()) != win::ERROR_SUCCESS) return;
  for (win::DWORD index = 0;; ++index) {
    std::string name;
    win::LONG r = win::RegEnumKeyEx(uninstall.get(), index, &name);
    if (r == win::ERROR_NO_MORE_ITEMS) break;
    if (r != win::ERROR_SUCCESS) {
      if (index > 100000) break;
      continue;
    }
    win::RegKey entry;
    if (win::RegOpenKeyEx(uninstall.get(), name, 0, access, entry.put()) != win::ERROR_SUCCESS) continue;
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    if (win::RegQueryValueEx(entry.get(), "SystemComponent", &type, &data) == win::ERROR_SUCCESS &&
        type == win::REG_DWORD && data.size() >= 4 && (data[0] | data[1] | data[2] | data[3]) != 0)
      continue;
    if (win::RegQueryValueEx(entry.get(), "ParentKeyName", &type, &data) == win::ERROR_SUCCESS) continue;
    if (win::RegQueryValueEx(entry.get(), "DisplayName", &type, &data) != win::ERROR_SUCCESS) continue;
    ProductRecord p;
    p.displayName = StringValue(entry.get(), "DisplayName");
    p.installLocation = StringValue(entry.get(), "InstallLocation");
    p.installSource = StringValue(entry.get(), "InstallSource");
    p.publisher = StringValue(entry.get(), "Publisher");
    p.productId = idPrefix + name;
    products.push_back(std::move(p));
  }
}

}  // namespace

CProductCatalog::CProductCatalog() : deviceQuery_(QueryMachineDosDevice) {
  if (auto windows = WindowsFolder()) systemFolders_.push_back(LowerAscii(*windows));
  Fill();
}

void CProductCatalog::Fill() {
  products_.clear();
  ReadUninstallKeys(products_);
  std::vector<ProductRecord> shell;
  ReadInstalledApps(shell);
  MergeShellEntries(products_, shell);
}

bool CProductCatalog::ReadUninstallKeys(std::vector<ProductRecord>& products) {
  const win::REGSAM view32 = win::KEY_READ | win::KEY_WOW64_32KEY;
  ReadRoot(win::HKEY_LOCAL_MACHINE, view32, "M32:", products);
  ReadRoot(win::HKEY_CURRENT_USER, view32, "U32:", products);
  if (win::machine::Is64BitMachine())
    ReadRoot(win::HKEY_LOCAL_MACHINE, win::KEY_READ | win::KEY_WOW64_64KEY, "M64:", products);
  return true;
}

bool CProductCatalog::ReadInstalledApps(std::vector<ProductRecord>& shellProducts) {
  // The machine has no Add/Remove Programs objects of the shell; the Uninstall keys are the
  // whole catalogue.
  shellProducts.clear();
  return true;
}

}  // namespace zvprogst
