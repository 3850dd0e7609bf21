// zelvo-machine protection: the suite's program password of the account that runs it, as the
// suite's own settings page sets it.
#include <cstdio>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Units/uPassword.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

int ProtectionCommand(const Args& args) {
  const bool on = args.size() == 3 && args[0] == "on";
  if (!on && !(args.size() == 1 && args[0] == "off"))
    return UsageError("protection takes 'on <password> <hint>' or 'off'");
  if (win::DWORD e = win::machine::Ensure()) return Failed("cannot create the machine", e);
  std::string digest;
  if (on) {
    uPassword::HashPassword(args[1], digest);
    if (digest.empty()) return UsageError("the password is not text the suite can store");
  }
  using namespace Zvregistry;
  // The digest and hint go first, so protection is never on with an old password.
  const bool written =
      SetProductRegStringValue(kProtectionSubKey, kProtectionPasswordHash, digest, true, false, false) &&
      SetProductRegStringValue(kProtectionSubKey, kProtectionPasswordHint, on ? args[2] : "", true, false, false) &&
      SetProductRegDWORDValue(kProtectionSubKey, kProtectionEnabled, on ? 1 : 0, true, false, false);
  if (!written) return Failed("protection", win::GetLastError());
  std::printf("Password protection is %s.\n", on ? "on" : "off");
  return 0;
}

}  // namespace zelvo::machinetool
