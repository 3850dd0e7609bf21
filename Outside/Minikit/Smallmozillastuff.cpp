#include "Outside/Minikit/Smallmozillastuff.h"

#include <string>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/files/Files.h"

namespace Smallmozillastuff {

bool IsFirefoxInstalled() {
  const std::string key = "SOFTWARE\\Mozilla\\Mozilla Firefox";
  const std::string version = Zvregistry::GetRegStringValueDef(win::HKEY_LOCAL_MACHINE, key, "CurrentVersion", "");
  // A version names a subkey; one that would climb out of the key names nothing.
  if (version.empty() || version.find('\\') != std::string::npos) return false;
  const std::string exe =
      Zvregistry::GetRegStringValueDef(win::HKEY_LOCAL_MACHINE, key + "\\" + version + "\\Main", "PathToExe", "");
  if (exe.empty()) return false;
  const win::DWORD attributes = win::GetFileAttributes(exe);
  return attributes != win::INVALID_FILE_ATTRIBUTES && !(attributes & win::FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace Smallmozillastuff
