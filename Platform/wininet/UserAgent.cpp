// Shared logic: urlmon's user-agent string, read from the registry on each call.
#include "Platform/wininet/UserAgent.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "Platform/core/Strings.h"
#include "Platform/modules/VersionInfo.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

namespace {

constexpr const char* kSettings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";
constexpr const char* kFallbackBrowser = "C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE";

std::mutex g_lock;
std::vector<std::string> g_ignored;

std::optional<std::string> Setting(const char* name) {
  const std::string key = std::string(kSettings) + "5.0\\User Agent";
  if (auto v = RegGetString(HKEY_CURRENT_USER, key, name)) return v;
  return RegGetString(HKEY_LOCAL_MACHINE, key, name);
}

std::string BrowserVersion() {
  std::string file = RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE", "")
                         .value_or(kFallbackBrowser);
  DWORD handle = 0;
  std::vector<BYTE> block;
  VS_FIXEDFILEINFO info;
  const DWORD size = GetFileVersionInfoSize(file, &handle);
  if (size == 0 || !GetFileVersionInfo(file, handle, size, block) || !VerQueryValue(block, "\\", &info))
    return "MSIE 6.0";
  char text[32];
  std::snprintf(text, sizeof text, "MSIE %u.%u", info.dwFileVersionMS >> 16, info.dwFileVersionMS & 0xFFFF);
  return text;
}

std::string PlatformText() {
  return machine::GetWindowsVersion() == machine::WindowsVersion::Vista ? "Windows NT 6.0" : "Windows NT 5.1";
}

bool Ignored(const std::string& token) {
  std::lock_guard guard(g_lock);
  for (const auto& t : g_ignored)
    if (NamesEqual(t, token)) return true;
  return false;
}

// The value names of the list's two keys, the machine's before the user's, each once.
std::vector<std::string> Tokens(const char* list) {
  std::vector<std::string> tokens;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    for (const char* key : {"User Agent\\", "5.0\\User Agent\\"}) {
      HKEY opened = nullptr;
      if (RegOpenKeyEx(root, std::string(kSettings) + key + list, 0, KEY_READ, &opened) != ERROR_SUCCESS) continue;
      std::string name;
      for (DWORD i = 0; RegEnumValue(opened, i, &name) == ERROR_SUCCESS; ++i) {
        if (name.empty() || Ignored(name)) continue;
        bool seen = false;
        for (const auto& t : tokens) seen = seen || NamesEqual(t, name);
        if (!seen) tokens.push_back(name);
      }
      RegCloseKey(opened);
    }
  return tokens;
}

}  // namespace

std::string BuildUserAgentString() {
  std::string text = Setting("").value_or("Mozilla/4.0") + " (" + Setting("Compatible").value_or("compatible") + "; " +
                     Setting("Version").value_or(BrowserVersion());
  for (const auto& t : Tokens("Pre Platform")) text += "; " + t;
  text += "; " + Setting("Platform").value_or(PlatformText());
  if (machine::Is64BitMachine() && machine::ProgramIs32Bit()) text += "; WOW64";
  for (const auto& t : Tokens("Post Platform")) text += "; " + t;
  return text + ")";
}

HRESULT ObtainUserAgentString(DWORD option, char* buffer, DWORD* size) {
  if (!size || option != 0) return E_INVALIDARG;
  const std::string text = BuildUserAgentString();
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    return E_OUTOFMEMORY;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return S_OK;
}

void SetIgnoredUserAgentTokens(std::vector<std::string> tokens) {
  std::lock_guard guard(g_lock);
  g_ignored = std::move(tokens);
}

void AddUrlmonExports(std::vector<modules::ExportEntry>& out) {
  out.push_back({"urlmon.dll", "ObtainUserAgentString", modules::ToProc(&ObtainUserAgentString), 0, false});
}

}  // namespace win
