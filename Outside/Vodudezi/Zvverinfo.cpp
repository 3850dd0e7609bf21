#include "Outside/Vodudezi/Zvverinfo.h"

#include <filesystem>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"

namespace Zvverinfo {

std::string GetFileNameWithAbsolutePath(const std::string& bareFileName) {
  if (bareFileName.empty() || bareFileName.find_first_of("\\/:") != std::string::npos || bareFileName == "." ||
      bareFileName == "..")
    return {};
  auto exists = [](const std::string& winPath) {
    auto host = win::HostPathFromWinPath(winPath);
    std::error_code ec;
    return host && std::filesystem::is_regular_file(*host, ec);
  };
  const std::string appPath = Zvregistry::GetRegStringValueDef(
      win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + bareFileName, "", "");
  if (!appPath.empty()) {
    std::string p = Zvregistry::ZVExpandEnvStrings(appPath);
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    if (exists(p)) return win::NormalizeWinPath(p);
  }
  const std::string windir = Zvregistry::ZVExpandEnvStrings("%SystemRoot%");
  for (const std::string& folder : {windir + "\\System32", windir}) {
    const std::string p = folder + "\\" + bareFileName;
    if (exists(p)) return win::NormalizeWinPath(p);
  }
  return {};
}

}  // namespace Zvverinfo
