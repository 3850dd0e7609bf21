// Cluster moves of NTFS attributes through the NTFS library, and their recovery (shared logic).
#include "Platform/storage/NtfsMove.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

// The library's headers expect these before them.
#include <sys/stat.h>
#include <time.h>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/NtfsDevice.h"
#include "Platform/storage/VolumeMoves.h"

namespace win::storage {
namespace {

// Clusters copied or compared at a time.
constexpr std::int64_t kChunkClusters = 64;

// Metafiles whose clusters are named outside their own record (the boot sector, the library's
// view of the mounted volume), or that the volume needs whole at every moment.
bool IsPinnedMetafile(std::uint64_t record) {
  switch (record) {
    case FILE_MFT:
    case FILE_MFTMirr:
    case FILE_LogFile:
    case FILE_Bitmap:
    case FILE_Boot:
    case FILE_BadClus:
      return true;
    default:
      return false;
  }
}

// A file reference's record number (its low 48 bits; the high 16 are the sequence number).
std::uint64_t RecordNumber(std::uint64_t reference) { return reference & 0xFFFFFFFFFFFFULL; }

// An attribute of an inode, open with its whole run list mapped.
class OpenStream {
 public:
  OpenStream() = default;
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  ~OpenStream() { Close(); }

  DWORD Open(NtfsDevice& device, const NtfsStreamRef& ref) {
    Close();
    ntfs_volume* vol = device.Volume();
    std::uint64_t const number = RecordNumber(ref.record), sequence = ref.record >> 48;
    if (IsPinnedMetafile(number)) return ERROR_ACCESS_DENIED;
    if (ref.type != AT_DATA && !(ref.type == AT_INDEX_ALLOCATION && ref.name == "$I30"))
      return ERROR_INVALID_PARAMETER;
    std::u16string const wide = Utf8ToUtf16(ref.name);
    name_.assign(wide.begin(), wide.end());
    errno = 0;
    ni = ntfs_inode_open(vol, static_cast<MFT_REF>(number));
    if (!ni) return device.Failure(errno == EIO ? ERROR_DISK_CORRUPT : ERROR_FILE_NOT_FOUND);
    // The record was given to another file since the caller found it.
    if (sequence != 0 && sequence != le16_to_cpu(ni->mrec->sequence_number)) return ERROR_FILE_NOT_FOUND;
    // Mapping pairs spread over extent records are not rewritten here.
    if (NInoAttrList(ni)) return ERROR_ACCESS_DENIED;
    na = ntfs_attr_open(ni, static_cast<ATTR_TYPES>(ref.type), name_.empty() ? AT_UNNAMED : name_.data(),
                        static_cast<u32>(name_.size()));
    if (!na) return device.Failure(errno == EIO ? ERROR_DISK_CORRUPT : ERROR_FILE_NOT_FOUND);
    if (!NAttrNonResident(na)) return ERROR_INVALID_PARAMETER;
    if (na->data_flags & ATTR_COMPRESSION_MASK) return ERROR_ACCESS_DENIED;
    if (ntfs_attr_map_whole_runlist(na) != 0) return device.Failure(ERROR_DISK_CORRUPT);
    ref_ = ref;
    open_ = true;
    return 0;
  }

  // Open on `ref` of `device`'s volume, the last Open having succeeded.
  bool IsOpen(const NtfsDevice& device, const NtfsStreamRef& ref) const {
    return open_ && ni && ni->vol == device.Volume() && ref_.record == ref.record && ref_.type == ref.type &&
           ref_.name == ref.name;
  }

  void Close() {
    open_ = false;
    if (na) ntfs_attr_close(na);
    na = nullptr;
    if (ni) ntfs_inode_close(ni);
    ni = nullptr;
  }

  ntfs_inode* ni = nullptr;
  ntfs_attr* na = nullptr;

