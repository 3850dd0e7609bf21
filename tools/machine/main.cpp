// zelvo-machine: the machine's own tool. `info` creates the default machine when needed and
// shows what it holds; `import` and `export` move .reg files in and out of its registry.
#include <cstdio>
#include <string>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryInternal.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zelvo-machine info\n"
               "       zelvo-machine import <file.reg>\n"
               "       zelvo-machine export <key> <file.reg>   (key like HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvo)\n"
               "The machine folder is $ZELVO_MACHINE, else $XDG_DATA_HOME/zelvo/machine.\n");
  return 2;
}

int Failed(const std::string& what, win::DWORD error) {
  std::fprintf(stderr, "zelvo-machine: %s: %s (error %u)\n", what.c_str(), win::FormatSystemMessage(error).c_str(),
               error);
  return 1;
}

int Info() {
  using namespace win::machine;
  if (win::DWORD e = Ensure()) return Failed("cannot create the machine in " + Folder().string(), e);
  bool xp = GetWindowsVersion() == WindowsVersion::XP;
  std::printf("Machine folder:   %s\n", Folder().string().c_str());
  std::printf("Windows version:  %s\n", xp ? "Windows XP" : "Windows Vista");
  std::printf("Service pack:     %u\n", ServicePack());
  std::printf("Bitness:          %s\n", Is64BitMachine() ? "64-bit" : "32-bit");
  std::printf("Computer name:    %s\n", ComputerName().c_str());
  std::printf("Hives:\n");
  for (auto const& h : win::reg::HiveSummaries())
    std::printf("  %-56s %6lld keys %6lld values  %s\n", h.name.c_str(), static_cast<long long>(h.keys),
                static_cast<long long>(h.values), h.file.filename().string().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "info" && argc == 2) return Info();
  if (cmd == "import" && argc == 3) {
    win::RegFileResult r = win::ImportRegFile(argv[2]);
    if (!r) {
      std::fprintf(stderr, "zelvo-machine: %s: %s\n", argv[2], r.message.c_str());
      return 1;
    }
    std::printf("imported %s\n", argv[2]);
    return 0;
  }
  if (cmd == "export" && argc == 4) {
    win::HKEY root = nullptr;
    std::string path;
    if (!win::SplitRegistryPath(argv[2], &root, &path)) {
      std::fprintf(stderr, "zelvo-machine: unknown root key in %s\n", argv[2]);
      return 2;
    }
    if (win::LONG e = win::ExportRegFile(root, path, argv[3])) return Failed(std::string("cannot export ") + argv[2], e);
    return 0;
  }
  return Usage();
}
