// zelvo-linkrit: what the shortcut cleaner finds broken on the machine, as the account that runs
// it sees it, through the cleaner's own plug-ins (shortcuts, then history lists). It lists and
// never deletes.
#include <cstdio>
#include <string>

#include "Linkrit/LKP_MostRecentlyUsed.h"
#include "Linkrit/LK_PluginList.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"

namespace {

void PrintUsage(std::FILE* to) {
  std::fputs("usage: zelvo-linkrit scan\n"
             "  scan    lists the shortcuts of the Start menu, desktop, Quick Launch bar and recent\n"
             "          documents whose target is gone, then the entries of program history lists\n"
             "          that name a missing file, area by area (nothing is changed)\n"
             "The machine folder is $ZELVO_MACHINE, else the system machine, else the account's own.\n",
             to);
}

int Scan() {
  if (win::DWORD e = win::machine::Ensure()) {
    std::fprintf(stderr, "zelvo-linkrit: cannot open the machine (error %u)\n", static_cast<unsigned>(e));
    return 1;
  }
  Linkrit::LoadIgnoredProblems();
  const auto plugins = Linkrit::CreateAllPlugins();
  int hidden = 0;
  for (const auto& plugin : plugins) {
    plugin->PrepareScan();
    for (int area = 0; area < plugin->AreaCount(); ++area) plugin->ScanArea(area);
    const bool links = plugin->PluginKey == "Links";
    int shown = 0;
    for (int area = 0; area < plugin->AreaCount(); ++area) {
      bool header = false;
      for (const auto& p : Linkrit::SweepErrors()) {
        if (p->PluginKey != plugin->PluginKey || p->Area != area) continue;
        if (!p->Visible) {
          ++hidden;
          continue;
        }
        if (!header) {
          std::printf("%s:\n", plugin->AreaDescriptions[static_cast<std::size_t>(area)].c_str());
          header = true;
        }
        if (links)
          std::printf("  %s\n    shortcut: %s\n    missing:  %s\n", p->Caption.c_str(), p->ExistingFile.c_str(),
                      p->MissingFile.c_str());
        else
          std::printf("  %s\n    list:     %s\n    missing:  %s\n", p->Caption.c_str(),
                      Linkrit::ExpandTemplate("#traceapp#", p->Params).c_str(), p->MissingFile.c_str());
        ++shown;
      }
    }
    if (links)
      std::printf("%d shortcut(s) checked, %d broken.\n", plugin->ScanTotal, shown);
    else
      std::printf("%d history entr%s checked, %d stale.\n", plugin->ScanTotal, plugin->ScanTotal == 1 ? "y" : "ies",
                  shown);
    if (auto* history = dynamic_cast<Linkrit::TRQPMostRecentlyUsed*>(plugin.get()))
      for (const auto& error : history->Errors) std::fprintf(stderr, "zelvo-linkrit: %s\n", error.c_str());
  }
  if (hidden) std::printf("%d more on the ignore list.\n", hidden);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return 0;
  }
  if (command != "scan" || argc > 2) {
    PrintUsage(stderr);
    return 2;
  }
  // The cleaner is a desktop program of the suite, which are 32-bit programs.
  win::machine::SetProgramIs32Bit(true);
  return Scan();
}
