// zvvolscan: every file of a volume or folder of the machine, listed through a chosen back end
// of the volume scanner package (a tool for looking at volumes, not part of the suite).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/core/ProcessHeap.h"
#include "tools/volscan/Volscan.h"

namespace zvvolscan {

// Each back end lives in its own source file; one line here offers it.
int RunFind(const Args& args);
int RunNtfs(const Args& args);
int RunFat(const Args& args);
int RunRawNtfs(const Args& args);

struct Backend {
  const char* name;
  int (*run)(const Args& args);
};
constexpr Backend kBackends[] = {
    {"find", RunFind},
    {"ntfs", RunNtfs},
    {"fat", RunFat},
    {"rawntfs", RunRawNtfs},
};

}  // namespace zvvolscan

namespace {

void Usage(std::FILE* to) {
  std::fputs("usage: zvvolscan <X:|folder> [--backend <name>] [--types] [--deleted | --save <path> <folder> [--overwrite] [--even-overwritten]]\n"
             "Lists every file: path, size, attributes, creation, access and write time (UTC);\n"
             "--types adds the type name the shell gives each file (\"Text Document\").\n"
             "--deleted lists the files marked deleted (path, size, whether the data is still there);\n"
             "--save copies one file of the volume, deleted or not, into a folder (fat and rawntfs back ends);\n"
             "  a deleted file whose clusters hold other data now is saved only with --even-overwritten.\n"
             "  a file of the same name there is kept unless --overwrite is given.\n"
             "back ends:",
             to);
  for (const auto& b : zvvolscan::kBackends) std::fprintf(to, " %s", b.name);
  std::fputs(" (default: find)\n", to);
}

}  // namespace

int main(int argc, char** argv) {
  // A listing builds the tree of a whole volume (tens of thousands of small objects) on the scan's
  // thread and frees it at the end: megabytes touched once, in a process that lives a fraction of
  // a second, where each first touch of a page is a fault. The first 8 MiB of the heap (most of
  // what a listing of tens of thousands of files touches) are mapped before the scan starts; a
  // small volume pays for zeroing them, about a millisecond.
  win::host::PrepareHeap(32 << 20, 8 << 20);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  zvvolscan::Args args;
  args.backend = "find";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--backend") == 0 && i + 1 < argc) {
      args.backend = argv[++i];
    } else if (std::strcmp(argv[i], "--types") == 0) {
      args.types = true;
    } else if (std::strcmp(argv[i], "--deleted") == 0) {
      args.deleted = true;
    } else if (std::strcmp(argv[i], "--overwrite") == 0) {
      args.overwrite = true;
    } else if (std::strcmp(argv[i], "--save") == 0 && i + 2 < argc) {
      args.saveItem = argv[++i];
      args.saveTo = argv[++i];
    } else if (std::strcmp(argv[i], "--even-overwritten") == 0) {
      args.evenOverwritten = true;
    } else if (argv[i][0] != '-' && args.mountPoint.empty()) {
      args.mountPoint = argv[i];
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (args.mountPoint.size() < 2) {
    Usage(stderr);
    return 2;
  }
  if ((args.deleted || !args.saveItem.empty()) && args.backend != "fat" && args.backend != "rawntfs") {
    std::fprintf(stderr, "zvvolscan: --deleted and --save need --backend fat or rawntfs\n");
    return 2;
  }
  if ((args.deleted && !args.saveItem.empty()) || ((args.evenOverwritten || args.overwrite) && args.saveItem.empty())) {
    Usage(stderr);
    return 2;
  }
  for (const auto& b : zvvolscan::kBackends)
    if (args.backend == b.name) return b.run(args);
  std::fprintf(stderr, "zvvolscan: no back end named %s\n", args.backend.c_str());
  Usage(stderr);
  return 2;
}
