// zelvo-move-kill [rounds] [fat12|fat16|fat32]: a mover of clusters on a fragmented FAT image is
// killed with SIGKILL at random moments, the image reopened (which recovers the move cut off)
// and checked with mtools and fsck.fat, round after round. Runs in a machine of its own in a
// temporary folder; needs root, as moves need an elevated administrator. Exits 0 when every
// round found every file whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Platform/core/MachineFolder.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"

using namespace zelvo::test;

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--mover") == 0) {
    setenv("ZELVO_MACHINE", argv[2], 1);
    win::machine::ResetFolderCache();
    MoveForever(argv[3]);
  }
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string const shapeName = argc > 2 ? argv[2] : "fat32";
  const FatShape* shape = nullptr;
  for (const FatShape& s : kFatShapes)
    if (shapeName == s.name) shape = &s;
  if (rounds <= 0 || !shape) {
    std::fprintf(stderr, "usage: zelvo-move-kill [rounds] [fat12|fat16|fat32]\n");
    return 2;
  }
  MachineScope machine;
  FragmentedFat volume;
  if (!win::EnsureVolumeTable() || !volume.Make(machine.path() / "moves.img", *shape, 'F')) {
    std::fprintf(stderr, "zelvo-move-kill: the image could not be made\n");
    return 1;
  }
  std::string const folder = (machine.path() / "machine").string();
  unsigned const seed = static_cast<unsigned>(std::time(nullptr));
  std::string const problem =
      KillLoop(volume, rounds, [&] { return SpawnSelf({"--mover", folder, volume.Drive()}); }, seed);
  if (!problem.empty()) {
    std::fprintf(stderr, "zelvo-move-kill (seed %u): %s\n", seed, problem.c_str());
    return 1;
  }
  std::printf("%d rounds on %s: every file whole\n", rounds, shape->name);
  return 0;
}