 private:
  std::vector<ntfschar> name_;
  NtfsStreamRef ref_;
  bool open_ = false;
};

// Pieces in VCN order with neighbours that continue each other joined, so two descriptions of
// one placement compare equal however their runs were cut.
std::vector<NtfsExtent> Joined(const std::vector<NtfsExtent>& pieces) {
  std::vector<NtfsExtent> out;
  for (const NtfsExtent& p : pieces) {
    if (!out.empty() && out.back().vcn + out.back().length == p.vcn && out.back().lcn + out.back().length == p.lcn)
      out.back().length += p.length;
    else
      out.push_back(p);
  }
  return out;
}

bool SamePlacement(const std::vector<NtfsExtent>& a, const std::vector<NtfsExtent>& b) {
  auto const x = Joined(a), y = Joined(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const NtfsExtent& p, const NtfsExtent& q) {
    return p.vcn == q.vcn && p.lcn == q.lcn && p.length == q.length;
  });
}

// The allocated pieces of [start, end) in VCN order; false when part of it is not mapped.
bool WindowPieces(const runlist_element* rl, std::int64_t start, std::int64_t end, std::vector<NtfsExtent>& out) {
  out.clear();
  for (const runlist_element* r = rl; r && r->length != 0; ++r) {
    std::int64_t const s = std::max<std::int64_t>(r->vcn, start);
    std::int64_t const e = std::min<std::int64_t>(r->vcn + r->length, end);
    if (s >= e || r->lcn == LCN_HOLE) continue;
    if (r->lcn < 0) return false;
    out.push_back({s, r->lcn + (s - r->vcn), e - s});
  }
  return true;
}

// Where the plan puts the window: the same VCNs on consecutive clusters from the target.
std::vector<NtfsExtent> Moved(const NtfsMovePlan& plan) {
  std::vector<NtfsExtent> out;
  std::int64_t lcn = plan.targetLcn;
  for (const NtfsExtent& p : plan.source) {
    out.push_back({p.vcn, lcn, p.length});
    lcn += p.length;
  }
  return out;
}

// The run list with the window's allocated clusters on consecutive clusters from `target`;
// neighbouring runs that continue each other are joined, holes stay holes.
std::vector<runlist_element> Remapped(const runlist_element* rl, std::int64_t start, std::int64_t end,
                                      std::int64_t target) {
  std::vector<runlist_element> out;
  auto push = [&](VCN vcn, LCN lcn, s64 length) {
    if (!out.empty()) {
      runlist_element& b = out.back();
      bool const holes = b.lcn == LCN_HOLE && lcn == LCN_HOLE;
      bool const joined = b.lcn >= 0 && lcn >= 0 && b.lcn + b.length == lcn;
      if (holes || joined) {
        b.length += length;
        return;
      }
    }
    out.push_back({vcn, lcn, length});
  };
  std::int64_t next = target;
  const runlist_element* r = rl;
  for (; r->length != 0; ++r) {
    std::int64_t const a = r->vcn, b = r->vcn + r->length;
    if (r->lcn < 0 || b <= start || a >= end) {
      push(a, r->lcn, r->length);
      continue;
    }
    if (a < start) push(a, r->lcn, start - a);
    std::int64_t const s = std::max(a, start), e = std::min(b, end);
    push(s, next, e - s);
    next += e - s;
    if (b > end) push(end, r->lcn + (end - a), b - end);
  }
  out.push_back(*r);  // the end marker as it was
  return out;
}

// Whether the mapping pairs of `rl` fit where the attribute's record keeps them now.
DWORD MappingPairsFit(ntfs_volume* vol, OpenStream& s, const runlist_element* rl) {
  int const size = ntfs_get_size_for_mapping_pairs(vol, rl, 0, INT_MAX);
  if (size < 0) return ERROR_ACCESS_DENIED;
  ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(s.ni, nullptr);
  if (!ctx) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_ACCESS_DENIED;
  if (ntfs_attr_lookup(s.na->type, s.na->name, s.na->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
    const ATTR_RECORD* a = ctx->attr;
    const MFT_RECORD* m = ctx->mrec;
    std::int64_t const room = static_cast<std::int64_t>(le32_to_cpu(a->length)) -
                              le16_to_cpu(a->mapping_pairs_offset) + le32_to_cpu(m->bytes_allocated) -
                              le32_to_cpu(m->bytes_in_use);
    if (sle64_to_cpu(a->lowest_vcn) == 0 && ((size + 7) & ~7) <= room) result = 0;
  }
  ntfs_attr_put_search_ctx(ctx);
  return result;
}

DWORD WriteRecord(NtfsDevice& device, std::uint64_t record, const void* bytes) {
  ntfs_volume* vol = device.Volume();
  // The library applies the update sequence to the buffer it writes; the caller's stays as it was.
  std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(bytes),
                                 static_cast<const std::uint8_t*>(bytes) + vol->mft_record_size);
  if (ntfs_mft_record_write(vol, static_cast<MFT_REF>(record), reinterpret_cast<MFT_RECORD*>(copy.data())) != 0)
    return device.Failure(ERROR_IO_DEVICE);
  return 0;
}

// Calls `step(from, to, n)` over the plan's clusters in chunks, source and target side by side.
template <class Step>
DWORD EachChunk(const NtfsMovePlan& plan, Step step) {
  std::int64_t to = plan.targetLcn;
  for (const NtfsExtent& p : plan.source) {
    for (std::int64_t done = 0; done < p.length;) {
      std::int64_t const n = std::min(kChunkClusters, p.length - done);
      if (DWORD e = step(p.lcn + done, to, n)) return e;
      done += n;
      to += n;
    }
  }
  return 0;
}

// A buffer for one chunk, left unfilled: every byte of it that is used is read into first.
std::unique_ptr<char[]> ChunkBuffer(const NtfsDevice& device) {
  return std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(kChunkClusters) *
                                                device.Volume()->cluster_size);
}

DWORD ReadClusters(NtfsDevice& device, std::int64_t lcn, std::int64_t n, char* buffer) {
  if (ntfs_cluster_read(device.Volume(), lcn, n, buffer) != n) return device.Failure(ERROR_IO_DEVICE);
  return 0;
}

// Bytes of a copy read and written at a time while the image holds its writes.
constexpr std::uint64_t kHeldCopyBytes = 1u << 20;

// While the image holds its writes, the copy goes to it directly rather than through the library
// (which only passes cluster reads and writes on to the device, keeping nothing of them): the
// source pieces are read straight into memory the image then holds as the target's write (given
// back by an earlier group where it has some; else fresh, and a large block of it populated at
// once). The held write is what the library's write would have left held.
DWORD CopyHeld(NtfsDevice& device, const NtfsMovePlan& plan) {
  VolumeImage& image = device.Image();
  ntfs_volume* vol = device.Volume();
  std::uint64_t const cs = vol->cluster_size;
  std::uint64_t const perCopy = std::max<std::uint64_t>(1, kHeldCopyBytes / cs);
  for (const NtfsExtent& p : plan.source)
    if (p.lcn < 0 || p.length < 0 || p.length > vol->nr_clusters - p.lcn) return ERROR_DISK_CORRUPT;
  // The plan's pieces in order, cut into copies of at most perCopy clusters, each copy one write
  // of consecutive target clusters.
  std::size_t piece = 0;
  std::int64_t done = 0;  // of the current piece
  std::uint64_t to = static_cast<std::uint64_t>(plan.targetLcn);
  for (std::uint64_t left = plan.clusters; left > 0;) {
    std::uint64_t const clusters = std::min(perCopy, left);
    VolumeImage::Bytes held = image.Buffer(static_cast<std::size_t>(clusters * cs));
    for (std::uint64_t filled = 0; filled < clusters;) {
      const NtfsExtent& p = plan.source[piece];
      std::uint64_t const n = std::min<std::uint64_t>(clusters - filled, static_cast<std::uint64_t>(p.length - done));
      if (DWORD e = image.ReadAt(static_cast<std::uint64_t>(p.lcn + done) * cs, held.data() + filled * cs,
                                 static_cast<std::size_t>(n * cs)))
        return e;
      filled += n;
      done += static_cast<std::int64_t>(n);
      if (done == p.length) {
        ++piece;
        done = 0;
      }
    }
    if (DWORD e = image.WriteAt(to * cs, std::move(held))) return e;
    to += clusters;
    left -= clusters;
  }
  return 0;
}

