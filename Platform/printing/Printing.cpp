// Emulated store: the machine's printers as Windows records them in its registry, plus the
// host's CUPS queues (CupsQueues.cpp).
#include "Platform/printing/Printing.h"

#include <mutex>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

namespace {

constexpr const char* kPrinters = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

std::mutex g_lock;
std::optional<std::vector<CupsQueue>> g_testQueues;

std::vector<std::string> PrinterKeys() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPrinters, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0; i < 100000; ++i) {
    std::string name;
    if (RegEnumKeyEx(key, i, &name) != ERROR_SUCCESS) break;
    names.push_back(std::move(name));
  }
  RegCloseKey(key);
  return names;
}

PRINTER_INFO_2 MachinePrinter(const std::string& keyName) {
  const std::string key = std::string(kPrinters) + "\\" + keyName;
  auto text = [&](const char* value) { return RegGetString(HKEY_LOCAL_MACHINE, key, value, KEY_WOW64_64KEY).value_or(""); };
  auto number = [&](const char* value, DWORD fallback) {
    return RegGetDword(HKEY_LOCAL_MACHINE, key, value, KEY_WOW64_64KEY).value_or(fallback);
  };
  PRINTER_INFO_2 p;
  p.pPrinterName = text("Name");
  if (p.pPrinterName.empty()) p.pPrinterName = keyName;
  p.pPortName = text("Port");
  p.pDriverName = text("Printer Driver");
  p.pShareName = text("Share Name");
  p.pComment = text("Description");
  p.pLocation = text("Location");
  p.pPrintProcessor = text("Print Processor");
  p.pDatatype = text("Datatype");
  p.pParameters = text("Parameters");
  p.Attributes = number("Attributes", PRINTER_ATTRIBUTE_LOCAL);
  p.Priority = number("Priority", 1);
  p.DefaultPriority = number("Default Priority", 0);
  p.StartTime = number("StartTime", 0);
  p.UntilTime = number("UntilTime", 0);
  p.Status = number("Status", 0);
  return p;
}

std::vector<CupsQueue> CupsQueues() {
  {
    std::lock_guard guard(g_lock);
    if (g_testQueues) return *g_testQueues;
  }
  return HostCupsQueues();
}

}  // namespace

bool EnumPrinters(DWORD flags, std::string_view name, DWORD level, std::vector<PRINTER_INFO_2>* printers) {
  if (!printers) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  printers->clear();
  if (level != 2) {
    SetLastError(ERROR_INVALID_LEVEL);
    return false;
  }
  if (!name.empty() && !machine::IsThisComputer(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (!(flags & PRINTER_ENUM_LOCAL)) return true;
  for (const auto& key : PrinterKeys()) printers->push_back(MachinePrinter(key));
  for (const auto& q : CupsQueues()) {
    bool known = false;
    for (const auto& p : *printers) known = known || NamesEqual(p.pPrinterName, q.name);
    if (known || q.name.empty()) continue;
    PRINTER_INFO_2 p;
    p.pPrinterName = q.name;
    p.pPortName = "CUPS:" + q.name;
    p.pDriverName = q.makeAndModel;
    p.pComment = q.info;
    p.pLocation = q.location;
    p.pPrintProcessor = "WinPrint";
    p.pDatatype = "RAW";
    p.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    printers->push_back(std::move(p));
  }
  return true;
}

void SetCupsQueuesForTest(std::optional<std::vector<CupsQueue>> queues) {
  std::lock_guard guard(g_lock);
  g_testQueues = std::move(queues);
}

}  // namespace win
