#pragma once
// States, commands, result codes and the records the engine fills for the pipe (sent as they are).
#include <cstdint>
#include <functional>

namespace zvdefrag {

enum EBackendState : std::uint32_t {
  BackendState_None = 0,
  BackendState_Opening = 1,
  BackendState_Opened = 2,
  BackendState_Analysing = 3,
  BackendState_Analysed = 4,
  BackendState_Optimizing = 5,
  BackendState_Optimized = 6,
};

enum EBackendCommand : std::uint32_t {
  BackendCommand_Reset = 1,
  BackendCommand_Open = 2,
  BackendCommand_Analyse = 3,
  BackendCommand_Optimize = 4,
  BackendCommand_Quit = 7,
};

enum EAlgorithm : std::uint32_t {
  Algorithm_Stealth = 0,
  Algorithm_Space = 1,
  Algorithm_Fragment = 2,
};

constexpr std::uint32_t BackendError_NotOpened = 0x20000000;
constexpr std::uint32_t BackendError_NotAnalysed = 0x20000001;
constexpr std::uint32_t BackendError_NoVolumeName = 0x20000002;

enum EVolumeEvent : std::uint32_t {
  VolumeEvent_Status = 0,
  VolumeEvent_Progress = 1,
};

#pragma pack(push, 1)
struct SVolumeStatistics {
  std::uint64_t BytesPerCluster;
  std::uint64_t ClusterCount;
  std::uint64_t TotalBytes;
  std::uint64_t FreeBytes;
  std::uint64_t Files;
  std::uint64_t Directories;
  std::uint64_t FragmentedFiles;
  std::uint64_t Reserved;
  double FragmentationPercent;
  std::uint8_t Zero[56];
};
static_assert(sizeof(SVolumeStatistics) == 128);

// Shares of one block of clusters, each 0..255.
struct SBlockInfo {
  std::uint8_t NoOwner;
  std::uint8_t Unmovable;
  std::uint8_t Mft;
  std::uint8_t Fragmented;
  std::uint8_t Directory;
  std::uint8_t Unused5;
  std::uint8_t Unused6;
  std::uint8_t Other;
};
static_assert(sizeof(SBlockInfo) == 8);

// Told, while a range of block infos is computed, how many of its first blocks are final: a
// reader may take them while the rest is still being written. Called after every `Every`
// blocks at most as often (never for the last ones: the call that computes returns then).
struct SBlockProgress {
  std::uint64_t Every = 1;
  std::function<void(std::uint64_t blocksDone)> Report;
};

struct SClusterExtent {
  std::uint64_t FirstCluster;
  std::uint64_t ClusterCount;
};
static_assert(sizeof(SClusterExtent) == 16);
#pragma pack(pop)

}  // namespace zvdefrag
