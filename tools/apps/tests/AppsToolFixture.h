#pragma once
// zelvo-apps run on a fresh default machine, as root or as a standard user.
#include <string>

#include <gtest/gtest.h>

#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

class AppsToolTest : public MachineTest {
 protected:
  // The tool's output (stdout and stderr); `rc` gets its exit code.
  std::string Run(const std::string& args, bool standardUser, int& rc) {
    const std::string user = standardUser ? "/usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups " : "";
    return HostCommandOutput("ZELVO_MACHINE='" + MachinePath().string() + "' " + user + ZELVO_APPS_TOOL + " " + args +
                                 " 2>&1",
                             &rc);
  }
};

}  // namespace zelvo::test
