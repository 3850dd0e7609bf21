#pragma once
// Cluster moves on image volumes (FSCTL_MOVE_FILE): the frame every file system's mover runs in,
// and the interface a mover implements. Internal to the storage area.
//
// The frame (VolumeMoves.cpp) gives a move these guarantees, whatever the file system:
//  - Only an image nothing else writes is changed: an image the kernel has mounted or attached
//    to a loop device, or one another handle or process holds a lock on, is refused with
//    ERROR_SHARING_VIOLATION.
//  - The first move of a volume handle takes an exclusive flock on the image, held until the
//    handle closes, and marks the volume dirty (VolumeMover::SetDirty) until then.
//  - Records in the machine folder (storage/moves/, the machine owner's, opened by the owned-file
//    rules, each synced): "<guid>.session" is written before the dirty mark and removed after it
//    is cleared; "<guid>.move", the intent record, is made by a handle's first group, kept open
//    and written in place (a header with the body's length and a SHA-256 of both), marked empty
//    once its group is on the disk, and removed when the handle closes. A record cut off while it
//    was written (its length or digest does not hold) holds no group that reached the image. A move that fails is recovered at once where it can be; a group the
//    process did not live through is recovered by the next open of the volume with data access
//    that finds a record and no lock on the image: the group forward, then the dirty mark
//    cleared, then the records removed. Leftovers of a record write that was cut off
//    ("<guid>.move.tmp.*") are removed by the same open.
//  - Moves are committed in groups. A move is planned and carried out against the image as the
//    open group leaves it, with its writes held in memory (VolumeImage's pending writes), and
//    answered at once; the group is written at its commit: the copies (only ever into clusters
//    that are free on the disk, which nothing there points at, so a large group writes them ahead
//    while its moves go on, kWriteAheadBytes at a time) first, synced; then
//    the intent record, which holds every other byte the group writes (the re-points, the
//    frees, the allocation tables), as it was and as it becomes, and one stamp of the image for
//    the whole group; then those bytes, synced; then the record is marked empty (for a group a
//    move ended, that sync and the mark are finished before the session's next host call, and the
//    mark is synced by the next record or by any other call on the handle). A group that ends at
//    its bound has its copies and record written on a thread of its own while the next moves are
//    planned on the image, which reads the group's writes under theirs until they are on the file
//    (VolumeImage::Under); it lands (its other bytes written, their sync begun) at the first move
//    after its record is durable, and before the session's next host call at the latest, so the
//    host calls keep the order they have when a group is written in place; its failure is the
//    next call's. A write ahead is made the same way, from the copies it takes. Until the record is
//    durable the image's structures are as before the group, so a crash leaves every file whole
//    where it was; once it is, recovery writes the group's bytes again. A move into clusters the
//    group itself freed (still the old files' on the disk) joins the group too: its copy is
//    written ahead in the record like every other byte there, and only after the record is
//    durable. A group is committed when it reaches its bound (kGroupMoves moves, or up to twice
//    that while the last group is still on its way; kGroupBytes copied; kGroupRecordBytes in its
//    record), before a large move into clusters it freed once it
//    copies enough (kSplitMoveBytes, kSplitGroupBytes), after a folder's move where the mover
//    asks (FolderMoveEndsGroup), before any other call on the handle (a control, a read or
//    write) but the volume bitmap, which the handle answers
//    from the group's view (View), and when the handle closes. A move answered done is
//    therefore done once the next call on its handle answers, or the handle is closed; a crash
//    before that leaves the file whole at its old place.
//  - A record is applied only to an image in a state its own group can have left: each byte the
//    record writes holds its old or its new value, and the rest of the allocation matches the
//    stamp (VolumeMover::GroupStamp). An image another writer changed since (a host tool, the
//    image attached in a second machine) is left as it is, dirty mark and all: the record is set
//    aside as "<guid>.move.set-aside.<time>" and the Application log says so (source
//    "VolumeMoves"). A one-move record of an earlier version is still recovered through the
//    mover's Recover, under its own stamp (VolumeMover::Matches).
//  - The image is the volume's own bytes: from the volume's offset inside its image file (a
//    partition) to the image's end.
//
// What a mover must do (FatMover.cpp is one; another file system adds its own and a row in
// MoverFor):
//  - Plan: check the request against the image as it is now: the VCN window lies inside the
//    file's allocation, every target cluster is free and inside the volume; else
//    ERROR_INVALID_PARAMETER. What a mover keeps of an image between calls (a parsed allocation
//    table) it keeps only while VolumeImage::Changes says no write but its own reached the image. It writes nothing and describes the move completely
//    in the record: Carry and Recover get nothing else. With `stamped`, the record carries its
//    own stamp of the image (for a record of one move); a group's moves share one.
//  - Claim: the bytes a planned move's copy writes, and whether its target clusters are all free
//    in `disk` (the image without the open group's writes): `free` false when one is not (the
//    group freed it), an error only when the disk cannot be read.
//  - GroupStamp: a hash of the allocation with every cluster the records' moves touch left out,
//    so it is the same before, during and after the group and changes when anything else is
//    allocated or freed.
//    A mover whose stamp changed form also gives the earlier form (EarlierGroupStamp), so a
//    record an earlier version left is still known by it.
//  - Carry: copy the clusters, read the copy back and compare it, re-point the file, free the old
//    clusters last, with Sync between the steps, so the old clusters stay intact until the new
//    ones are the file's.
//  - Recover: from the image in any state Carry or an earlier Recover can leave it in (any write
//    cut short, unsynced writes lost), bring it whole to the old or the new place: forward when
//    the new clusters are wholly linked and equal to the source, else back; copies of the
//    allocation structures made equal. It must be idempotent: it may itself be cut short and run
//    again.
//  - Matches: whether the image is still in one of the states the record's move (Carry, Recover,
//    any write of theirs cut short or lost) can leave it in, as the stamp Plan wrote into the
//    record describes it: ERROR_SUCCESS, or ERROR_FILE_INVALID when something else changed the
//    image since. It writes nothing.
//  - CheckVolume: run once by the first move of a handle, before anything is written; a volume
//    it refuses is not changed at all.
//  - SetDirty: set or clear the volume's dirty mark, synced; `wasDirty` gets the mark before.
//  - Every byte goes through VolumeImage (which adds the volume's offset in its image file and
//    makes its writes and syncs through win::host::Calls()); every failed read, write or sync is
//    returned as its Windows error, never as success.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "Platform/core/KeptFile.h"
#include "Platform/core/WinError.h"
#include "Platform/core/WinTypes.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/HeldPages.h"
#include "Platform/storage/Storage.h"

