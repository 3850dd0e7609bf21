#pragma once
// Printers (winspool's EnumPrinters). The machine's printers are Windows' own record of them,
// the keys HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\<printer name> with the values
// "Name", "Port", "Printer Driver", "Share Name", "Description", "Location", "Print Processor",
// "Datatype", "Parameters" (texts) and "Attributes", "Priority", "Default Priority", "StartTime",
// "UntilTime", "Status" (DWORDs); the default machine has the XPS Document Writer on "XPSPort:"
// and the Fax on "SHRFAX:". When a CUPS server answers on the host, its queues are local printers
// too (after the machine's, a queue the machine already names is left out), each on the port
// "CUPS:<queue>".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win {

constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x00000004;
constexpr DWORD PRINTER_ATTRIBUTE_SHARED = 0x00000008;
constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;

struct PRINTER_INFO_2 {
  std::string pServerName;  // empty: this computer
  std::string pPrinterName;
  std::string pShareName;
  std::string pPortName;
  std::string pDriverName;
  std::string pComment;
  std::string pLocation;
  std::string pPrintProcessor;
  std::string pDatatype;
  std::string pParameters;
  DWORD Attributes = 0;
  DWORD Priority = 1;
  DWORD DefaultPriority = 0;
  DWORD StartTime = 0;
  DWORD UntilTime = 0;
  DWORD Status = 0;
  DWORD cJobs = 0;
  DWORD AveragePPM = 0;
};

// Level 2 only (else ERROR_INVALID_LEVEL); `name` empty (this computer) or this computer's name,
// else ERROR_INVALID_NAME. PRINTER_ENUM_LOCAL lists the local printers; the machine keeps no
// printer connections yet, so PRINTER_ENUM_CONNECTIONS adds none. False with the last error set
// on failure.
bool EnumPrinters(DWORD flags, std::string_view name, DWORD level, std::vector<PRINTER_INFO_2>* printers);

// A queue of the host's CUPS server.
struct CupsQueue {
  std::string name;
  std::string info;          // printer-info
  std::string location;      // printer-location
  std::string makeAndModel;  // printer-make-and-model
};
// Host code: the CUPS server's queues; none when no server answers within a second.
std::vector<CupsQueue> HostCupsQueues();
// Tests: queues in place of the host server's (nullopt: ask the server again).
void SetCupsQueuesForTest(std::optional<std::vector<CupsQueue>> queues);

}  // namespace win
