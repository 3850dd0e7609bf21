#include "ZVInstallHelper/ZVUserAgent.h"

#include <cstdio>

#include "Outside/Vodudezi/Zvverinfo.h"
#include "Outside/ZVBase/ZVBase.h"
#include "Platform/com/Com.h"
#include "Platform/core/Strings.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/registry/Registry.h"
#include "Platform/system/System.h"
#include "Platform/wininet/UserAgent.h"

namespace ZVUserAgent {

namespace {

using win::HKEY;

constexpr win::DWORD kFirstBuffer = 260;
// A string that grows between the two calls is asked for again, a bounded number of times.
constexpr int kReadAttempts = 4;

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

Zvverinfo::TVersionIdentification BrowserVersion() {
  const std::string file = Zvverinfo::GetFileNameWithAbsolutePath("IEXPLORE.EXE");
  return file.empty() ? Zvverinfo::TVersionIdentification{} : Zvverinfo::GetFileVersionIdentificationFromFile(file);
}

std::string VersionText(const char* format, unsigned major, unsigned minor) {
  char text[64];
  std::snprintf(text, sizeof text, format, std::to_string(major).c_str(), std::to_string(minor).c_str());
  return text;
}

std::string WindowsPlatformText() {
  win::OSVERSIONINFOEX info;
  info.dwOSVersionInfoSize = win::OSVERSIONINFO_SIZE;
  if (!win::GetVersionEx(&info)) return VersionText("Windows NT %s.%s", 0, 0);
  return VersionText("Windows NT %s.%s", info.dwMajorVersion, info.dwMinorVersion);
}

void ReadTokenNames(HKEY root, const char* list, Zvregistry::TRegViewSet view, std::vector<std::string>& names) {
  names.clear();
  for (const std::string& key : {std::string(kTokenListsKey) + "\\" + list, std::string(kUserAgentKey) + "\\" + list}) {
    std::vector<std::pair<std::string, std::string>> values;
    if (!Zvregistry::EnumRegValuesEx(root, key, values, view)) continue;
    for (auto& [name, data] : values) names.push_back(name);
  }
}

}  // namespace

TIE7UserAgentSettings ParseUserAgent(std::string_view text) {
  TIE7UserAgentSettings out;
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) {
    out.product = Trim(text);
    return out;
  }
  out.product = Trim(text.substr(0, open));
  std::string_view rest = text.substr(open + 1);
  std::size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return out;
  out.compatible = Trim(rest.substr(0, semicolon));
  rest.remove_prefix(semicolon + 1);
  semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return out;
  out.version = Trim(rest.substr(0, semicolon));
  rest.remove_prefix(semicolon + 1);
  semicolon = rest.find(';');
  if (semicolon != std::string_view::npos) {
    out.platform = Trim(rest.substr(0, semicolon));
  } else if (const std::size_t close = rest.find(')'); close != std::string_view::npos) {
    out.platform = Trim(rest.substr(0, close));
  }
  return out;
}

TZVUserAgentSetting::TZVUserAgentSetting(HKEY root, Zvregistry::TRegViewSet view, std::string name,
                                         std::string defaultText)
    : root_(root), view_(view), name_(std::move(name)), defaultText_(std::move(defaultText)) {}

bool TZVUserAgentSetting::Load() {
  exists_ = Zvregistry::RegValueExists(root_, kUserAgentKey, name_, view_);
  value_ = exists_ ? Zvregistry::GetRegStringValueDef(root_, kUserAgentKey, name_, "", view_) : std::string();
  changed_ = false;
  return true;
}

void TZVUserAgentSetting::SetValue(const std::string& text) {
  value_ = text;
  changed_ = true;
}

TZVUserAgentSettings::TZVUserAgentSettings(HKEY rootKey, bool load, bool wow64Flag)
    : root_(rootKey),
      view_(wow64Flag && ZVBase::IsCurrentProcessWow64() ? Zvregistry::Views({Zvregistry::rv64Bit})
                                                          : Zvregistry::kDefaultView) {
  const Zvverinfo::TVersionIdentification browser = BrowserVersion();
  settings_.emplace_back(root_, view_, "", "Mozilla/4.0");
  settings_.emplace_back(root_, view_, "Compatible", "Compatible");
  settings_.emplace_back(root_, view_, "Version", VersionText("MSIE %s.%s", browser.Major, browser.Minor));
  settings_.emplace_back(root_, view_, "Platform", WindowsPlatformText());
  if (load) Load();
}

