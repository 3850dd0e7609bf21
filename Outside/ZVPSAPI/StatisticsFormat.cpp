// The statistics database's format shared by the service and the client.
#include "Outside/ZVPSAPI/StatisticsFormat.h"

#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"

namespace zvpsapi {

void BuildDatabaseKey(DatabaseKey& key) {
  // Two halves mixed at run time, so the value never sits whole in the program's data.
  static const std::uint8_t kHalfA[16] = {0x5A, 0x17, 0xC3, 0x88, 0x2E, 0x91, 0x4D, 0x06,
                                          0xB7, 0x6F, 0x23, 0xE0, 0x19, 0xA4, 0x72, 0xDD};
  static const std::uint8_t kHalfB[16] = {0x3C, 0x61, 0x0F, 0xD2, 0x95, 0x48, 0xEB, 0x27,
                                          0x70, 0x1A, 0xC6, 0x53, 0x8E, 0x34, 0xB9, 0x0D};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(kHalfA[i] ^ kHalfB[(i * 7) % 16] ^ static_cast<std::uint8_t>(i * 0x1D));
}

int KeyConnection(sqlite3* db, const DatabaseKey& key) {
  // A raw key is written as x'<hex>'; the text lives only for the call.
  char text[3 + 2 * 16 + 1 + 1];
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t n = 0;
  text[n++] = 'x';
  text[n++] = '\'';
  for (std::uint8_t b : key) {
    text[n++] = kHex[b >> 4];
    text[n++] = kHex[b & 15];
  }
  text[n++] = '\'';
  text[n] = 0;
  int rc = sqlite3_key(db, text, static_cast<int>(n));
  explicit_bzero(text, sizeof text);
  if (rc != SQLITE_OK) return rc;
  // The cipher must be chosen on every open before the first page is read: a good file read
  // with the library's default cipher looks like a damaged one.
  return sqlite3_exec(db, "PRAGMA cipher='aes-128-cbc';", nullptr, nullptr, nullptr);
}

win::DWORD ReadDatabaseKey(DatabaseKey& key) {
  BuildDatabaseKey(key);
  win::RegKey settings;
  win::LONG r = win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_QUERY_VALUE, settings.put());
  if (r == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
  if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
  win::DWORD type = 0;
  std::vector<win::BYTE> data;
  r = win::RegQueryValueEx(settings.get(), kDatabaseKeyValue, &type, &data);
  if (r == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
  if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
  if (type != win::REG_BINARY || data.size() != key.size()) return win::ERROR_INVALID_DATA;
  std::copy(data.begin(), data.end(), key.begin());
  return win::ERROR_SUCCESS;
}

std::optional<std::string> MachineShellFolder(const char* valueName) {
  // The shell answers from the native view whatever the caller's own view is.
  auto v = win::RegGetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                             valueName, win::KEY_WOW64_64KEY);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> CommonAppDataFolder() { return MachineShellFolder("Common AppData"); }

std::optional<std::string> WindowsFolder() {
  auto v = win::RegGetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot",
                             win::KEY_WOW64_64KEY);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

win::DWORD DatabaseLocation(std::string& folder, DatabaseKey& key, std::string& why) {
  auto common = CommonAppDataFolder();
  if (!common || win::GetPathKind(*common) != win::PathKind::DriveAbsolute || !win::HostPathFromWinPath(*common)) {
    why = "The common application data folder is not set on this machine, or not on one of its drives";
    return win::ERROR_FILE_NOT_FOUND;
  }
  folder = *common + "\\" + kDatabaseSubFolder;
  win::DWORD r = ReadDatabaseKey(key);
  if (r == win::ERROR_INVALID_DATA)
    why = std::string("The key setting HKEY_LOCAL_MACHINE\\") + kSettingsKey + " \"" + kDatabaseKeyValue +
          "\" is damaged: it must be a binary value of 16 bytes";
  else if (r != win::ERROR_SUCCESS)
    why = std::string("The key setting HKEY_LOCAL_MACHINE\\") + kSettingsKey + " \"" + kDatabaseKeyValue +
          "\" cannot be read. Error code " + std::to_string(r);
  return r;
}

}  // namespace zvpsapi