DWORD CopyClusters(NtfsDevice& device, const NtfsMovePlan& plan) {
  if (device.Held()) return CopyHeld(device, plan);
  auto const buffer = ChunkBuffer(device);
  return EachChunk(plan, [&](std::int64_t from, std::int64_t to, std::int64_t n) -> DWORD {
    if (DWORD e = ReadClusters(device, from, n, buffer.get())) return e;
    if (ntfs_cluster_write(device.Volume(), to, n, buffer.get()) != n) return device.Failure(ERROR_IO_DEVICE);
    return 0;
  });
}

DWORD SameContent(NtfsDevice& device, const NtfsMovePlan& plan, bool& same) {
  auto const a = ChunkBuffer(device), b = ChunkBuffer(device);
  same = true;
  return EachChunk(plan, [&](std::int64_t from, std::int64_t to, std::int64_t n) -> DWORD {
    if (DWORD e = ReadClusters(device, from, n, a.get())) return e;
    if (DWORD e = ReadClusters(device, to, n, b.get())) return e;
    if (std::memcmp(a.get(), b.get(), static_cast<std::size_t>(n) * device.Volume()->cluster_size) != 0)
      same = false;
    return 0;
  });
}

// Bytes of $Bitmap the group holds as one write, as the image lies in blocks.
constexpr std::uint64_t kHeldBitmapBlock = 4096;

// While the image holds its writes, $Bitmap's bits are set or cleared where the group holds the
// block of the image they lie in (VolumeImage::HeldRange), rather than each run by a read and a
// write of a few bytes through the library's layers. The library keeps nothing of $Bitmap's bytes
// from one call to the next (each of its reads goes to the device, which reads over the image's
// held writes), so what it reads next is what its own write would have left.
DWORD MarkHeld(NtfsDevice& device, std::int64_t lcn, std::int64_t count, bool used) {
  ntfs_volume* vol = device.Volume();
  ntfs_attr* bitmap = vol->lcnbmp_na;
  if (lcn < 0 || count < 0 || count > vol->nr_clusters - lcn) return ERROR_INVALID_PARAMETER;
  std::uint64_t const cs = vol->cluster_size, bytes = static_cast<std::uint64_t>(bitmap->initialized_size);
  for (std::uint64_t c = static_cast<std::uint64_t>(lcn), end = c + static_cast<std::uint64_t>(count); c < end;) {
    std::uint64_t const byte = c / 8;
    if (byte >= bytes) return device.Failure(ERROR_DISK_CORRUPT);
    LCN const cluster = ntfs_attr_vcn_to_lcn(bitmap, static_cast<VCN>(byte >> vol->cluster_size_bits));
    if (cluster < 0 || cluster >= vol->nr_clusters) return device.Failure(ERROR_DISK_CORRUPT);
    // The block `byte` lies in, inside its cluster and $Bitmap's initialized bytes: [first, last).
    std::uint64_t const inCluster = byte & (cs - 1), clusterByte = byte - inCluster;
    std::uint64_t const block = std::min(kHeldBitmapBlock, cs);
    std::uint64_t const first = clusterByte + inCluster / block * block;
    std::uint64_t const last = std::min({first + block, clusterByte + cs, bytes});
    DWORD rc = 0;
    std::uint8_t* held = device.Image().HeldRange(
        (static_cast<std::uint64_t>(cluster) << vol->cluster_size_bits) + (first - clusterByte),
        static_cast<std::size_t>(last - first), rc);
    if (!held) return rc;
    for (; c < end && c / 8 < last; ++c) {
      std::uint8_t& b = held[c / 8 - first];
      std::uint8_t const bit = static_cast<std::uint8_t>(1u << (c % 8));
      b = used ? static_cast<std::uint8_t>(b | bit) : static_cast<std::uint8_t>(b & ~bit);
    }
  }
  return 0;
}

// Sets or clears bits of $Bitmap.
DWORD MarkClusters(NtfsDevice& device, std::int64_t lcn, std::int64_t count, bool used) {
  if (device.Held()) return MarkHeld(device, lcn, count, used);
  ntfs_attr* bitmap = device.Volume()->lcnbmp_na;
  int const rc = used ? ntfs_bitmap_set_run(bitmap, lcn, count) : ntfs_bitmap_clear_run(bitmap, lcn, count);
  return rc == 0 ? 0 : device.Failure(ERROR_IO_DEVICE);
}

DWORD TargetFree(NtfsDevice& device, std::int64_t lcn, std::uint64_t count) {
  ntfs_volume* vol = device.Volume();
  std::uint64_t const total = static_cast<std::uint64_t>(vol->nr_clusters);
  if (lcn < 0 || count > total || static_cast<std::uint64_t>(lcn) > total - count) return ERROR_INVALID_PARAMETER;
  std::uint64_t const first = static_cast<std::uint64_t>(lcn), end = first + count;
  std::uint8_t bits[512];
  for (std::uint64_t byte = first / 8; byte * 8 < end;) {
    std::uint64_t const n = std::min<std::uint64_t>(sizeof bits, (end + 7) / 8 - byte);
    if (ntfs_attr_pread(vol->lcnbmp_na, static_cast<s64>(byte), static_cast<s64>(n), bits) !=
        static_cast<s64>(n))
      return device.Failure(ERROR_DISK_CORRUPT);
    for (std::uint64_t i = 0; i < n * 8; ++i) {
      std::uint64_t const c = byte * 8 + i;
      if (c >= first && c < end && ((bits[i / 8] >> (i % 8)) & 1)) return ERROR_INVALID_PARAMETER;
    }
    byte += n;
  }
  return 0;
}

