#pragma once
// The registry: hives kept in the machine folder, with Windows' views, links and errors.
//
// Functions return a Windows error code (LONG) as the Reg* functions do; they do not touch the
// last error. Value data is byte-exact as RegQueryValueExW would give it: REG_SZ,
// REG_EXPAND_SZ and REG_MULTI_SZ are UTF-16LE with their terminating zeros; use the helpers in
// RegistryHelpers.h for typed access from UTF-8 text. Names are UTF-8 and compare
// case-insensitively.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/core/WinTypes.h"
#include "Platform/security/bytes/DescriptorBytes.h"  // SECURITY_INFORMATION and its bits

namespace win {

struct HKEY__;
using HKEY = HKEY__*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000005u));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Key access rights and view flags.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_OPTION_CREATE_LINK = 2;
constexpr DWORD REG_OPTION_OPEN_LINK = 8;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LONG RegOpenKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM samDesired, HKEY* result);
LONG RegCreateKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM samDesired, HKEY* result,
                    DWORD* disposition = nullptr);
LONG RegCloseKey(HKEY key);

// Buffer form, as RegQueryValueExW: `data` may be null to ask for the size; a buffer that is
// too small gives ERROR_MORE_DATA with `*cbData` set to the size needed.
LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, BYTE* data, DWORD* cbData);
// Whole-value form.
LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, std::vector<BYTE>* data);

LONG RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const BYTE* data, DWORD cbData);
LONG RegDeleteValue(HKEY key, std::string_view valueName);

// RegDeleteKey fails with ERROR_ACCESS_DENIED when the key has subkeys; RegDeleteTree removes a
// whole tree (the key itself too, unless `subKey` is empty, when only its contents go).
LONG RegDeleteKey(HKEY key, std::string_view subKey);
LONG RegDeleteTree(HKEY key, std::string_view subKey);

LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name, FILETIME* lastWriteTime = nullptr);
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type = nullptr,
                  std::vector<BYTE>* data = nullptr);

// Lengths are in UTF-16 code units without the terminator, as Windows counts them.
struct RegKeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyLen = 0;
  DWORD maxClassLen = 0;
  DWORD values = 0;
  DWORD maxValueNameLen = 0;
  DWORD maxValueLen = 0;  // bytes
  DWORD securityDescriptorSize = 0;
  FILETIME lastWriteTime{};
};
LONG RegQueryInfoKey(HKEY key, RegKeyInfo* info);

// Self-relative security descriptors kept with the key.
LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, std::vector<BYTE>* descriptor);
LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, const std::vector<BYTE>& descriptor);

// Loads a hive file (the machine's own hive format; a Windows drive path or a host path) as the
// key `subKey` directly below HKEY_USERS or HKEY_LOCAL_MACHINE, for this process, until
// RegUnLoadKey. Only root with SeRestorePrivilege enabled may (else ERROR_PRIVILEGE_NOT_HELD);
// the file must be a regular file owned by root, not a link (else ERROR_ACCESS_DENIED); a
// name in use gives ERROR_ALREADY_EXISTS. RegUnLoadKey fails with ERROR_ACCESS_DENIED while a
// key of the hive is open, and ERROR_INVALID_PARAMETER for a name that was not loaded.
LONG RegLoadKey(HKEY key, std::string_view subKey, std::string_view file);
LONG RegUnLoadKey(HKEY key, std::string_view subKey);

// This computer (empty name, ".", "localhost", or its name, with or without leading
// backslashes) or a computer of the network the machine's settings name (MachineInfo.h); any
// other name gives ERROR_BAD_NETPATH. Another computer serves HKEY_LOCAL_MACHINE and HKEY_USERS
// only (others: ERROR_INVALID_HANDLE); keys opened below the handle are that computer's.
LONG RegConnectRegistry(std::string_view machineName, HKEY key, HKEY* result);

// Moves with every change this process makes to the registry and with every switch of machine
// or store. A cache of registry facts keyed by it stays true to this process's own changes;
// changes other processes commit are not counted, so only facts that do not change while a
// program runs (the Windows version) may be kept this way.
std::uint64_t RegistryChangeCount();

// --- Machine entry point for the security area ----------------------------------------------

// The check of a key's own descriptor against the calling thread's token. The security area,
// which sits above the registry, installs it; from then on an open is granted only what both
// the hive file's rights and the key's DACL allow, and a SACL read or an open asking for
// ACCESS_SYSTEM_SECURITY needs SeSecurityPrivilege enabled (1314). `desired` holds no
// generic bits and no view flags; `granted` gets what the descriptor allows (for
// MAXIMUM_ALLOWED, all of it). Returns a Windows error.
using KeyAccessCheck = DWORD (*)(std::span<const BYTE> descriptor, ACCESS_MASK desired, ACCESS_MASK* granted);
void SetKeyAccessCheck(KeyAccessCheck check);

}  // namespace win
