#pragma once
// The cleaner's plug-ins, made in one place so the engine and the tooling see the same set.
#include <memory>
#include <vector>

#include "Linkrit/LK_BasePlugin.h"

namespace Linkrit {

// Makes every plug-in the cleaner runs; each joins PluginList() while it lives. The caller owns
// them and must keep them for as long as the list is used.
std::vector<std::unique_ptr<TRQPlugin>> CreateAllPlugins();

}  // namespace Linkrit
