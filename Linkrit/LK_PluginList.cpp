#include "Linkrit/LK_PluginList.h"

#include "Linkrit/LKP_Links.h"

namespace Linkrit {

std::vector<std::unique_ptr<TRQPlugin>> CreateAllPlugins() {
  std::vector<std::unique_ptr<TRQPlugin>> plugins;
  plugins.push_back(std::make_unique<TRQPLinks>());
  return plugins;
}

}  // namespace Linkrit