struct iovec;  // <sys/uio.h>

namespace win::storage {

// Memory for bytes that are always written before they are read: a resize leaves the new bytes as
// they are rather than zeroing them first, a pass over every byte a copy then overwrites. All but
// the smallest come from the held bytes' pool (HeldPages.h), in memory already.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n < kHeldSmallest / sizeof(T)) return std::allocator<T>::allocate(n);
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHeldPage) throw std::bad_array_new_length();
    return static_cast<T*>(TakeHeldPages(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n < kHeldSmallest / sizeof(T)) return std::allocator<T>::deallocate(p, n);
    GiveHeldPages(p, n * sizeof(T));
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T, class U>
bool operator==(const UnfilledAllocator<T>&, const UnfilledAllocator<U>&) noexcept {
  return true;
}

// A group's record as it is built and written.
using RecordBuffer = std::vector<char, UnfilledAllocator<char>>;

// The one place the bytes of an image volume are read and written during a move: positions are
// relative to the volume's first byte, which lies at `offset` in the image file.
//
// While it holds writes (Hold), a write is kept in memory, a read sees it over the file's bytes, and
// a sync does nothing: the frame writes them at its group's commit, or drops them.
class VolumeImage final : public ByteSource {
 public:
  // Bytes held or to be held: their memory is handed from one group to the next (Buffer, Recycle).
  using Bytes = std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>>;
  using Pending = std::map<std::uint64_t, Bytes>;  // position -> bytes, none overlapping
  // Writes taken and sorted by position, none overlapping: how a commit keeps a group's copies
  // and its other writes, which it walks several times and builds once.
  using Pieces = std::vector<std::pair<std::uint64_t, Bytes>>;

  VolumeImage(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t at, void* buffer, std::size_t size) const override;
  // ERROR_SUCCESS or the Windows error of the failed host call.
  DWORD ReadAt(std::uint64_t at, void* buffer, std::size_t size) const;
  // The same, with the bytes no held write covers taken from `disk(at, into, size)` where it is
  // given (the file's bytes, as a caller that keeps some of them gives them: 0 or the error of
  // its read).
  using DiskRead = std::function<DWORD(std::uint64_t at, std::uint8_t* into, std::size_t size)>;
  DWORD ReadAt(std::uint64_t at, void* buffer, std::size_t size, const DiskRead& disk) const;
  DWORD WriteAt(std::uint64_t at, const void* data, std::size_t size);
  // The same, taking the bytes: while holding, a write that meets no held write keeps them as
  // they are, without a copy.
  DWORD WriteAt(std::uint64_t at, Bytes&& data);
  // While holding: [at, at + size) made one held write (the file's bytes read where none is held)
  // and handed out to be changed in place, as a write of those bytes; good until the next write
  // or TakePending. Null with `rc` set when the range is empty or lies outside the image, when
  // not holding, or when its bytes cannot be read.
  std::uint8_t* HeldRange(std::uint64_t at, std::size_t size, DWORD& rc);
  // `size` bytes (their values unspecified) to fill and hand over to WriteAt: the memory of writes
  // a group took and gave back (Recycle) where there is some, so a group's copies do not each
  // take fresh memory. Fresh memory is taken in sizes a later request of the same size finds
  // again once given back (whole 4 KiB pages, from the held pages' pool; a power of two below
  // that).
  Bytes Buffer(std::size_t size);
  // Whether Buffer has given-back memory for `size` bytes.
  bool HasSpare(std::size_t size) const { return Spare(size) != spare_.end(); }
  // Writes taken (TakePending) and done with: their memory serves later Buffer calls, up to a bound.
  void Recycle(Pending&& spent);
  void Recycle(Pieces&& spent);
  // Writes taken (TakePending) written to the file, in order: those that touch in one host call,
  // as one write of their bytes would be. With `between` (memory the caller keeps), so are those
  // with no whole page of the file between them, the file's own bytes there read and written again: for
  // writes whose every byte may be written in any order (a group's, after its record). While
  // holding, held as WriteAt holds them.
  // (Pending or Pieces.)
  template <class Writes>
  DWORD WriteOut(const Writes& writes, Bytes* between = nullptr);
  DWORD Sync();
  // The file, for a sync made on a thread of its own (SyncAside) while nothing is held.
  int Descriptor() const { return fd_; }
  // Writes of the file itself (not held), given in order, that go to it in one call while each
  // starts where the one before ends (a group's copies of small files lie side by side, and a
  // call costs the kernel's work on the file whatever it writes). Add may write the run before;
  // Flush writes what is left. The bytes given must stay until then. `held`: bytes the image
  // also holds (WriteThrough's), so reads give what they gave and Changes() does not move.
  class Run {
   public:
    explicit Run(VolumeImage& image, bool held = false) : image_(image), held_(held) {}
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    DWORD Add(std::uint64_t at, const std::uint8_t* data, std::size_t size);
    DWORD Flush();

   private:
    VolumeImage& image_;
    bool held_;
    std::uint64_t from_ = 0, to_ = 0;
    std::vector<::iovec> pieces_;
  };
  // While holding: the held bytes of [at, at + size) written to the file as well, and their
  // writeback started (not waited for: only Sync makes them durable). They stay held, so reads give
  // what they gave and Changes() does not move.
  DWORD WriteThrough(std::uint64_t at, std::uint64_t size);
  // While holding: the held writes of [at, at + size) taken out into `into` (sorted), for a write
  // of them made on a thread of its own; parts of writes that reach outside it are copied, and
  // bytes no write holds read. They count among those the file holds (Through) from now on, and
  // the caller has reads take them from under the held writes (SetUnder) until they are on the
  // file, or holds them again (HoldUnder) if that write fails.
  DWORD TakeThrough(std::uint64_t at, std::uint64_t size, Pieces& into);
  // The bytes under the held writes (Under::copies) held again where no held write has newer ones.
  void HoldUnder();
  void CutThrough(std::uint64_t at, std::uint64_t size);
  // The file's writeback of [at, at + size) started, not waited for.
  void StartWriteback(std::uint64_t at, std::uint64_t size) const;
  // The held bytes the file holds as well: written through and not changed since by a held write
  // ([from, to), none touching another). TakePending forgets them.
  using Spans = std::map<std::uint64_t, std::uint64_t>;
  const Spans& Through() const { return through_; }

  // Counts the writes made through this image and the held writes taken: a mover that keeps what
  // it parsed of the image knows it is still what reads would give while this has not moved
  // since, but for the writes it made itself.
  std::uint64_t Changes() const { return changes_; }

  // The ranges written to the file itself (not held) since the last call: what a kept view of
  // the image's files reads again.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> TakeWritten();

  void Hold(bool on) {
    if (on != holding_) DropWindows();
    holding_ = on;
  }
  bool Holding() const { return holding_; }
  std::uint64_t PendingBytes() const { return pendingBytes_; }
  Pending TakePending();  // the writes held so far; none is held after
  // The same image without the writes held: what the disk has.
  VolumeImage Disk() const { return VolumeImage(fd_, offset_, size_); }

  // Writes taken from this image while a thread of their own writes them (a group's copies and
  // its record, then its other bytes; or the copies a write ahead took): reads take them under the
  // held writes and over the file's bytes, so the moves go on planning on the volume as those
  // writes leave it. The file is not written meanwhile but by that thread (bytes these cover).
  // Kept by the caller until DropUnder.
  struct Under {
    Pieces copies, rest;
  };
  void SetUnder(const Under* under) {
    DropWindows();
    under_ = under;
  }
  // The group's other bytes (Under::rest) written to the file, even while the next group holds
  // its writes, the file's own bytes between them read from the file alone: reads give what they
  // gave, so Changes() does not move.
  DWORD WriteUnder(Bytes* between);
  // Reads take the file's bytes again where the group's were. `changed`: those may differ (the
  // group did not reach the file), so Changes() moves.
  void DropUnder(bool changed);
  // Moves whenever the file's bytes may have changed under held writes (a group's landed under
  // the next one's): what a reader keeps of the file's own bytes is then read again.
  std::uint64_t FileGeneration() const { return fileGeneration_; }

 private:
  static constexpr std::uint64_t kWindowBytes = 64 << 10;
  DWORD ReadFile(std::uint64_t at, std::uint8_t* into, std::size_t size) const;  // the file's bytes only
  // A write to the file itself, held or not; `counted`: Changes() moves.
  DWORD WriteFileAt(std::uint64_t at, const void* data, std::size_t size, bool counted);
  template <class Writes>
  DWORD WriteOutFile(const Writes& writes, Bytes* between, bool counted);
  // The held write [at, at + size) lies wholly in, or end().
  Pending::iterator HeldAround(std::uint64_t at, std::size_t size);
  // Given-back memory by capacity: for `size` bytes the least that fits, as long as it is not much
  // larger (the memory held stays close to the bytes held); end() when none.
  using SpareMap = std::map<std::size_t, std::vector<Bytes>>;
  SpareMap::const_iterator Spare(std::size_t size) const;
  void GiveBack(Bytes&& bytes);
  void Keep(std::uint64_t at, const std::uint8_t* data, std::size_t size);

  int fd_;
  std::uint64_t offset_;
  std::uint64_t size_;
  bool holding_ = false;
  std::uint64_t changes_ = 0;
  Pending pending_;
  std::uint64_t pendingBytes_ = 0;
  std::map<std::uint64_t, std::uint64_t> written_;  // [from, to), joined
  Spans through_;
  // While holding, the file's bytes of the last few windows read around small reads: a group's
  // moves read the disk in small pieces that mostly lie side by side (a file's pieces, the next
  // file's; the file records one after another), and each read is a host call. Dropped at every
  // write to the file and whenever holding starts or ends, so they only ever hold what the file
  // holds.
  struct Window {
    Bytes bytes;
    std::uint64_t at = 0;
    std::uint64_t used = 0;  // when it last served a read (a count of reads)
  };
  mutable std::array<Window, 4> windows_;
  const Under* under_ = nullptr;
  std::uint64_t fileGeneration_ = 0;
  mutable std::uint64_t windowReads_ = 0;
  void DropWindows() const {
    for (Window& w : windows_) w.bytes.clear();
  }
  DWORD ReadWindowed(std::uint64_t at, std::uint8_t* into, std::size_t size) const;
  SpareMap spare_;
  std::uint64_t spareBytes_ = 0;
};

// A sync of a file begun on a thread of its own and waited for by Wait (or the destructor): the
// caller's work meanwhile (reading back what it wrote, encoding what it writes next) overlaps the
// disk's. The caller makes no call through win::host::Calls() until Wait returns, so the table's
// calls keep the order they have with the sync made in place, and nothing written after the sync
// began counts as synced by it.
class SyncAside {
 public:
  explicit SyncAside(int fd);
  ~SyncAside();
  SyncAside(const SyncAside&) = delete;
  SyncAside& operator=(const SyncAside&) = delete;
  DWORD Wait();  // ERROR_SUCCESS or the sync's Windows error
  bool Done() const { return done_.load(std::memory_order_acquire); }  // Wait would not wait

 private:
  int error_ = 0;  // errno of the sync, 0 when it succeeded
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What a mover writes into its record to know the image again: a SHA-256 of the parts of the
// image its move never changes (the allocation outside the move's clusters, the image's size).
class MoveStamp {
 public:
  MoveStamp();
  ~MoveStamp();
  MoveStamp(const MoveStamp&) = delete;
  MoveStamp& operator=(const MoveStamp&) = delete;
  void Add(const void* data, std::size_t size);
  void Add64(std::uint64_t value);
  std::string Hex();  // the digest, once

 private:
  void* context_;
};

// A MOVE_FILE_DATA request, with the file it names already found on this volume.
struct MoveRequest {
  std::uint64_t fileId = 0;  // the volume's id of the file (VolumeFileEntry::fileId)
  bool folder = false;
  std::int64_t startingVcn = 0;
  std::int64_t startingLcn = 0;
  std::uint32_t clusterCount = 0;
  std::string stream;  // a named data stream ("" the unnamed data, or a folder's index)
};

class VolumeMover {
 public:
  virtual ~VolumeMover() = default;
  // Written into the record, so the record is only ever given to the mover that wrote it.
  virtual std::string_view Name() const = 0;
  virtual DWORD SetDirty(VolumeImage& image, bool dirty, bool* wasDirty = nullptr) = 0;
  virtual DWORD Plan(VolumeImage& image, const MoveRequest& request, std::string& record, bool stamped) = 0;
  virtual DWORD Claim(const VolumeImage& disk, const std::string& record, std::uint64_t& at, std::uint64_t& bytes,
                      bool& free) = 0;
  virtual DWORD GroupStamp(const VolumeImage& image, const std::vector<std::string>& records, std::string& stamp) = 0;
  // The stamp in the form an earlier version wrote into a group's record, for a record it left
  // (ERROR_NOT_SUPPORTED: the mover's stamp never had another form).
  virtual DWORD EarlierGroupStamp(const VolumeImage&, const std::vector<std::string>&, std::string&) {
    return ERROR_NOT_SUPPORTED;
  }
  // A move's record as a group's record keeps it: what GroupStamp needs of the move. The group's
  // other bytes are in its record as they were and as they become, so what a move's record
  // carries only to put the move back on its own (NTFS: the file record before the move) may go.
  virtual void ForGroup(std::string&) const {}
  virtual DWORD Carry(VolumeImage& image, const std::string& record) = 0;
  virtual DWORD Recover(VolumeImage& image, const std::string& record) = 0;
  virtual DWORD Matches(const VolumeImage& image, const std::string& record) = 0;
  // Whether the volume's allocation is sound enough to move anything on it (FAT: no chain shares
  // a cluster with another, none loops): ERROR_SUCCESS, or ERROR_DISK_CORRUPT with a diagnostic.
  virtual DWORD CheckVolume(const VolumeImage& image) = 0;
  // Writes into `image` whatever the mover still keeps of its moves (NTFS: the volume it keeps
  // mounted from one move to the next) and lets it go: the frame calls it before it writes or
  // drops the open group, so nothing the mover keeps outlives the writes it was made from.
  virtual DWORD Settle(VolumeImage&) { return 0; }
  // The frame took the open group whole, exactly as the image held it, and writes it before any
  // later write of the session (the image reads its bytes meanwhile): what the mover kept of the
  // image at Settle is the disk's for every later write. A group that fails to land moves the
  // image's Changes().
  virtual void Committed(const VolumeImage&) {}
  // Whether a folder's move ends its group: where a file is found by the folder's clusters (FAT's
  // entries lie in them), the next lookup, which reads the disk, must find them where the move put
  // them.
  virtual bool FolderMoveEndsGroup() const { return true; }
};

// The mover of a file system; null where none moves clusters.
std::unique_ptr<VolumeMover> MoverFor(FsKind kind);
std::unique_ptr<VolumeMover> MakeFatMover();
std::unique_ptr<VolumeMover> MakeNtfsMover();  // through libntfs-3g (NtfsMove.cpp)

// The moves of one volume handle: the writable image, its lock and its dirty mark, from the
// first move until the handle closes.
// A group is committed at the latest when it holds this many moves or this many copied bytes, so
// a caller's progress and cancel stay close to what is on the disk.
constexpr std::size_t kGroupMoves = 1000;
constexpr std::uint64_t kGroupBytes = 32ull << 20;
// Of the bytes besides the copies into clusters free on the disk (the record holds each twice).
constexpr std::uint64_t kGroupRecordBytes = 4ull << 20;
// A move of at least kSplitMoveBytes into clusters the open group freed commits the group first
// when it already copies kSplitGroupBytes into free clusters: its copy then goes to the disk as
// one into free clusters rather than through the record.
constexpr std::uint64_t kSplitMoveBytes = 64ull << 10;
constexpr std::uint64_t kSplitGroupBytes = 4ull << 20;
// Copies into clusters free on the disk are written ahead of their group's commit whenever this
// many bytes of them wait, so their writeback overlaps the moves that follow.
constexpr std::uint64_t kWriteAheadBytes = 4ull << 20;

class MoveSession {
 public:
  explicit MoveSession(VolumeEntry volume);
  ~MoveSession();  // commits the open group, clears the dirty mark when no move is left to recover, drops the lock
  MoveSession(const MoveSession&) = delete;
  MoveSession& operator=(const MoveSession&) = delete;

  // One FSCTL_MOVE_FILE, into the open group; ERROR_SUCCESS or the Windows error (of this move,
  // or of the group's commit it caused).
  DWORD Move(const MoveRequest& request);
  // Writes the open group; ERROR_SUCCESS when there is none. After a failure none of the group's
  // moves is on the disk, or the group is left for recovery, and every file is whole either way.
  DWORD Commit();
  // The volume as the moves answered so far leave it (the open group's writes over the disk's
  // bytes); null before the first move.
  const ByteSource* View() const { return image_.get(); }

 private:
  DWORD Begin();      // the image opened and locked, a move a dead mover left recovered
  DWORD MarkDirty();  // the session's record, then the dirty mark
  // `durable`: the group's record is made empty durably (else written empty, and synced by the
  // next record or the next outside Commit). `aside`: the group's copies and record are written
  // on a thread of their own while the next moves are planned on the volume as it leaves it (the
  // image reads its bytes under theirs); Land writes the rest. A failure of that thread's is the
  // failure of the session's next call, as a tail's is.
  DWORD CommitGroup(bool durable, bool aside = false);
  // A group on its way to the disk.
  struct Landing;
  // The open group taken from the image and its copies and record written, in place or aside;
  // `before`: the image's stamp at the commit's start.
  DWORD LaunchGroup(const std::optional<FileStamp>& before, bool aside);
  // The copies and the record of a group, made durable (run in place, or on the group's thread).
  void WriteGroupRecord(Landing& group);
  // The group launched, once its record is durable: its other bytes written and their sync begun
  // (the tail), and the kept view told. Without `wait`, only when its thread is done already.
  // Made before the session's next host call: until then the session writes nothing but that
  // thread does, so the host calls keep the order they have when the group is written in place.
  DWORD Land(bool wait);
  // The last group's tail, when a move ended it: the sync of its re-points, begun on a thread of
  // its own, and then its empty mark. Finished before the session's next host call (a write ahead,
  // a commit): until then the session writes nothing, so a crash finds that group's record durable
  // and its bytes as a crash during the sync leaves them. A failure is the next call's, and leaves
  // the group to recovery.
  DWORD FinishTail();
  // The image's stamp before a write of the session's own, and after it: what it wrote is told
  // to the kept view of the image's files.
  std::optional<FileStamp> StampBefore();
  void TellWritten(const std::optional<FileStamp>& before);
  // The same for the writes named in `written` (sorted, none overlapping), the image's own list
  // of its writes since it was last taken left aside.
  void TellWritten(const std::optional<FileStamp>& before, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& written);
  void Drop();        // the open group forgotten: the disk keeps what it has
  DWORD WriteKept(std::string_view bytes, bool sync = true);        // the group's record, in place, synced
  DWORD WriteKept(std::vector<::iovec>& record, bool sync = true);  // the same, of pieces (used up)
  // A whole record's pieces but for its header (used up), written in place behind the header the
  // file holds, and not synced: the record reads as cut off until WriteKept writes its header.
  DWORD WriteKeptBody(std::vector<::iovec>& record);
  DWORD OpenKept();  // the record's file, made and kept open at the first write
  void CloseRecord();

  VolumeEntry volume_;
  int fd_ = -1;
  std::unique_ptr<VolumeImage> image_;
  std::unique_ptr<VolumeMover> mover_;
  bool dirty_ = false;
  bool keepDirty_ = false;  // the volume was marked dirty before this session: the mark stays
  bool pending_ = false;  // a record is left that this session could not recover
  int record_ = -1;       // the group record, kept open from the first group written
  RecordBuffer recordBytes_;
  std::unique_ptr<Landing> landing_;
  std::optional<SyncAside> tail_;
  DWORD tailError_ = ERROR_SUCCESS;  // of a tail a write ahead finished, for the move that made it
  // The record was last written empty and not synced since: a group of this session whose bytes
  // are all on the disk may still be read from it after a power loss, and recovered again.
  bool emptyUnsynced_ = false;
  // What a commit reads the disk's bytes into (read-backs, the record's old bytes), its memory kept
  // from one group to the next.
  VolumeImage::Bytes scratch_;
  // The open group: its moves' records and the bytes their copies into clusters free on the disk
  // write (a copy into clusters the group freed is written with the record).
  std::vector<std::string> records_;
  std::map<std::uint64_t, std::uint64_t> copies_;  // [from, to), none touching another
  std::uint64_t copied_ = 0;                       // their bytes
  // copied_ when they were last written ahead of the commit (WriteAhead; the image knows which
  // bytes still hold what was written: VolumeImage::Through).
  std::uint64_t aheadAt_ = 0;
  // A write ahead on its way, on a thread of its own, of the copies it took out of the held
  // writes (later moves hold new bytes over them); joined before the session's next host call.
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;
  std::uint64_t taken_ = 0;  // held bytes of the open group's copies a write ahead took out
  void JoinAhead();
  void WriteAhead();
  // Whether the last group has landed and its bytes are synced: a write ahead would not wait.
  bool LastGroupDone() const;
  void AddCopy(std::uint64_t at, std::uint64_t bytes);
  std::uint64_t RecordBytes() const;  // the held bytes besides the copies: what the record will hold
};

// At an open with data access: recovers a move the last mover of this volume did not finish.
// ERROR_SUCCESS when there was none, when it is recovered, or when a live mover holds the image.
DWORD RecoverPendingMove(const VolumeEntry& volume);

// Whether the kernel has the image mounted or attached to a loop device (host code).
bool KernelUsesImage(const std::string& hostPath);

}  // namespace win::storage