// Writes the attribute's record with `runs` as its mapping pairs.
DWORD Repoint(NtfsDevice& device, OpenStream& s, const std::vector<runlist_element>& runs) {
  auto* rl = static_cast<runlist_element*>(std::malloc(runs.size() * sizeof(runlist_element)));
  if (!rl) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(rl, runs.data(), runs.size() * sizeof(runlist_element));
  std::free(s.na->rl);  // the library's own, from malloc
  s.na->rl = rl;
  int const rc = ntfs_attr_update_mapping_pairs(s.na, 0);
  // The record is written once, here, and nothing else: not the parent's index entry, not again
  // when the inode closes. Written from the inode's own buffer, which then holds the update
  // sequence number the disk has, so the stream stays open as a fresh open would find it.
  DWORD result = 0;
  if (rc != 0)
    result = device.Failure(ERROR_ACCESS_DENIED);
  else if (ntfs_mft_record_write(device.Volume(), static_cast<MFT_REF>(s.ni->mft_no), s.ni->mrec) != 0)
    result = device.Failure(ERROR_IO_DEVICE);
  NAttrClearRunlistDirty(s.na);
  NInoFileNameClearDirty(s.ni);
  NInoClearDirty(s.ni);
  return result;
}

}  // namespace

namespace {

// PlanNtfsMove on a stream that may be open already (the mover keeps it from one call to the next).
DWORD PlanOn(NtfsDevice& device, OpenStream& s, const NtfsStreamRef& stream, std::int64_t startVcn,
             std::uint64_t vcnCount, std::int64_t targetLcn, NtfsMovePlan& plan) {
  ntfs_volume* vol = device.Volume();
  if (!vol) return ERROR_INVALID_HANDLE;
  if (startVcn < 0 || targetLcn < 0 || vcnCount == 0) return ERROR_INVALID_PARAMETER;
  if (!s.IsOpen(device, stream)) {
    if (DWORD e = s.Open(device, stream)) return e;
  }
  std::uint64_t const allocated = static_cast<std::uint64_t>(s.na->allocated_size) >> vol->cluster_size_bits;
  if (static_cast<std::uint64_t>(startVcn) > allocated || vcnCount > allocated - static_cast<std::uint64_t>(startVcn))
    return ERROR_INVALID_PARAMETER;
  std::int64_t const end = startVcn + static_cast<std::int64_t>(vcnCount);
  NtfsMovePlan p;
  p.stream = stream;
  p.startVcn = startVcn;
  p.vcnCount = vcnCount;
  p.targetLcn = targetLcn;
  if (!WindowPieces(s.na->rl, startVcn, end, p.source)) return device.Failure(ERROR_DISK_CORRUPT);
  for (const NtfsExtent& e : p.source) p.clusters += static_cast<std::uint64_t>(e.length);
  p.fileRecord.assign(reinterpret_cast<const std::uint8_t*>(s.ni->mrec),
                      reinterpret_cast<const std::uint8_t*>(s.ni->mrec) + vol->mft_record_size);
  if (p.clusters != 0) {
    if (DWORD e = TargetFree(device, targetLcn, p.clusters)) return e;
    if (DWORD e = MappingPairsFit(vol, s, Remapped(s.na->rl, startVcn, end, targetLcn).data())) return e;
  }
  plan = std::move(p);
  return 0;
}

// MoveNtfsClusters on a stream that may be open already. With `planned`, the caller made the plan
// on this mount with `s` open, and nothing was written since: the checks PlanOn made hold as they
// were.
DWORD MoveOn(NtfsDevice& device, OpenStream& s, const NtfsMovePlan& plan, bool planned = false) {
  if (!device.Volume()) return ERROR_INVALID_HANDLE;
  if (plan.clusters == 0) return 0;
  if (!s.IsOpen(device, plan.stream)) {
    if (DWORD e = s.Open(device, plan.stream)) return e;
    planned = false;
  }
  std::int64_t const end = plan.startVcn + static_cast<std::int64_t>(plan.vcnCount);
  // The plan describes this volume as it is, or it is not run.
  if (!planned) {
    std::vector<NtfsExtent> now;
    if (!WindowPieces(s.na->rl, plan.startVcn, end, now) || !SamePlacement(now, plan.source))
      return ERROR_INVALID_PARAMETER;
    if (DWORD e = TargetFree(device, plan.targetLcn, plan.clusters)) return e;
  }

  if (DWORD e = CopyClusters(device, plan)) return e;
  if (DWORD e = device.Sync()) return e;
  // A held copy is not read back: its group's commit writes and syncs it, and a read here would
  // only give the memory it was just copied into.
  if (!device.Held()) {
    bool same = false;
    if (DWORD e = SameContent(device, plan, same)) return e;
    if (!same) return ERROR_CRC;
  }
  std::int64_t const clusters = static_cast<std::int64_t>(plan.clusters);
  if (DWORD e = MarkClusters(device, plan.targetLcn, clusters, true)) return e;
  if (DWORD e = device.Sync()) return e;
  if (DWORD e = Repoint(device, s, Remapped(s.na->rl, plan.startVcn, end, plan.targetLcn))) return e;
  if (DWORD e = device.Sync()) return e;
  for (const NtfsExtent& p : plan.source)
    if (DWORD e = MarkClusters(device, p.lcn, p.length, false)) return e;
  return device.Sync();
}

}  // namespace

DWORD PlanNtfsMove(NtfsDevice& device, const NtfsStreamRef& stream, std::int64_t startVcn, std::uint64_t vcnCount,
                   std::int64_t targetLcn, NtfsMovePlan& plan) {
  OpenStream s;
  return PlanOn(device, s, stream, startVcn, vcnCount, targetLcn, plan);
}

