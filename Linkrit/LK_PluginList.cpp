#include "Linkrit/LK_PluginList.h"

#include "Linkrit/LKP_Links.h"
#include "Linkrit/LKP_MostRecentlyUsed.h"

namespace Linkrit {

std::vector<std::unique_ptr<TRQPlugin>> CreateAllPlugins() {
  std::vector<std::unique_ptr<TRQPlugin>> plugins;
  plugins.push_back(std::make_unique<TRQPLinks>());
  plugins.push_back(std::make_unique<TRQPMostRecentlyUsed>());
  return plugins;
}

}  // namespace Linkrit
