// Security of objects by name, and the check the registry makes of a key's own DACL. Shared
// logic over the registry and the areas that register their objects.
#include "Platform/security/ObjectSecurity.h"

#include <array>
#include <functional>
#include <mutex>

#include "Platform/core/Registration.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryInternal.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

using namespace security_detail;

namespace {

constexpr GENERIC_MAPPING kKeyMapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

thread_local int t_machineReads = 0;

DWORD CheckKey(std::span<const BYTE> descriptor, ACCESS_MASK desired, ACCESS_MASK* granted) {
  if (MachineOwnReads::Active()) {
    *granted = KEY_ALL_ACCESS | ACCESS_SYSTEM_SECURITY;
    return ERROR_SUCCESS;
  }
  MachineOwnReads reads;
  return AccessCheckForCaller(*CallerToken(reg::MachineServed()), descriptor, desired, kKeyMapping, granted);
}

}  // namespace

ZELVO_REGISTRATION(zelvo_registration_key_access_check) {
  SetKeyAccessCheck(&CheckKey);
  return true;
}

namespace {

std::mutex g_tableMutex;
std::array<ObjectSecurityFunctions, 13>& Table() {
  static std::array<ObjectSecurityFunctions, 13> table;
  return table;
}

// "\\computer\rest" to the computer and the rest; no prefix names this computer ("").
// For shares the server is part of the name and stays with it.
void SplitComputer(std::string_view name, SE_OBJECT_TYPE type, std::string_view* computer, std::string_view* rest) {
  *computer = {};
  *rest = name;
  if (type == SE_LMSHARE || name.size() < 2 || name[0] != '\\' || name[1] != '\\') return;
  std::string_view tail = name.substr(2);
  std::size_t slash = tail.find('\\');
  *computer = tail.substr(0, slash);
  *rest = slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
}

// The name on this computer: keys of a computer of the network are reached through its
// registry; the other kinds' objects of another computer are not served (53).
DWORD LocalName(std::string_view name, SE_OBJECT_TYPE type, std::string_view* computer, std::string_view* rest) {
  SplitComputer(name, type, computer, rest);
  if (computer->empty() || machine::IsThisComputer(*computer)) {
    *computer = {};
    return ERROR_SUCCESS;
  }
  if (type == SE_REGISTRY_KEY || type == SE_REGISTRY_WOW64_32KEY) {
    machine::NetworkComputer reached;
    return machine::ComputerForServer(*computer, &reached);
  }
  return ERROR_BAD_NETPATH;
}

// "MACHINE\SOFTWARE\x" to the predefined key and the path below it.
DWORD SplitKeyName(std::string_view name, HKEY* root, std::string_view* path) {
  std::size_t slash = name.find('\\');
  std::string_view word = name.substr(0, slash);
  *path = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  if (NamesEqual(word, "MACHINE")) *root = HKEY_LOCAL_MACHINE;
  else if (NamesEqual(word, "USERS")) *root = HKEY_USERS;
  else if (NamesEqual(word, "CURRENT_USER")) *root = HKEY_CURRENT_USER;
  else if (NamesEqual(word, "CLASSES_ROOT")) *root = HKEY_CLASSES_ROOT;
  else return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// The rights a read or write of the named parts needs, as the object's open asks for them.
ACCESS_MASK RightsFor(SECURITY_INFORMATION information, bool write) {
  ACCESS_MASK need = 0;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) need |= write ? WRITE_OWNER : READ_CONTROL;
  if (information & DACL_SECURITY_INFORMATION) need |= write ? WRITE_DAC : READ_CONTROL;
  if (information & SACL_SECURITY_INFORMATION) need |= ACCESS_SYSTEM_SECURITY;
  return need;
}

// The key `name` of `computer` (empty: this one), opened with the rights the parts need.
DWORD KeyDescriptor(std::string_view computer, std::string_view name, SE_OBJECT_TYPE type,
                    SECURITY_INFORMATION information, bool write, const std::function<LONG(HKEY)>& use) {
  HKEY root = nullptr;
  std::string_view path;
  if (DWORD e = SplitKeyName(name, &root, &path)) return e;
  HKEY remote = nullptr;
  if (!computer.empty()) {
    if (LONG e = RegConnectRegistry(computer, root, &remote)) return static_cast<DWORD>(e);
    root = remote;
  }
  REGSAM sam = RightsFor(information, write) | (type == SE_REGISTRY_WOW64_32KEY ? KEY_WOW64_32KEY : 0);
  HKEY key = nullptr;
  LONG e = RegOpenKeyEx(root, path, 0, sam, &key);
  if (remote) RegCloseKey(remote);
  if (e != ERROR_SUCCESS) return static_cast<DWORD>(e);
  e = use(key);
  RegCloseKey(key);
  return static_cast<DWORD>(e);
}

ObjectSecurityFunctions FunctionsFor(SE_OBJECT_TYPE objectType) {
  std::lock_guard lock(g_tableMutex);
  return static_cast<std::size_t>(objectType) < Table().size() ? Table()[objectType] : ObjectSecurityFunctions{};
}

constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                        DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

}  // namespace

