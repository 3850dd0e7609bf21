// Emulated store: the phone book as a private-profile file on the machine's system drive.
#include "Platform/ras/RasApi.h"

#include <cstdlib>
#include <fstream>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/ProfileText.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

namespace {

constexpr std::size_t kMaxPhoneBook = 1u << 20;
constexpr std::size_t kMaxEntryName = 256;
constexpr std::size_t kMaxDeviceType = 16;
constexpr std::size_t kMaxDeviceName = 128;
constexpr std::size_t kMaxPhoneNumber = 128;

// The phone book's text; nullopt when it cannot be read (a missing system phone book is empty).
std::optional<std::string> PhoneBookText(std::string_view phonebook, std::string* path) {
  *path = phonebook.empty() ? SystemPhoneBookPath() : std::string(phonebook);
  auto host = HostPathFromWinPath(*path);
  if (!host) return std::nullopt;
  std::ifstream in(*host, std::ios::binary);
  if (!in) return phonebook.empty() ? std::optional<std::string>("") : std::nullopt;
  std::string text(kMaxPhoneBook + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxPhoneBook) return std::nullopt;
  return text;
}

std::string Cut(std::string s, std::size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

std::string SystemPhoneBookPath() {
  const std::string common =
      RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                   "Common AppData", KEY_WOW64_64KEY)
          .value_or("C:\\ProgramData");
  return common + "\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
}

DWORD RasEnumEntries(std::string_view reserved, std::string_view phonebook, std::vector<RASENTRYNAME>* entries,
                     DWORD* lpcb, DWORD* lpcEntries) {
  if (!reserved.empty() || !entries || !lpcb || !lpcEntries) return ERROR_INVALID_PARAMETER;
  if (entries->empty() || (*entries)[0].dwSize != kRasEntryNameSize) return ERROR_INVALID_SIZE;
  if (*lpcb < entries->size() * kRasEntryNameSize) return ERROR_INVALID_PARAMETER;
  std::string path;
  auto text = PhoneBookText(phonebook, &path);
  if (!text) return ERROR_CANNOT_OPEN_PHONEBOOK;
  std::vector<std::string> names = ProfileSectionNames(*text);
  const std::size_t fits = *lpcb / kRasEntryNameSize;
  *lpcEntries = static_cast<DWORD>(names.size());
  if (names.size() > fits || names.size() > entries->size()) {
    *lpcb = static_cast<DWORD>(names.size() * kRasEntryNameSize);
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    (*entries)[i] = {kRasEntryNameSize, Cut(names[i], kMaxEntryName), phonebook.empty() ? REN_AllUsers : 0, path};
  *lpcb = static_cast<DWORD>(names.size() * kRasEntryNameSize);
  return ERROR_SUCCESS;
}

DWORD RasGetEntryProperties(std::string_view phonebook, std::string_view entry, RASENTRY* rasEntry, DWORD* lpcb) {
  if (!lpcb) return ERROR_INVALID_PARAMETER;
  if (!rasEntry || *lpcb < kRasEntrySize) {
    *lpcb = kRasEntrySize;
    return ERROR_BUFFER_TOO_SMALL;
  }
  if (rasEntry->dwSize != kRasEntrySize) return ERROR_INVALID_SIZE;
  std::string path;
  auto text = PhoneBookText(phonebook, &path);
  if (!text) return ERROR_CANNOT_OPEN_PHONEBOOK;
  bool found = false;
  for (const auto& name : ProfileSectionNames(*text)) found = found || NamesEqual(name, entry);
  if (!found) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  auto value = [&](const char* key) { return ProfileValue(*text, entry, key).value_or(""); };
  RASENTRY r;
  r.szLocalPhoneNumber = Cut(value("PhoneNumber"), kMaxPhoneNumber);
  r.szDeviceType = Cut(value("DeviceType"), kMaxDeviceType);
  r.szDeviceName = Cut(value("DeviceName"), kMaxDeviceName);
  const std::string type = value("Type");
  r.dwType = type.empty() ? RASET_Phone : static_cast<DWORD>(std::strtoul(type.c_str(), nullptr, 10));
  *rasEntry = std::move(r);
  return ERROR_SUCCESS;
}

}  // namespace win
