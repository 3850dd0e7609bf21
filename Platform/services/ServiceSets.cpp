// The default service sets of the machine: Vista's (imported with the default machine) and XP's,
// swapped in when the machine's Windows version says XP.
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/services/ServiceDatabase.h"

namespace win::svcdb {

namespace {

constexpr const char* kMarkerKey = "SYSTEM\\CurrentControlSet\\Control\\ZelvoMachine";

std::filesystem::path SetFile(bool xp) {
  std::filesystem::path dir = machine::DataFolder() / "machine" / "registry";
  return xp ? dir / "xp" / "40-services.reg" : dir / "40-services.reg";
}

bool ReadOps(const std::filesystem::path& file, std::vector<RegFileOp>* ops) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return bool(ParseRegFile(ss.str(), ops));
}

// Names of the services a set file creates (the keys right below ...\Services).
std::set<std::string, NameLess> ServiceNames(const std::vector<RegFileOp>& ops) {
  std::set<std::string, NameLess> names;
  for (const RegFileOp& op : ops) {
    std::string up = UpcaseName(op.path);
    for (std::string prefix : {"SYSTEM\\CONTROLSET001\\SERVICES\\", "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\"}) {
      if (up.rfind(prefix, 0) != 0) continue;
      std::string rest = op.path.substr(prefix.size());
      std::string name = rest.substr(0, rest.find('\\'));
      if (!NamesEqual(name, "EventLog")) names.insert(name);
    }
  }
  return names;
}

}  // namespace

std::string ServiceSetDifference() {
  auto have = RegGetString(HKEY_LOCAL_MACHINE, kMarkerKey, "ServiceSet");
  const bool xp = have ? NamesEqual(*have, "XP") : machine::GetWindowsVersion() == machine::WindowsVersion::XP;
  std::vector<RegFileOp> ops;
  if (!ReadOps(SetFile(xp), &ops)) return "the default service set cannot be read";
  for (const RegFileOp& op : ops) {
    const std::string where = PredefinedKeyName(op.root) + "\\" + op.path;
    if (op.kind == RegFileOp::Kind::CreateKey && !RegKeyExists(op.root, op.path, KEY_WOW64_64KEY))
      return where + " is missing";
    if (op.kind != RegFileOp::Kind::SetValue) continue;
    RegKey key;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (RegOpenKeyEx(op.root, op.path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS ||
        RegQueryValueEx(key.get(), op.valueName, &type, &data) != ERROR_SUCCESS || type != op.type || data != op.data)
      return where + "\\" + (op.valueName.empty() ? "(default)" : op.valueName) + " differs";
  }
  return {};
}

void EnsureServiceSetForVersion() {
  if (geteuid() != 0) return;
  bool xp = machine::GetWindowsVersion() == machine::WindowsVersion::XP;
  std::string want = xp ? "XP" : "Vista";
  auto have = RegGetString(HKEY_LOCAL_MACHINE, kMarkerKey, "ServiceSet");
  if (!have || NamesEqual(*have, want)) return;
  std::vector<RegFileOp> from, to;
  if (!ReadOps(SetFile(!xp), &from) || !ReadOps(SetFile(xp), &to)) return;
  std::set<std::string, NameLess> keep = ServiceNames(to);
  for (const std::string& name : ServiceNames(from))
    if (!keep.count(name)) DeleteServiceKey(name);
  ApplyRegFileOps(to);
}

}  // namespace win::svcdb