DWORD MoveNtfsClusters(NtfsDevice& device, const NtfsMovePlan& plan) {
  OpenStream s;
  return MoveOn(device, s, plan);
}

namespace {

// Whether a file record is whole: its magic, and every sector ending in its update sequence
// number.
bool WholeRecord(const std::vector<std::uint8_t>& r) {
  constexpr std::size_t kStride = 512;
  if (r.size() < 8 || std::memcmp(r.data(), "FILE", 4) != 0) return false;
  std::size_t const usa = ReadLe16(r.data() + 4), count = ReadLe16(r.data() + 6);
  if (count == 0 || usa + 2 * count > r.size() || (count - 1) * kStride > r.size()) return false;
  for (std::size_t i = 1; i < count; ++i)
    if (std::memcmp(r.data() + i * kStride - 2, r.data() + usa, 2) != 0) return false;
  return true;
}

// The library mounts no volume whose $MFTMirr disagrees with $MFT, and a crash between the two
// writes of a mirrored record (the moved file's, or $Volume's dirty mark) leaves them apart:
// before a mount, the whole copy of each such record is written over the other one.
DWORD MendMirror(VolumeImage& image) {
  FileSystemFacts f;
  if (ReadFileSystemFacts(image, f, false) || f.kind != FsKind::Ntfs) return ERROR_UNRECOGNIZED_VOLUME;
  std::uint64_t const rs = f.bytesPerFileRecord, cs = f.bytesPerCluster;
  std::uint64_t const mirrored = cs <= 4 * rs ? 4 : cs / rs;
  bool wrote = false;
  for (std::uint64_t record = 0; record < mirrored; ++record) {
    std::uint64_t const at[2] = {f.mftStartLcn * cs + record * rs, f.mft2StartLcn * cs + record * rs};
    std::vector<std::uint8_t> copy[2] = {std::vector<std::uint8_t>(rs), std::vector<std::uint8_t>(rs)};
    for (int i = 0; i < 2; ++i)
      if (DWORD e = image.ReadAt(at[i], copy[i].data(), copy[i].size())) return e;
    if (copy[0] == copy[1]) continue;
    int const whole = WholeRecord(copy[0]) ? 0 : WholeRecord(copy[1]) ? 1 : -1;
    if (whole < 0) return ERROR_DISK_CORRUPT;
    if (DWORD e = image.WriteAt(at[1 - whole], copy[whole].data(), copy[whole].size())) return e;
    wrote = true;
  }
  return wrote ? image.Sync() : 0;
}

DWORD Recover(NtfsDevice& device, const NtfsMovePlan& plan) {
  ntfs_volume* vol = device.Volume();
  if (plan.fileRecord.size() != vol->mft_record_size) return ERROR_INVALID_PARAMETER;
  if (plan.clusters == 0) return 0;
  // The plan comes from a file: every cluster it names lies inside this volume.
  auto inside = [&](std::int64_t lcn, std::int64_t n) { return lcn >= 0 && n >= 0 && n <= vol->nr_clusters - lcn; };
  if (!inside(plan.targetLcn, static_cast<std::int64_t>(plan.clusters))) return ERROR_INVALID_PARAMETER;
  for (const NtfsExtent& p : plan.source)
    if (!inside(p.lcn, p.length)) return ERROR_INVALID_PARAMETER;
  std::uint64_t const record = RecordNumber(plan.stream.record);
  // A record the crash tore is put back as it was.
  MFT_RECORD* m = nullptr;
  if (ntfs_file_record_read(vol, static_cast<MFT_REF>(record), &m, nullptr) != 0) {
    if (DWORD e = device.IoError()) return e;
    if (DWORD e = WriteRecord(device, record, plan.fileRecord.data())) return e;
    if (DWORD e = device.Sync()) return e;
  }
  std::free(m);

  bool forward = false;
  {
    OpenStream s;
    if (DWORD e = s.Open(device, plan.stream)) return e;
    std::vector<NtfsExtent> now;
    bool const mapped =
        WindowPieces(s.na->rl, plan.startVcn, plan.startVcn + static_cast<std::int64_t>(plan.vcnCount), now);
    bool const atOld = mapped && SamePlacement(now, plan.source);
    if (mapped && SamePlacement(now, Moved(plan))) {
      if (DWORD e = SameContent(device, plan, forward)) return e;
    }
    s.Close();
    if (!forward && !atOld) {
      if (DWORD e = WriteRecord(device, record, plan.fileRecord.data())) return e;
      if (DWORD e = device.Sync()) return e;
    }
  }
  // Both ways end with the clusters the record names marked and the others free; marking
  // again what is marked changes nothing, so a recovery stopped here runs again as well.
  std::int64_t const clusters = static_cast<std::int64_t>(plan.clusters);
  if (DWORD e = MarkClusters(device, plan.targetLcn, clusters, forward)) return e;
  for (const NtfsExtent& p : plan.source)
    if (DWORD e = MarkClusters(device, p.lcn, p.length, !forward)) return e;
  return device.Sync();
}

// `body` on the image's volume, mounted for it alone; its result, else the unmount's.
template <class Body>
DWORD WithMount(VolumeImage& image, bool writable, Body body) {
  DWORD error = 0;
  auto device = NtfsDevice::Mount(image, writable, error);
  if (!device) return error;
  DWORD const result = body(*device);
  DWORD const unmounted = device->Unmount();
  return result != 0 ? result : unmounted;
}

}  // namespace

DWORD RecoverNtfsMove(VolumeImage& image, const NtfsMovePlan& plan) {
  if (DWORD e = MendMirror(image)) return e;
  return WithMount(image, true, [&](NtfsDevice& device) { return Recover(device, plan); });
}

// ---- The frame's mover for NTFS ----

namespace {

class NtfsMover final : public VolumeMover {
 public:
  std::string_view Name() const override { return "NTFS"; }

