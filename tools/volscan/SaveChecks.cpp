// zvvolscan's checks before a save writes anything.
#include <cstdio>

#include "tools/volscan/Volscan.h"

namespace zvvolscan {

bool RefuseOverwrittenSave(const Args& args, bool deleted, bool overwritten) {
  if (!deleted || !overwritten) return false;
  if (args.evenOverwritten) {
    std::fprintf(stderr, "zvvolscan: %s was deleted and its clusters were taken since: saving what they hold now\n",
                 args.saveItem.c_str());
    return false;
  }
  std::fprintf(stderr,
               "zvvolscan: %s was deleted and its clusters were taken since: they hold other data now, so nothing "
               "was saved (--even-overwritten saves what they hold)\n",
               args.saveItem.c_str());
  return true;
}

}  // namespace zvvolscan
