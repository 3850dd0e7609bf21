#pragma once
// Moving a window of an NTFS attribute's clusters to free clusters, through the NTFS library
// mounted on our device operations (NtfsDevice.h). Not part of the Windows API: FSCTL_MOVE_FILE
// on an NTFS volume ends here, through the move frame's mover for NTFS (MakeNtfsMover in
// VolumeMoves.h), which keeps the plan's bytes as the intent record.
//
// A move loses nothing. PlanNtfsMove checks the image as it is now (the window inside the
// allocation, the target wholly free in $Bitmap) and says exactly what will change; the caller
// keeps the plan's bytes durable (the intent record) before MoveNtfsClusters copies the
// clusters, syncs, reads the copy back and compares it, marks the new clusters in $Bitmap,
// syncs, rewrites the file record with the new mapping pairs ($MFTMirr with it where the record
// is mirrored), syncs, and frees the old clusters last, syncing again. Whatever step a crash
// stops, RecoverNtfsMove with the same plan finishes the move when the new clusters are wholly
// referenced and equal to the source, and undoes it otherwise (a torn record is put back from the
// plan, a mirrored record whose two copies a crash left apart is made whole again before the
// library mounts the volume); it can itself be stopped and run again.
//
// Refused (nothing written): $MFT and the metafiles the volume's layout rests on ($MFTMirr,
// $LogFile, $Bitmap, $Boot, $BadClus), compressed data, and attributes whose mapping pairs are
// spread over several file records or would no longer fit in theirs: ERROR_ACCESS_DENIED. A
// resident attribute, a window outside the allocation or a target that is not wholly free:
// ERROR_INVALID_PARAMETER. A failed read, write or sync: that failure's error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::storage {

class NtfsDevice;
class VolumeImage;

constexpr std::uint32_t kNtfsAttributeData = 0x80;            // $DATA: "" or a stream's name
constexpr std::uint32_t kNtfsAttributeIndexAllocation = 0xA0;  // a directory's index: "$I30"

// One attribute of one file record.
struct NtfsStreamRef {
  std::uint64_t record = 0;  // a file reference: a sequence number in the high 16 bits is checked
  std::uint32_t type = kNtfsAttributeData;
  std::string name;  // UTF-8
};

struct NtfsExtent {
  std::int64_t vcn = 0;
  std::int64_t lcn = 0;
  std::int64_t length = 0;
};

struct NtfsMovePlan {
  NtfsStreamRef stream;
  std::int64_t startVcn = 0;
  std::uint64_t vcnCount = 0;
  std::int64_t targetLcn = 0;
  // The allocated clusters of the window, in VCN order; they go to consecutive clusters from
  // targetLcn. Sparse parts of the window stay sparse.
  std::vector<NtfsExtent> source;
  std::uint64_t clusters = 0;  // the sum of the source lengths
  // The file record that holds the attribute, as it was before the move (fixups removed).
  std::vector<std::uint8_t> fileRecord;

  std::vector<std::uint8_t> Bytes() const;
  void AppendBytes(std::string& out) const;  // the same bytes, after what `out` holds
  // False for bytes that are not a whole plan; every count and length is checked. Without
  // `withRecord` the file record is checked and left out (what a stamp of the image needs).
  static bool FromBytes(const std::uint8_t* data, std::size_t size, NtfsMovePlan& plan, bool withRecord = true);
};

DWORD PlanNtfsMove(NtfsDevice& device, const NtfsStreamRef& stream, std::int64_t startVcn, std::uint64_t vcnCount,
                   std::int64_t targetLcn, NtfsMovePlan& plan);
// Runs a plan made on this mount. 0, or the refusal or failure; after a failure the caller
// recovers with the same plan.
DWORD MoveNtfsClusters(NtfsDevice& device, const NtfsMovePlan& plan);
// Mounts the image's volume and finishes or undoes the plan's move; 0 once the volume is whole
// again.
DWORD RecoverNtfsMove(VolumeImage& image, const NtfsMovePlan& plan);

}  // namespace win::storage