bool TZVUserAgentSettings::IsIE5OrLater() {
  if (ie5_ < 0) ie5_ = BrowserVersion().Major >= 5 ? 1 : 0;
  return ie5_ == 1;
}

bool TZVUserAgentSettings::Load() {
  bool ok = true;
  if (IsIE5OrLater()) {
    for (auto& s : settings_) ok = s.Load() && ok;
    ReadTokenNames(root_, "Pre Platform", view_, pre_);
    ReadTokenNames(root_, "Post Platform", view_, post_);
    return ok;
  }
  const TIE7UserAgentSettings parsed = ParseUserAgent(
      Zvregistry::GetRegStringValueDef(root_, kTokenListsKey, "User Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Win32)", view_));
  Product().SetValue(parsed.product);
  Compatible().SetValue(parsed.compatible);
  Version().SetValue(parsed.version);
  Platform().SetValue(parsed.platform);
  return ok;
}

TZVUserAgent::TZVUserAgent(bool wow64Flag, bool load)
    : machine_(std::make_unique<TZVUserAgentSettings>(win::HKEY_LOCAL_MACHINE, load, wow64Flag)),
      user_(std::make_unique<TZVUserAgentSettings>(win::HKEY_CURRENT_USER, load, wow64Flag)) {}

std::string TZVUserAgent::UserAgent() const { return ObtainUserAgent(); }

std::string ObtainUserAgent() {
  using Obtain = win::HRESULT (*)(win::DWORD, char*, win::DWORD*);
  win::modules::AddExportSource(&win::AddUrlmonExports);
  win::modules::HMODULE urlmon = win::modules::LoadLibrary("urlmon.dll");
  if (!urlmon) return {};
  std::string text;
  if (auto proc = reinterpret_cast<Obtain>(win::modules::GetProcAddress(urlmon, "ObtainUserAgentString"))) {
    std::vector<char> buffer(kFirstBuffer);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      win::DWORD size = static_cast<win::DWORD>(buffer.size());
      const win::HRESULT hr = proc(0, buffer.data(), &size);
      if (hr == win::S_OK && size > 0 && size <= buffer.size()) {
        text.assign(buffer.data(), strnlen(buffer.data(), size));
        break;
      }
      // Too small: the size urlmon asks for, which must be larger than what it had.
      if (hr != win::E_OUTOFMEMORY || size <= buffer.size()) break;
      buffer.assign(size, '\0');
    }
  }
  win::modules::FreeLibrary(urlmon);
  return text;
}

int RemoveForeignTokens(bool wow64Flag) {
  auto model = std::make_unique<TZVUserAgent>(wow64Flag, true);
  const std::string agent = win::AsciiLower(model->UserAgent());
  const std::string postPlatform = std::string(kTokenListsKey) + "\\Post Platform";
  int removed = 0;
  for (const char* token : kForeignTokens) {
    if (agent.find(win::AsciiLower(token)) == std::string::npos) continue;
    win::HKEY key = nullptr;
    if (win::RegOpenKeyEx(win::HKEY_CURRENT_USER, postPlatform, 0, win::KEY_READ | win::KEY_SET_VALUE, &key) !=
        win::ERROR_SUCCESS)
      continue;
    // The stored name must be the token exactly; the registry's own lookup ignores case.
    std::string name;
    bool exact = false;
    for (win::DWORD i = 0; !exact && win::RegEnumValue(key, i, &name) == win::ERROR_SUCCESS; ++i) exact = name == token;
    if (exact && win::RegDeleteValue(key, token) == win::ERROR_SUCCESS) ++removed;
    win::RegCloseKey(key);
  }
  return removed;
}

}  // namespace ZVUserAgent