namespace security_detail {
MachineOwnReads::MachineOwnReads() { ++t_machineReads; }
MachineOwnReads::~MachineOwnReads() { --t_machineReads; }
bool MachineOwnReads::Active() { return t_machineReads > 0; }
}  // namespace security_detail

void RegisterObjectSecurity(SE_OBJECT_TYPE objectType, ObjectSecurityFunctions functions) {
  std::lock_guard lock(g_tableMutex);
  if (static_cast<std::size_t>(objectType) < Table().size()) Table()[objectType] = functions;
}

bool PrivilegeEnabledForCurrentThread(std::string_view privilegeName) {
  LUID luid;
  DWORD const saved = GetLastError();
  bool const known = LookupPrivilegeValue("", privilegeName, &luid);
  SetLastError(saved);
  return known && EffectiveToken()->PrivilegeEnabled(luid.LowPart);
}

DWORD GetNamedSecurityInfo(std::string_view objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION information,
                           std::vector<BYTE>* securityDescriptor) {
  if (!securityDescriptor || (information & kParts) == 0) return ERROR_INVALID_PARAMETER;
  information &= kParts;
  std::string_view computer, name;
  if (DWORD e = LocalName(objectName, objectType, &computer, &name)) return e;
  if (objectType == SE_REGISTRY_KEY || objectType == SE_REGISTRY_WOW64_32KEY) {
    return KeyDescriptor(computer, name, objectType, information, false,
                         [&](HKEY key) { return RegGetKeySecurity(key, information, securityDescriptor); });
  }
  ObjectSecurityFunctions f = FunctionsFor(objectType);
  if (!f.get) return ERROR_INVALID_PARAMETER;
  return f.get(name, information, securityDescriptor);
}

DWORD SetNamedSecurityInfo(std::string_view objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION information,
                           const Sid* owner, const Sid* group, const Acl* dacl, const Acl* sacl) {
  SECURITY_INFORMATION const parts = information & kParts;
  if (parts == 0) return ERROR_INVALID_PARAMETER;
  if (((parts & OWNER_SECURITY_INFORMATION) && !owner) || ((parts & GROUP_SECURITY_INFORMATION) && !group))
    return ERROR_INVALID_PARAMETER;
  SecurityDescriptor sd;
  if (owner) sd.Owner = *owner;
  if (group) sd.Group = *group;
  if (parts & DACL_SECURITY_INFORMATION) {
    sd.Control |= SE_DACL_PRESENT;
    if (dacl) sd.Dacl = *dacl;
    if (information & PROTECTED_DACL_SECURITY_INFORMATION) sd.Control |= SE_DACL_PROTECTED;
  }
  if (parts & SACL_SECURITY_INFORMATION) {
    sd.Control |= SE_SACL_PRESENT;
    if (sacl) sd.Sacl = *sacl;
    if (information & PROTECTED_SACL_SECURITY_INFORMATION) sd.Control |= SE_SACL_PROTECTED;
  }
  std::vector<BYTE> bytes;
  DWORD const saved = GetLastError();
  bool const valid = MakeSelfRelativeSD(sd, &bytes);
  DWORD const invalid = GetLastError();
  SetLastError(saved);
  if (!valid) return invalid;

  std::string_view computer, name;
  if (DWORD e = LocalName(objectName, objectType, &computer, &name)) return e;
  if (objectType == SE_REGISTRY_KEY || objectType == SE_REGISTRY_WOW64_32KEY) {
    return KeyDescriptor(computer, name, objectType, parts, true,
                         [&](HKEY key) { return RegSetKeySecurity(key, parts, bytes); });
  }
  ObjectSecurityFunctions f = FunctionsFor(objectType);
  if (!f.set) return ERROR_INVALID_PARAMETER;
  return f.set(name, parts, bytes);
}

}  // namespace win
