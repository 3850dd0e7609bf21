#pragma once
// Remote access phone book (rasapi32's RasEnumEntries and RasGetEntryProperties).
//
// The system phone book is the all-users file rasphone.pbk in the folder
// "<Common AppData>\Microsoft\Network\Connections\Pbk" (Common AppData as the machine's Shell
// Folders name it). It is a private-profile file: one section per entry, named as the entry, with the keys "Type" (1 phone line,
// 2 VPN, 3 direct, 4 Internet, 5 broadband), "DeviceType" ("modem", "isdn", "vpn", "PPPoE",
// ...), "DeviceName" and "PhoneNumber". A machine without the file has an empty phone book.
//
// Records keep the sizes a 32-bit program's records have (the caller sets dwSize; a different
// size is ERROR_INVALID_SIZE), and the enumeration keeps Windows' buffer rule: the caller passes
// as many records as its buffer holds, and more entries than fit give ERROR_BUFFER_TOO_SMALL with
// the bytes needed in *lpcb.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win {

constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
constexpr DWORD ERROR_CANNOT_OPEN_PHONEBOOK = 621;
constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
constexpr DWORD ERROR_INVALID_SIZE = 632;

constexpr DWORD kRasEntryNameSize = 264;  // RASENTRYNAMEA of Windows 2000 and later
constexpr DWORD kRasEntrySize = 1768;     // RASENTRYA of Windows XP

constexpr DWORD RASET_Phone = 1;
constexpr DWORD RASET_Vpn = 2;
constexpr DWORD REN_AllUsers = 1;

struct RASENTRYNAME {
  DWORD dwSize = kRasEntryNameSize;
  std::string szEntryName;  // at most 256 characters
  DWORD dwFlags = 0;
  std::string szPhonebookPath;
};

struct RASENTRY {
  DWORD dwSize = kRasEntrySize;
  std::string szLocalPhoneNumber;
  std::string szDeviceType;  // at most 16 characters
  std::string szDeviceName;  // at most 128 characters
  DWORD dwType = RASET_Phone;
};

// The system phone book's path (Windows path).
std::string SystemPhoneBookPath();

// `phonebook` empty: the system phone book; else a phone-book file by its full Windows path.
// `entries` is the caller's buffer: its size is the number of records that fit (*lpcb bytes).
DWORD RasEnumEntries(std::string_view reserved, std::string_view phonebook, std::vector<RASENTRYNAME>* entries,
                     DWORD* lpcb, DWORD* lpcEntries);
DWORD RasGetEntryProperties(std::string_view phonebook, std::string_view entry, RASENTRY* rasEntry, DWORD* lpcb);

}  // namespace win
