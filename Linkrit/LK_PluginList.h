#pragma once
// Every cleaner plug-in Linkrit has, made in one place: the shortcut plug-in first, then the
// history-list plug-in over the trace cleaner's plug-ins. Each joins PluginList() while it lives.
#include <memory>
#include <vector>

#include "Linkrit/LK_BasePlugin.h"

namespace Linkrit {

// The caller owns them and must keep them for as long as the list is used.
std::vector<std::unique_ptr<TRQPlugin>> CreateAllPlugins();

}  // namespace Linkrit