  // The $Volume flag chkdsk reads; the library writes the record (and its mirror copy).
  DWORD SetDirty(VolumeImage& image, bool dirty, bool* wasDirty) override {
    if (DWORD e = Settle(image)) return e;
    if (DWORD e = MendMirror(image)) return e;
    return WithMount(image, true, [&](NtfsDevice& device) -> DWORD {
      ntfs_volume* vol = device.Volume();
      if (wasDirty) *wasDirty = (vol->flags & VOLUME_IS_DIRTY) != 0;
      le16 const flags = dirty ? (vol->flags | VOLUME_IS_DIRTY) : (vol->flags & ~VOLUME_IS_DIRTY);
      if (flags == vol->flags) return 0;
      int rc = ntfs_volume_write_flags(vol, flags);
      if (rc == 0 && NInoDirty(vol->vol_ni)) rc = ntfs_inode_sync(vol->vol_ni);
      if (rc != 0) {
        // The library keeps an inode it could not write and never frees it; the failure is
        // reported here, and the unmount lets it go.
        NInoClearDirty(vol->vol_ni);
        NInoFileNameClearDirty(vol->vol_ni);
        return device.Failure(ERROR_IO_DEVICE);
      }
      return device.Sync();
    });
  }

  // A named stream's clusters are that stream's; else a folder's are its index ($I30), a file's
  // its unnamed data.
  DWORD Plan(VolumeImage& image, const MoveRequest& request, std::string& record, bool stamped) override {
    NtfsStreamRef const stream = !request.stream.empty()
                                     ? NtfsStreamRef{request.fileId, kNtfsAttributeData, request.stream}
                                 : request.folder ? NtfsStreamRef{request.fileId, kNtfsAttributeIndexAllocation, "$I30"}
                                                  : NtfsStreamRef{request.fileId, kNtfsAttributeData, ""};
    NtfsMovePlan plan;
    DWORD rc = 0;
    plannedOn_ = nullptr;
    const NtfsDevice* plannedOn = nullptr;
    if (image.Holding()) {
      NtfsDevice* device = nullptr;
      if ((rc = Kept(image, device))) return rc;
      rc = PlanOn(*device, open_, stream, request.startingVcn, request.clusterCount, request.startingLcn, plan);
      if (rc) open_.Close();
      keptAt_ = image.Changes();
      plannedOn = device;
    } else {
      rc = WithMount(image, false, [&](NtfsDevice& device) -> DWORD {
        return PlanNtfsMove(device, stream, request.startingVcn, request.clusterCount, request.startingLcn, plan);
      });
    }
    if (rc) return rc;
    record.clear();
    if (stamped) {
      std::string stamp;
      if (DWORD e = StampOf(image, {plan}, stamp)) return e;
      record = std::string(kStampMark) + stamp;
    }
    plan.AppendBytes(record);
    // The claim and the carrying out that follow take the plan as it is, not parsed again.
    lastRecord_ = record;
    lastPlan_ = std::move(plan);
    plannedOn_ = plannedOn;
    return 0;
  }

  DWORD Claim(const VolumeImage& disk, const std::string& record, std::uint64_t& at, std::uint64_t& bytes,
              bool& free) override {
    const NtfsMovePlan* parsed = Parsed(record);
    if (!parsed) return ERROR_DISK_CORRUPT;
    const NtfsMovePlan& plan = *parsed;
    // The disk's facts stay those read at the kept mount's first claim: while it is kept, every
    // write the movers make is held, and anything that writes the disk settles it first.
    FileSystemFacts fresh;
    if (!kept_ || !diskFacts_) {
      if (FsError e = ReadFileSystemFacts(disk, fresh, false)) return ERROR_UNRECOGNIZED_VOLUME;
      if (kept_) diskFacts_ = std::move(fresh);
    }
    const FileSystemFacts& facts = kept_ ? *diskFacts_ : fresh;
    std::uint64_t const first = static_cast<std::uint64_t>(plan.targetLcn), count = plan.clusters;
    if (count > facts.clusterCount || first > facts.clusterCount - count) return ERROR_INVALID_PARAMETER;
    at = first * facts.bytesPerCluster;
    bytes = count * facts.bytesPerCluster;
    free = true;
    // The disk's $Bitmap in blocks, kept (as the facts are) while the mount is.
    std::vector<std::uint8_t> read;
    for (std::uint64_t c = first; c < first + count && free;) {
      std::uint64_t const block = c / kBitmapBlockClusters, from = block * kBitmapBlockClusters;
      const std::vector<std::uint8_t>* bits = nullptr;
      if (auto kept = diskBits_.find(block); kept_ && kept != diskBits_.end()) {
        bits = &kept->second;
      } else {
        std::uint64_t const n = std::min(kBitmapBlockClusters, facts.clusterCount - from);
        if (FsError e = ReadVolumeBitmap(disk, facts, from, n, read)) return ERROR_DISK_CORRUPT;
        bits = kept_ ? &(diskBits_[block] = std::move(read)) : &read;
      }
      for (; c < first + count && c < from + kBitmapBlockClusters && free; ++c)
        free = (c - from) / 8 < bits->size() && !(((*bits)[(c - from) / 8] >> ((c - from) % 8)) & 1);
    }
    return 0;
  }

