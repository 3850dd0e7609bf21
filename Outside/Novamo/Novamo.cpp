// Stand-in for the suite's update program: records how it was called (its arguments after the
// program, as a "Novamo" request of the account's desktop record) and, when the machine's
// setting says so (Novamo\SetLaunchedNovamo), reports that it took over the program that
// started it by setting the product value LaunchedNovamo.
#include <string>
#include <vector>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"

int main() {
  std::vector<std::string> argv = win::CommandLineToArgv(win::GetCommandLine());
  std::string arguments;
  for (std::size_t i = 1; i < argv.size(); ++i) arguments += (i > 1 ? " " : "") + win::QuoteArgument(argv[i]);
  if (!Zvhelper::RecordRequest("Novamo", arguments)) return 1;
  if (Zvregistry::GetProductRegSetting("Novamo", "SetLaunchedNovamo", false) &&
      !Zvregistry::SetProductRegDWORDValue("", "LaunchedNovamo", 1, true, false, false))
    return 2;
  return 0;
}
