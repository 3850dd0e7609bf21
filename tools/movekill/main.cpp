// zelvo-move-kill [rounds] [fat12|fat16|fat32|ntfs|D:|E:]: kills moves at random moments, round
// after round, in a machine of its own in a temporary folder, and checks every file after each
// reopen. With a file system's name, a mover of clusters on a fragmented image of it is killed
// and the image checked window by window with its own tools (mtools and fsck.fat; sleuthkit,
// ntfscat, ntfsfix -n and ntfsresize). With D: (FAT) or E: (NTFS), the
// default machine's fragmented volume is optimized by zelvo-defrag, which is killed; every file
// must read as before, and fsck.fat -n or ntfsfix -n find nothing. Needs root, as moves need an
// elevated administrator. Exits 0 when every round found every file whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/MachineProgram.h"  // MachineProgramPath
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"

using namespace zelvo::test;

namespace {

int OptimizeKilled(int rounds, const std::string& drive, unsigned seed) {
  MachineScope machine;
  if (!win::EnsureVolumeTable()) {
    std::fprintf(stderr, "zelvo-move-kill: the machine could not be made\n");
    return 1;
  }
  KilledVolume volume;
  volume.drive = drive;
  volume.ntfs = drive == "E:";
  volume.image = machine.path() / "machine" / "storage" / (volume.ntfs ? "volume_e.img" : "volume_d.img");
  std::string const tool =
      win::machine::MachineProgramPath("zelvo-defrag", "ZELVO_DEFRAG_TOOL", ZELVO_DEFRAG_BUILT_PATH);
  int finished = 0;
  std::string const problem =
      DefragKillLoop(volume, rounds, [&] { return StartOptimize(tool, drive); }, seed, &finished);
  if (!problem.empty()) {
    std::fprintf(stderr, "zelvo-move-kill (seed %u): %s\n", seed, problem.c_str());
    return 1;
  }
  std::printf("%d rounds of zelvo-defrag %s optimize (%d ended by themselves): every file whole\n", rounds,
              drive.c_str(), finished);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--mover") == 0) {
    setenv("ZELVO_MACHINE", argv[2], 1);
    win::machine::ResetFolderCache();
    MoveForever(argv[3], argc == 5 && std::strcmp(argv[4], "ntfs") == 0);
  }
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string const what = argc > 2 ? argv[2] : "fat32";
  unsigned const seed = static_cast<unsigned>(std::time(nullptr));
  if (rounds > 0 && (what == "D:" || what == "E:")) return OptimizeKilled(rounds, what, seed);
  const FatShape* shape = nullptr;
  for (const FatShape& s : kFatShapes)
    if (what == s.name) shape = &s;
  bool const ntfs = what == "ntfs";
  if (rounds <= 0 || (!shape && !ntfs)) {
    std::fprintf(stderr, "usage: zelvo-move-kill [rounds] [fat12|fat16|fat32|ntfs|D:|E:]\n");
    return 2;
  }
  MachineScope machine;
  FragmentedFat fat;
  FragmentedNtfs ntfsImage;
  bool const made = win::EnsureVolumeTable() && (ntfs ? ntfsImage.Make(machine.path() / "moves.img", 'N')
                                                      : fat.Make(machine.path() / "moves.img", *shape, 'F'));
  if (!made) {
    std::fprintf(stderr, "zelvo-move-kill: the image could not be made\n");
    return 1;
  }
  const MovedImage& volume = ntfs ? static_cast<const MovedImage&>(ntfsImage) : fat;
  std::string const folder = (machine.path() / "machine").string();
  std::vector<std::string> mover = {"--mover", folder, volume.Drive()};
  if (ntfs) mover.push_back("ntfs");
  std::string const problem = KillLoop(volume, rounds, [&] { return SpawnSelf(mover); }, seed);
  if (!problem.empty()) {
    std::fprintf(stderr, "zelvo-move-kill (seed %u): %s\n", seed, problem.c_str());
    return 1;
  }
  std::printf("%d rounds on %s: every file whole\n", rounds, what.c_str());
  return 0;
}
