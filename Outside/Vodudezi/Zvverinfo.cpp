#include "Outside/Vodudezi/Zvverinfo.h"

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/files/Files.h"
#include "Platform/modules/VersionInfo.h"

namespace Zvverinfo {

std::string GetFileNameWithAbsolutePath(const std::string& bareFileName) {
  if (bareFileName.empty() || bareFileName.find_first_of("\\/:") != std::string::npos || bareFileName == "." ||
      bareFileName == "..")
    return {};
  auto exists = [](const std::string& winPath) {
    const win::DWORD attributes = win::GetFileAttributes(winPath);
    return attributes != win::INVALID_FILE_ATTRIBUTES && !(attributes & win::FILE_ATTRIBUTE_DIRECTORY);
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

TVersionIdentification GetFileVersionIdentificationFromFile(const std::string& fileName) {
  win::DWORD handle = 0;
  win::DWORD const size = win::GetFileVersionInfoSize(fileName, &handle);
  std::vector<win::BYTE> block;
  win::VS_FIXEDFILEINFO fixed;
  if (size == 0 || !win::GetFileVersionInfo(fileName, handle, size, block) || !win::VerQueryValue(block, "\\", &fixed))
    return {};
  return {fixed.dwFileVersionMS >> 16, fixed.dwFileVersionMS & 0xFFFF, fixed.dwFileVersionLS >> 16,
          fixed.dwFileVersionLS & 0xFFFF};
}

}  // namespace Zvverinfo