  DWORD GroupStamp(const VolumeImage& image, const std::vector<std::string>& records, std::string& stamp) override {
    // The stamp needs each plan's clusters, not the file record it carries.
    std::vector<NtfsMovePlan> plans(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      if (!FromRecord(records[i], plans[i], false)) return ERROR_DISK_CORRUPT;
    return StampOf(image, plans, stamp);
  }

  // The file record before the move (a kilobyte and more of each move's record) serves only
  // Recover, which puts one move back on its own: a group's record holds the file record's changed
  // bytes as they were and as they become, and its stamp needs the plan's stream and clusters alone.
  void ForGroup(std::string& record) const override {
    NtfsMovePlan plan;
    if (!FromRecord(record, plan, false)) return;  // not a plan: kept as it is
    record.resize(StampSkip(record));
    plan.AppendBytes(record);
  }

  DWORD Carry(VolumeImage& image, const std::string& record) override {
    const NtfsMovePlan* parsed = Parsed(record);
    if (!parsed) return ERROR_DISK_CORRUPT;
    const NtfsMovePlan& plan = *parsed;
    if (!image.Holding())
      return WithMount(image, true, [&](NtfsDevice& device) { return MoveNtfsClusters(device, plan); });
    // Planned by the last Plan on the kept mount, with nothing written since (a claim only reads).
    bool const planned = plannedOn_ && plannedOn_ == kept_.get() && keptOn_ == &image && keptAt_ == image.Changes();
    plannedOn_ = nullptr;
    NtfsDevice* device = nullptr;
    if (DWORD rc = Kept(image, device)) return rc;
    DWORD const rc = MoveOn(*device, open_, plan, planned && device == kept_.get());
    if (rc) open_.Close();
    keptAt_ = image.Changes();
    return rc;
  }

  DWORD Recover(VolumeImage& image, const std::string& record) override {
    NtfsMovePlan plan;
    if (!FromRecord(record, plan)) return ERROR_DISK_CORRUPT;
    (void)Settle(image);  // a move cut short by a failed write: recovery reads what was written
    return RecoverNtfsMove(image, plan);
  }

  DWORD Settle(VolumeImage&) override {
    if (!kept_) return 0;
    Forget();
    DWORD const rc = kept_->Unmount();
    kept_.reset();
    return rc;
  }

  DWORD Matches(const VolumeImage& image, const std::string& record) override {
    NtfsMovePlan plan;
    if (!FromRecord(record, plan)) return ERROR_DISK_CORRUPT;
    if (!record.starts_with(kStampMark)) return ERROR_FILE_INVALID;  // nothing to know the image by
    std::string now;
    if (DWORD e = StampOf(image, {plan}, now)) return e;
    return record.compare(kStampMark.size(), kStampChars, now) == 0 ? ERROR_SUCCESS : ERROR_FILE_INVALID;
  }

  // The library refuses what it cannot move, file by file.
  DWORD CheckVolume(const VolumeImage&) override { return 0; }

  // A file is its record, found by number (the lookups read the MFT's records, not the folders'
  // indexes) and planned on by number: a move of a folder's index moves no file's record, and the
  // group's later moves plan on the kept mount, which holds that move as the group does.
  bool FolderMoveEndsGroup() const override { return false; }

 private:
  // The volume mounted (read-write, over the open group's held writes) for the group's moves, from
  // one move to the next: a mount reads $MFT, $Bitmap and $UpCase, which each move would read
  // again. Good while the image's Changes are those after the mover's last call on it; the frame
  // settles it before anything else writes the image (a commit, a recovery, the dirty mark).
  DWORD Kept(VolumeImage& image, NtfsDevice*& device) {
    if (kept_ && (keptOn_ != &image || keptAt_ != image.Changes())) {
      Forget();
      kept_.reset();
    }
    if (!kept_) {
      DWORD error = 0;
      kept_ = NtfsDevice::Mount(image, true, error);
      if (!kept_) return error;
      keptOn_ = &image;
    }
    device = kept_.get();
    return 0;
  }

  // What the kept mount goes with: dropped with it.
  void Forget() {
    plannedOn_ = nullptr;
    open_.Close();
    diskFacts_.reset();
    diskBits_.clear();
  }

  // The plan of `record` (a move's claim and its carrying out parse it once); null for bytes
  // that are not a plan.
  const NtfsMovePlan* Parsed(const std::string& record) {
    if (record != lastRecord_) {
      lastRecord_.clear();
      plannedOn_ = nullptr;
      if (!FromRecord(record, lastPlan_)) return nullptr;
      lastRecord_ = record;
    }
    return &lastPlan_;
  }

  std::unique_ptr<NtfsDevice> kept_;
  const VolumeImage* keptOn_ = nullptr;
  std::uint64_t keptAt_ = 0;
  // On the kept mount (closed before it goes): the stream of the last plan or move, which the
  // next call on the same stream uses as it is rather than reading its record and runs again.
  // Only the mover's own moves write while it is open, through it.
  OpenStream open_;
  // The disk's facts (without the held writes), read once per kept mount, and its $Bitmap's
  // blocks as claims need them.
  std::optional<FileSystemFacts> diskFacts_;
  static constexpr std::uint64_t kBitmapBlockClusters = 8 * 4096;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> diskBits_;
  std::string lastRecord_;
  NtfsMovePlan lastPlan_;
  // The kept mount the plan of lastRecord_ was made on, until anything else is done with it.
  const NtfsDevice* plannedOn_ = nullptr;

  static constexpr std::string_view kStampMark = "STAMP ";
  static constexpr std::size_t kStampChars = 64;  // a SHA-256 in hex

  // A record is the stamp, then the plan's bytes.
  static std::size_t StampSkip(const std::string& record) {
    return record.starts_with(kStampMark) ? std::min(record.size(), kStampMark.size() + kStampChars) : 0;
  }
  static bool FromRecord(const std::string& record, NtfsMovePlan& plan, bool withRecord = true) {
    std::size_t const skip = StampSkip(record);
    return NtfsMovePlan::FromBytes(reinterpret_cast<const std::uint8_t*>(record.data()) + skip, record.size() - skip,
                                   plan, withRecord);
  }

  // The image as the plans found it, but for what the moves themselves write: its size and
  // $Bitmap with the bits of the windows' old and new clusters left out. Another writer that
  // allocates or frees a cluster anywhere else changes it.
  static DWORD StampOf(const VolumeImage& image, const std::vector<NtfsMovePlan>& plans, std::string& stamp) {
    FileSystemFacts facts;
    std::vector<std::uint8_t> bits;
    if (FsError e = ReadFileSystemFacts(image, facts, false)) return ERROR_UNRECOGNIZED_VOLUME;
    if (FsError e = ReadVolumeBitmap(image, facts, 0, facts.clusterCount, bits)) return ERROR_DISK_CORRUPT;
    if (bits.size() * 8 < facts.clusterCount) return ERROR_DISK_CORRUPT;
    auto clear = [&](std::int64_t lcn, std::uint64_t count) {
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t const c = static_cast<std::uint64_t>(lcn) + i;
        if (lcn >= 0 && c < facts.clusterCount) bits[c / 8] &= static_cast<std::uint8_t>(~(1u << (c % 8)));
      }
    };
    for (const NtfsMovePlan& plan : plans) {
      for (const NtfsExtent& x : plan.source) clear(x.lcn, static_cast<std::uint64_t>(x.length));
      clear(plan.targetLcn, plan.clusters);
    }
    MoveStamp hash;
    hash.Add64(image.Size());
    for (const NtfsMovePlan& plan : plans) hash.Add64(plan.stream.record);
    hash.Add(bits.data(), bits.size());
    stamp = hash.Hex();
    return 0;
  }
};

}  // namespace

