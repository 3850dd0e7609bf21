// Shared logic over the registry: the machine's Windows version, what a program's
// compatibility layers make GetVersionEx say, GetProductInfo, and apphelp's permanent layers.
#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/process/Process.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/system/System.h"

namespace win {

namespace machine {
const char* const kLayersKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
}

namespace {

constexpr const char* kNtKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* k9xKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

DWORD Number(std::string_view text, std::size_t& pos) {
  DWORD n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && n < 100000000)
    n = n * 10 + static_cast<DWORD>(text[pos++] - '0');
  return n;
}

// "5.1" or "4.10.2222" into its numbers.
void ParseVersion(std::string_view text, machine::OsVersionFacts& v) {
  std::size_t pos = 0;
  v.major = Number(text, pos);
  if (pos < text.size() && text[pos] == '.') v.minor = Number(text, ++pos);
  if (pos < text.size() && text[pos] == '.') v.build = Number(text, ++pos);
}

WORD ServicePackOf(std::string_view csd) {
  constexpr std::string_view prefix = "Service Pack ";
  if (csd.substr(0, prefix.size()) != prefix) return 0;
  std::size_t pos = prefix.size();
  return static_cast<WORD>(Number(csd, pos));
}

DWORD SkuOfEdition(std::string_view edition) {
  struct Row {
    const char* edition;
    DWORD sku;
  } static const rows[] = {
      {"Ultimate", PRODUCT_ULTIMATE},       {"HomeBasic", PRODUCT_HOME_BASIC},
      {"HomePremium", PRODUCT_HOME_PREMIUM}, {"Enterprise", PRODUCT_ENTERPRISE},
      {"Business", PRODUCT_BUSINESS},       {"Starter", PRODUCT_STARTER},
  };
  for (auto const& r : rows)
    if (NamesEqual(edition, r.edition)) return r.sku;
  return PRODUCT_UNDEFINED;
}

// The version layers Windows knows, with what each makes GetVersionEx say.
struct VersionLayer {
  const char* name;
  DWORD platformId, major, minor, build;
  const char* csd;
};
const VersionLayer kVersionLayers[] = {
    {"WIN95", VER_PLATFORM_WIN32_WINDOWS, 4, 0, 950, ""},
    {"WIN98", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222, ""},
    {"NT4SP5", VER_PLATFORM_WIN32_NT, 4, 0, 1381, "Service Pack 5"},
    {"WIN2000", VER_PLATFORM_WIN32_NT, 5, 0, 2195, "Service Pack 3"},
    {"WINXPSP2", VER_PLATFORM_WIN32_NT, 5, 1, 2600, "Service Pack 2"},
    {"WINXPSP3", VER_PLATFORM_WIN32_NT, 5, 1, 2600, "Service Pack 3"},
    {"WINSRV03SP1", VER_PLATFORM_WIN32_NT, 5, 2, 3790, "Service Pack 1"},
    {"VISTARTM", VER_PLATFORM_WIN32_NT, 6, 0, 6000, ""},
    {"VISTASP1", VER_PLATFORM_WIN32_NT, 6, 0, 6001, "Service Pack 1"},
    {"VISTASP2", VER_PLATFORM_WIN32_NT, 6, 0, 6002, "Service Pack 2"},
    {"WIN7RTM", VER_PLATFORM_WIN32_NT, 6, 1, 7600, ""},
};

std::optional<std::string> LayerValue(HKEY root, std::string_view program) {
  REGSAM view = root == HKEY_LOCAL_MACHINE ? KEY_WOW64_64KEY : 0;
  return RegGetString(root, machine::kLayersKey, program, view);
}

// The layers in force for the calling program: the environment's, else its permanent ones.
std::string ProgramLayers() {
  std::string layers;
  if (GetEnvironmentVariable("__COMPAT_LAYER", layers) > 0) return layers;
  std::string program;
  if (GetModuleFileName(nullptr, program) == 0) return {};
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    if (auto v = LayerValue(root, program)) return *v;
  return {};
}

const VersionLayer* ActiveVersionLayer(const machine::OsVersionFacts& truth) {
  if (truth.platformId != VER_PLATFORM_WIN32_NT) return nullptr;
  for (const std::string& word : SplitString(ProgramLayers(), ' ')) {
    for (const VersionLayer& layer : kVersionLayers) {
      if (!NamesEqual(word, layer.name)) continue;
      // A system knows only the layers of the systems before it.
      if (std::tie(layer.major, layer.minor, layer.build) <= std::tie(truth.major, truth.minor, truth.build))
        return &layer;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<machine::OsVersionFacts> machine::ReadOsVersion() {
  OsVersionFacts v;
  // One open of the key for all its values: every program reads this at start-up.
  RegKey nt;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kNtKey, 0, KEY_QUERY_VALUE, nt.put()) == ERROR_SUCCESS) {
    if (auto current = RegGetString(nt.get(), "", "CurrentVersion")) {
      v.platformId = VER_PLATFORM_WIN32_NT;
      ParseVersion(*current, v);
      if (auto build = RegGetString(nt.get(), "", "CurrentBuildNumber")) {
        std::size_t pos = 0;
        v.build = Number(*build, pos);
      }
      v.csdVersion = RegGetString(nt.get(), "", "CSDVersion").value_or("");
      v.spMajor = ServicePackOf(v.csdVersion);
      v.productType = VER_NT_WORKSTATION;
      v.suiteMask = VER_SUITE_SINGLEUSERTS;
      if (v.major >= 6) {
        v.sku = SkuOfEdition(RegGetString(nt.get(), "", "EditionID").value_or(""));
        if (v.sku == PRODUCT_HOME_BASIC || v.sku == PRODUCT_HOME_PREMIUM || v.sku == PRODUCT_STARTER)
          v.suiteMask |= VER_SUITE_PERSONAL;
      }
      return v;
    }
  }
  if (auto number = RegGetString(HKEY_LOCAL_MACHINE, k9xKey, "VersionNumber")) {
    v.platformId = VER_PLATFORM_WIN32_WINDOWS;
    ParseVersion(*number, v);
    return v;
  }
  return std::nullopt;
}

bool GetVersionEx(OSVERSIONINFOEX* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD size = info->dwOSVersionInfoSize;
  if (size != OSVERSIONINFO_SIZE && size != OSVERSIONINFOEX_SIZE) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  auto truth = machine::ReadOsVersion();
  if (!truth) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  *info = OSVERSIONINFOEX{};
  info->dwOSVersionInfoSize = size;
  info->dwPlatformId = truth->platformId;
  info->dwMajorVersion = truth->major;
  info->dwMinorVersion = truth->minor;
  info->dwBuildNumber = truth->build;
  info->szCSDVersion = truth->csdVersion;
  WORD spMajor = truth->spMajor;
  if (const VersionLayer* layer = ActiveVersionLayer(*truth)) {
    info->dwPlatformId = layer->platformId;
    info->dwMajorVersion = layer->major;
    info->dwMinorVersion = layer->minor;
    info->dwBuildNumber = layer->build;
    info->szCSDVersion = layer->csd;
    spMajor = ServicePackOf(layer->csd);
  }
  if (info->szCSDVersion.size() > 127) info->szCSDVersion.resize(127);
  if (size == OSVERSIONINFOEX_SIZE) {
    info->wServicePackMajor = spMajor;
    info->wServicePackMinor = truth->spMinor;
    info->wSuiteMask = truth->suiteMask;
    info->wProductType = truth->productType;
  }
  return true;
}

bool GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* productType) {
  if (!productType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto truth = machine::ReadOsVersion();
  *productType = truth ? truth->sku : PRODUCT_UNDEFINED;
  return true;
}

bool GetPermLayers(std::string_view path, std::string* layers, DWORD* bytes, DWORD flags) {
  if (!bytes || path.empty() || (flags & (GPLK_USER | GPLK_MACHINE)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string text;
  if (flags & GPLK_USER)
    if (auto v = LayerValue(HKEY_CURRENT_USER, path); v && !v->empty()) text = *v;
  if (flags & GPLK_MACHINE)
    if (auto v = LayerValue(HKEY_LOCAL_MACHINE, path); v && !v->empty()) text += (text.empty() ? "" : " ") + *v;
  if (text.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  DWORD needed = static_cast<DWORD>((Utf8ToUtf16(text).size() + 1) * 2);
  DWORD given = *bytes;
  *bytes = needed;
  if (!layers) return true;
  if (given < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  *layers = text;
  return true;
}

bool SetPermLayers(std::string_view path, std::string_view layers, bool machine) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HKEY root = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  REGSAM view = machine ? KEY_WOW64_64KEY : 0;
  LONG r;
  if (layers.empty()) {
    HKEY key = nullptr;
    r = RegOpenKeyEx(root, machine::kLayersKey, 0, KEY_SET_VALUE | view, &key);
    if (r == ERROR_SUCCESS) {
      r = RegDeleteValue(key, path);
      RegCloseKey(key);
    }
    if (r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;  // nothing to remove
  } else {
    r = RegSetString(root, machine::kLayersKey, path, layers, REG_SZ, view);
  }
  if (r != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(r));
    return false;
  }
  return true;
}

}  // namespace win
