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