std::unique_ptr<VolumeMover> MakeNtfsMover() { return std::make_unique<NtfsMover>(); }

// ---- The plan's bytes ----

namespace {
constexpr std::uint32_t kPlanMagic = 0x564D544E;  // "NTMV"
constexpr std::uint32_t kPlanVersion = 1;
constexpr std::size_t kMaxName = 255 * 4;       // 255 UTF-16 units of UTF-8
constexpr std::size_t kMaxRecord = 64 * 1024;   // a file record is at most this long
}  // namespace

namespace {
// The plan's bytes appended to `out`, a byte container: sized once, then filled.
template <class Out>
void EncodePlan(const NtfsMovePlan& plan, Out& out) {
  std::size_t const size =
      4 + 4 + 8 + 4 + 4 + plan.stream.name.size() + 8 + 8 + 8 + 4 + 24 * plan.source.size() + 4 + plan.fileRecord.size();
  std::size_t const first = out.size();
  out.resize(first + size);
  auto* at = reinterpret_cast<std::uint8_t*>(out.data()) + first;
  auto le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto raw = [&](const void* data, std::size_t n) {
    if (n) std::memcpy(at, data, n);
    at += n;
  };
  le(kPlanMagic, 4);
  le(kPlanVersion, 4);
  le(plan.stream.record, 8);
  le(plan.stream.type, 4);
  le(plan.stream.name.size(), 4);
  raw(plan.stream.name.data(), plan.stream.name.size());
  le(static_cast<std::uint64_t>(plan.startVcn), 8);
  le(plan.vcnCount, 8);
  le(static_cast<std::uint64_t>(plan.targetLcn), 8);
  le(plan.source.size(), 4);
  for (const NtfsExtent& e : plan.source) {
    le(static_cast<std::uint64_t>(e.vcn), 8);
    le(static_cast<std::uint64_t>(e.lcn), 8);
    le(static_cast<std::uint64_t>(e.length), 8);
  }
  le(plan.fileRecord.size(), 4);
  raw(plan.fileRecord.data(), plan.fileRecord.size());
}
}  // namespace

std::vector<std::uint8_t> NtfsMovePlan::Bytes() const {
  std::vector<std::uint8_t> out;
  EncodePlan(*this, out);
  return out;
}

void NtfsMovePlan::AppendBytes(std::string& out) const { EncodePlan(*this, out); }

bool NtfsMovePlan::FromBytes(const std::uint8_t* data, std::size_t size, NtfsMovePlan& plan, bool withRecord) {
  std::size_t at = 0;
  auto room = [&](std::size_t n) { return n <= size - at; };
  auto u32 = [&](std::uint32_t& v) {
    if (!room(4)) return false;
    v = ReadLe32(data + at);
    at += 4;
    return true;
  };
  auto u64 = [&](std::uint64_t& v) {
    if (!room(8)) return false;
    v = ReadLe64(data + at);
    at += 8;
    return true;
  };
  auto i64 = [&](std::int64_t& v) {
    std::uint64_t u = 0;
    if (!u64(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  };
  NtfsMovePlan p;
  std::uint32_t magic = 0, version = 0, nameSize = 0, count = 0, recordSize = 0;
  if (!data || !u32(magic) || magic != kPlanMagic || !u32(version) || version != kPlanVersion) return false;
  if (!u64(p.stream.record) || !u32(p.stream.type) || !u32(nameSize) || nameSize > kMaxName || !room(nameSize))
    return false;
  p.stream.name.assign(reinterpret_cast<const char*>(data + at), nameSize);
  at += nameSize;
  if (!i64(p.startVcn) || !u64(p.vcnCount) || !i64(p.targetLcn) || !u32(count)) return false;
  if (p.startVcn < 0 || p.targetLcn < 0 || p.vcnCount > static_cast<std::uint64_t>(INT64_MAX) ||
      count > (size - at) / 24)
    return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    NtfsExtent e;
    if (!i64(e.vcn) || !i64(e.lcn) || !i64(e.length)) return false;
    if (e.vcn < 0 || e.lcn < 0 || e.length <= 0 || e.length > INT64_MAX - p.targetLcn ||
        static_cast<std::uint64_t>(e.length) > static_cast<std::uint64_t>(INT64_MAX) - p.clusters)
      return false;
    p.clusters += static_cast<std::uint64_t>(e.length);
    p.source.push_back(e);
  }
  if (p.clusters > static_cast<std::uint64_t>(INT64_MAX - p.targetLcn)) return false;
  if (!u32(recordSize) || recordSize > kMaxRecord || recordSize != size - at) return false;
  if (withRecord) p.fileRecord.assign(data + at, data + size);
  plan = std::move(p);
  return true;
}

}  // namespace win::storage
