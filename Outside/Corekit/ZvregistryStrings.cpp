// Corekit: localisable registry texts.
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/modules/ModuleStrings.h"

namespace Zvregistry {

std::string GetLocalizedStringFromRegistry(HKEY root, const std::string& path, const std::string& name,
                                           const std::string& defaultValue, TRegViewSet views) {
  // A line break cannot be part of a stored text, so it tells a missing value apart.
  const std::string stored = GetRegStringValueDef(root, path, name, "\n", views);
  if (stored == "\n") return defaultValue;
  if (stored.empty() || stored[0] != '@') return stored;
  const auto comma = stored.rfind(',');
  if (comma == std::string::npos || comma + 2 >= stored.size() || stored[comma + 1] != '-') return defaultValue;
  win::UINT id = 0;
  for (std::size_t i = comma + 2; i < stored.size(); ++i) {
    const char c = stored[i];
    if (c < '0' || c > '9' || id > 0xFFFF) return defaultValue;
    id = id * 10 + static_cast<win::UINT>(c - '0');
  }
  if (id > 0xFFFF) return defaultValue;
  std::string text;
  if (win::modules::LoadString(ZVExpandEnvStrings(stored.substr(1, comma - 1)), id, text) == 0) return defaultValue;
  return text;
}

}  // namespace Zvregistry
