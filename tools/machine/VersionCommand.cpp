// zelvo-machine version: which Windows the machine is, and turning a fresh machine into the other
// one (XP SP3 32-bit or Vista SP2 64-bit, as the test fixtures make them), with that Windows'
// services, power schemes, shell folders and profile layout.
#include <cstdio>

#include <unistd.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/Registry.h"
#include "Platform/services/ServiceDatabase.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

std::string VersionText() {
  using namespace win::machine;
  const bool xp = GetWindowsVersion() == WindowsVersion::XP;
  return std::string(xp ? "Windows XP" : "Windows Vista") + " Service Pack " + std::to_string(ServicePack()) +
         (Is64BitMachine() ? " (64-bit)" : " (32-bit)");
}

// Why switching would be unsound on this machine, or "" on a machine still as it was made: the
// undo centre's sessions would put back values of the other Windows, and the swap of the service
// set would throw away start types and settings changed since.
std::string InUse() {
  if (const auto ids = UndoCenter::SessionIds(); !ids.empty())
    return "the undo centre holds " + std::to_string(ids.size()) + " backup session(s) made on " + VersionText();
  if (std::string d = win::svcdb::ServiceSetDifference(); !d.empty()) return "its services were changed (" + d + ")";
  return {};
}

// Vista keeps its power schemes under Power\User\PowerSchemes; XP has none there (its schemes
// are another interface), so a machine made XP loses Vista's three and gets them back as Vista.
win::DWORD PowerSchemesForVersion(bool xp) {
  constexpr const char* kPowerUser = "SYSTEM\\CurrentControlSet\\Control\\Power\\User";
  if (xp) {
    const win::LONG r = win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, kPowerUser);
    return static_cast<win::DWORD>(r == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : r);
  }
  return static_cast<win::DWORD>(
      win::ImportRegFile(win::machine::DataFolder() / "machine" / "registry" / "48-power.reg").error);
}

}  // namespace

int VersionCommand(const Args& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "xp" && args[0] != "vista"))
    return UsageError("version takes 'xp', 'vista' or nothing");
  if (win::DWORD e = win::machine::Ensure()) return Failed("cannot create the machine", e);
  if (args.empty()) {
    std::printf("%s\n", VersionText().c_str());
    return 0;
  }
  const bool xp = args[0] == "xp";
  const auto want = xp ? win::machine::WindowsVersion::XP : win::machine::WindowsVersion::Vista;
  if (win::machine::GetWindowsVersion() == want) {
    std::printf("The machine is already %s.\n", VersionText().c_str());
    return 0;
  }
  // The service set and the version keys are LocalSystem's.
  if (::geteuid() != 0) return Failed("only root may change the machine's Windows version", win::ERROR_ACCESS_DENIED);
  if (std::string why = InUse(); !why.empty()) {
    std::fprintf(stderr,
                 "zelvo-machine: the machine is in use, so it stays %s: %s. Switch a fresh machine instead "
                 "(ZELVO_MACHINE=<new folder> zelvo-machine version %s).\n",
                 VersionText().c_str(), why.c_str(), args[0].c_str());
    return kFailed;
  }
  if (win::DWORD e = win::machine::SetWindowsVersion(want, xp ? 3 : 2, /*is64Bit=*/!xp))
    return Failed("cannot change the Windows version", e);
  win::svcdb::EnsureServiceSetForVersion();
  if (win::DWORD e = PowerSchemesForVersion(xp)) return Failed("cannot set the power schemes of the Windows version", e);
  if (win::DWORD e = win::machine::SetProfileLayout(want)) return Failed("cannot lay the profiles out as the Windows version does", e);
  std::printf("The machine is now %s.\n", VersionText().c_str());
  return 0;
}

}  // namespace zelvo::machinetool
