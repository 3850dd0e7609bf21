// The placement algorithms: space (compaction), stealth (whole files into free runs) and
// fragment (scattering, for trying the others).
#include "Services/ZVDefrag/Server/engine/Algorithms.h"

#include <random>

#include "Platform/core/FileTypes.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"

namespace zvdefrag {

namespace {

bool Placeable(const CFileItem& f) { return !f.IsUnmovable() && !f.IsMft() && !f.IsSkipped(); }

std::uint32_t VcnCount(const CFileItem& f) { return static_cast<std::uint32_t>(f.GetVcnCount()); }

std::uint64_t End(const ItemBlock& b) { return b.First + b.Count; }

}  // namespace

std::unique_ptr<CBaseAlgorithm> CreateAlgorithm(std::uint32_t id, IBackendAlgorithm& engine, IBackend& volume) {
  switch (id) {
    case Algorithm_Stealth:
      return std::make_unique<CStealthAlgorithm>(engine, volume);
    case Algorithm_Space:
      return std::make_unique<CSpaceAlgorithm>(engine, volume);
    case Algorithm_Fragment:
      return std::make_unique<CFragmentAlgorithm>(engine, volume);
    default:
      return nullptr;
  }
}

void CBaseAlgorithm::DefragmentMft(MoveCallback callback, void* user) {
  std::shared_ptr<CFileItem> mft;
  if (!m_Engine.FindFileByPath(mft, "$MFT")) return;
  auto fragments = mft->GetFragments();
  if (fragments->GetCount() < 2) return;
  // The count is read again after every move: a move merges runs.
  for (std::size_t i = 0; i < fragments->GetCount() && !m_Engine.IsAborted(); ++i) {
    const SRun run = fragments->GetRun(i);
    if (i == 0 && run.NextVcn < 16) return;
    if (run.Lcn < 0 || run.NextVcn >= mft->GetClusterCount()) continue;
    std::uint64_t runEnd = static_cast<std::uint64_t>(run.Lcn) + (run.NextVcn - fragments->GetStartVcn(i));
    std::uint64_t movable = m_Engine.GetMovableLength(runEnd, mft->GetClusterCount() - run.NextVcn, false);
    if (movable > 16)
      m_Engine.MoveFile(mft, run.NextVcn, runEnd, static_cast<std::uint32_t>(movable), true, true, callback, user);
  }
}

// ---- Space ----

void CSpaceAlgorithm::OnMoveProgress(bool moved, std::uint64_t clusters, void* user) {
  auto* self = static_cast<CSpaceAlgorithm*>(user);
  if (moved) {
    if (self->m_Phase == 1 || self->m_Phase == 2) {
      self->m_ProgressTotal += clusters;
      self->m_Engine.SetProgressRange(self->m_ProgressTotal);
    }
    self->m_ProgressDone += clusters;
    self->m_Engine.SetProgressPos(self->m_ProgressDone);
  } else {
    self->m_ProgressTotal += clusters;
    self->m_Engine.SetProgressRange(self->m_ProgressTotal);
  }
}

std::int32_t CSpaceAlgorithm::Move(const std::shared_ptr<CFileItem>& file, std::uint64_t target, bool makeRoom) {
  return m_Engine.MoveFile(file, 0, target, VcnCount(*file), makeRoom, false, &OnMoveProgress, this);
}

bool CSpaceAlgorithm::Run() {
  m_SmallestUnfillableGap = 0;
  m_Phase = 0;
  m_ProgressDone = 0;
  m_ProgressTotal = m_Engine.CountBitmapUsedClusters();
  m_Engine.SetProgressPos(0);
  m_Engine.SetProgressRange(m_ProgressTotal);
  m_Phase = 2;
  DefragmentMft(&OnMoveProgress, this);
  PlaceLayoutFiles();
  m_Phase = 3;
  MainPass();
  // The main pass makes a fragmented file whole only where its neighbours let it: one hemmed in
  // by files that are whole already stays in pieces. Such a file goes whole into the first free
  // run that holds it, and a second pass closes the holes it left.
  if (MakeRemainingFilesWhole()) {
    m_SmallestUnfillableGap = 0;
    MainPass();
  }
  return true;
}

bool CSpaceAlgorithm::MakeRemainingFilesWhole() {
  FileItemList files;
  m_Engine.GetFragmentedFiles(files);
  bool moved = false;
  for (const auto& file : files) {
    if (m_Engine.IsAborted()) break;
    const std::int64_t lcn = m_Engine.FindFreeSpace(file->GetClusterCount(), 0, -1, false, true);
    if (lcn < 0) continue;
    moved |= Move(file, static_cast<std::uint64_t>(lcn), false) >= 0;
  }
  return moved;
}

void CSpaceAlgorithm::MainPass() {
  const std::uint64_t clusters = m_Volume.GetClusterCount();
  std::uint64_t pos = 0;
  while (!m_Engine.IsAborted()) {
    ItemBlock next, prev;
    if (m_Engine.FindExtentAtOrAfter(next, pos) < 0) return;
    const bool hasPrev = m_Engine.FindExtentBefore(prev, pos) >= 0;
    const std::uint64_t gapStart = hasPrev ? End(prev) : 0;

    if (next.First > gapStart) {
      std::vector<ItemBlock> pieces;
      ItemBlock gap;
      gap.First = gapStart;
      gap.Count = static_cast<std::uint32_t>(next.First - gapStart);
      m_Engine.ExcludeReservedRanges(pieces, gap);
      bool again = false;
      for (const auto& piece : pieces) {
        if (m_Engine.IsAborted()) break;
        if (FillGap(piece.First, piece.Count, End(piece) == next.First, next.Item) == kMoveRetry) {
          again = true;
          break;
        }
      }
      if (again) {
        pos = next.First;
        continue;
      }
    }

    const auto& owner = next.Item;
    if (!owner || owner->IsUnmovable() || owner->IsMft() || !owner->IsFragmented()) {
      m_ProgressDone += next.Count;
      m_Engine.SetProgressPos(m_ProgressDone);
      pos = next.First + 1;
      continue;
    }

    // A fragmented file whose own clusters and a little free room after it can hold it whole
    // is made whole where it is.
    const std::uint64_t total = owner->GetClusterCount(), here = next.Count;
    if (m_Engine.IsRangeMovable(next.First, total) &&
        m_Engine.CountUsedClusters(next.First + here, total > here ? total - here : 0) < here) {
      auto runs = owner->GetFragments();
      std::int32_t r;
      const SRun first = runs->GetRun(0);
      if (first.Lcn == static_cast<std::int64_t>(next.First)) {
        if (first.Lcn >= 0) m_ProgressDone += first.NextVcn;
        std::uint64_t span = owner->GetVcnSpan(first.NextVcn, total > first.NextVcn ? total - first.NextVcn : 0);
        r = m_Engine.MoveFile(owner, first.NextVcn, next.First + first.NextVcn, static_cast<std::uint32_t>(span), true,
                              false, &OnMoveProgress, this);
      } else {
        r = Move(owner, next.First, true);
      }
      pos = r == kMoveRetry ? next.First : next.First + 1;
      continue;
    }

    // Otherwise the region from the gap on is filled with fragmented files from the volume's end.
    const std::uint64_t g0 = hasPrev ? End(prev) : next.First;
    const std::uint64_t room = g0 < clusters ? m_Engine.GetMovableLength(g0, clusters - g0, true) : 0;
    if (room == 0) {
      pos = next.First + 1;
      continue;
    }
    FileItemList files;
    if (room > m_SmallestUnfillableGap) {
      m_Engine.CollectMovableFiles(files, room, -1, true, true);
      if (files.empty()) m_SmallestUnfillableGap = room;
    }
    std::uint64_t target = g0;
    for (std::size_t i = 0; i < files.size() && !m_Engine.IsAborted();) {
      std::int32_t r = Move(files[i], target, true);
      // A retry makes sense while the file can still be moved; one that became unmovable
      // would answer the same forever.
      if (r == kMoveRetry && Placeable(*files[i])) continue;
      if (r < 0) break;
      target += files[i]->GetClusterCount();
      ++i;
    }
    pos = g0 + room;
  }
}

std::int32_t CSpaceAlgorithm::FillGap(std::uint64_t start, std::uint64_t length, bool allowTail,
                                      const std::shared_ptr<CFileItem>& excluded) {
  FileItemList files;
  if (length > m_SmallestUnfillableGap) {
    m_Engine.CollectMovableFiles(files, length, static_cast<std::int64_t>(start + length), true, false);
    if (files.empty()) m_SmallestUnfillableGap = length;
  }
  std::uint64_t target = start, remaining = length, moved = 0;
  bool excludedMoved = false;
  for (const auto& file : files) {
    if (m_Engine.IsAborted()) break;
    std::int32_t r = Move(file, target, false);
    if (r < 0) {
      m_ProgressTotal += moved;
      m_Engine.SetProgressRange(m_ProgressTotal);
      return r;
    }
    if (excluded && file->IsSameRecord(*excluded)) excludedMoved = true;
    const std::uint64_t clusters = std::min(file->GetClusterCount(), remaining);
    target += clusters;
    remaining -= clusters;
    moved += clusters;
  }
  if (excludedMoved) return kMoveRetry;
  if (!allowTail || remaining == 0) return 0;

  // The rest of the gap: the file that follows is moved up into it.
  ItemBlock after;
  if (m_Engine.FindExtentAtOrAfter(after, target) < 0) return 0;
  const auto& owner = after.Item;
  if (!owner || !Placeable(*owner)) return 0;
  const std::uint64_t clusters = owner->GetClusterCount();
  if (remaining < 1000 && clusters > 10 * remaining) return 0;
  if (!m_Engine.IsRangeMovable(target, clusters)) return 0;
  std::int32_t r = Move(owner, target, true);
  if (r < 0) {
    m_ProgressTotal += moved;
    m_Engine.SetProgressRange(m_ProgressTotal);
  }
  // Only a move that went, or that corrected the model, changes what the gap holds; looking at
  // the gap again after any other refusal would meet the same refusal forever.
  return r >= 0 || r == kMoveRetry ? kMoveRetry : 0;
}

bool CSpaceAlgorithm::ReadLayoutIni(std::vector<std::string>& out) {
  // Every Windows the machine plays (5.1 and later) keeps the boot layout; only the place of the
  // Windows folder decides.
  std::string windows;
  if (win::ExpandEnvironmentStrings("%SystemRoot%", windows) == 0 || windows.find('%') != std::string::npos) return false;
  std::string volume, relative;
  if (!SplitVolumePath(windows, volume, relative)) return false;
  if (!win::NamesEqual(AddTrailingBackslash(volume), AddTrailingBackslash(m_Volume.GetVolumeName()))) return false;
  const std::string path = AddTrailingBackslash(windows) + "Prefetch\\Layout.ini";
  const win::DWORD attributes = win::GetFileAttributes(path);
  constexpr win::DWORD kRefused = win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DEVICE | kFileAttributeDirectory;
  if (attributes == win::INVALID_FILE_ATTRIBUTES || (attributes & kRefused)) return false;
  std::string section;
  const win::DWORD copied = win::GetPrivateProfileSection("OptimalLayoutFile", section, 0x1FFFFF, path);
  if (copied == 0) return false;
  bool appended = false;
  for (std::size_t at = 0; at < section.size();) {
    std::size_t zero = section.find('\0', at);
    if (zero == std::string::npos) zero = section.size();
    if (zero == at) break;  // the list's closing zero
    std::string_view entry(section.data() + at, zero - at);
    if (!(entry.size() >= 6 && win::NamesEqual(entry.substr(0, 6), "Versio"))) {
      out.emplace_back(entry);
      appended = true;
    }
    at = zero + 1;
  }
  // The section's last line is not a file of the boot layout.
  if (appended) out.pop_back();
  return true;
}

void CSpaceAlgorithm::PlaceLayoutFiles() {
  constexpr std::size_t kMaxPlaced = 1500;
  m_Phase = 1;
  std::vector<std::string> entries;
  if (!ReadLayoutIni(entries)) return;
  std::uint64_t outOfOrder = 0, fragmented = 0;
  std::int64_t previous = 0;
  bool reorder = false;
  for (const auto& entry : entries) {
    if (m_Engine.IsAborted() || m_PlacedFiles.size() >= kMaxPlaced) break;
    std::string volume, relative;
    if (!SplitVolumePath(entry, volume, relative)) continue;
    std::shared_ptr<CFileItem> file;
    if (!m_Engine.FindFileByPath(file, relative) || file->IsUnmovable() || file->IsMft()) continue;
    if (win::NamesEqual(file->GetName(), "WIN32K.SYS")) break;
    if (file->IsFragmented()) {
      if (++fragmented > 10) reorder = true;
    } else {
      const std::int64_t lcn = file->GetFragments()->GetRun(0).Lcn;
      if (lcn < previous && ++outOfOrder > 30) reorder = true;
      previous = lcn;
    }
    m_PlacedFiles.push_back(file);
  }
  if (reorder) PlaceInOrder(m_PlacedFiles);
}

void CSpaceAlgorithm::PlaceInOrder(const FileItemList& files) {
  const std::uint64_t clusters = m_Volume.GetClusterCount();
  std::uint64_t cursor = 0;
  std::int64_t lastCleared = -1;
  std::size_t i = 0;
  while (!m_Engine.IsAborted() && i < files.size()) {
    ItemBlock before, after;
    const bool hasBefore = m_Engine.FindExtentBefore(before, cursor) >= 0;
    const bool hasAfter = m_Engine.FindExtentAtOrAfter(after, cursor) >= 0;
    const std::int64_t gs = hasBefore ? static_cast<std::int64_t>(End(before)) : 0;
    const std::int64_t ge = hasAfter ? static_cast<std::int64_t>(after.First) - 1 : static_cast<std::int64_t>(clusters) - 1;
    if (gs < ge) {
      std::vector<ItemBlock> pieces;
      ItemBlock gap;
      gap.First = static_cast<std::uint64_t>(gs);
      gap.Count = static_cast<std::uint32_t>(ge - gs + 1);
      m_Engine.ExcludeReservedRanges(pieces, gap);
      for (const auto& piece : pieces) {
        std::uint64_t room = piece.Count, target = piece.First;
        while (room >= 1 && i < files.size() && !m_Engine.IsAborted()) {
          const auto& file = files[i];
          if (file->IsUnmovable() || file->IsMft()) {
            ++i;
            continue;
          }
          const std::uint64_t need = file->GetClusterCount();
          if (room < need) break;  // the next piece may hold it
          if (m_Engine.MoveFile(file, 0, target, VcnCount(*file), false, false, &OnMoveProgress, this) >= 0)
            file->SetSkipped(true);
          room -= need;
          target += need;
          ++i;
        }
        if (i >= files.size() || m_Engine.IsAborted()) break;
      }
    }
    if (i >= files.size()) return;
    // Nothing follows the cursor and the next file did not fit the last gap: nowhere to go on.
    if (!hasAfter) return;
    const auto& owner = after.Item;
    if (owner && owner->IsSameRecord(*files[i]) && !owner->IsFragmented() &&
        gs == static_cast<std::int64_t>(after.First)) {
      files[i]->SetSkipped(true);
      ++i;
      cursor = End(after);
      continue;
    }
    if (!owner || owner->IsUnmovable() || owner->IsMft() ||
        static_cast<std::int64_t>(after.First) == lastCleared) {
      cursor = End(after);
      continue;
    }
    // The extent in the way is moved out and its place offered again; a place that clearing
    // left as it was is passed over the next time.
    if (m_Engine.ClearRange(after.First, after.Count, true, true) < 0) {
      cursor = End(after);
    } else {
      lastCleared = static_cast<std::int64_t>(after.First);
      cursor = after.First;
    }
  }
}

// ---- Stealth ----

bool CStealthAlgorithm::Run() {
  if (m_Volume.GetFileSystemType() == 2) DefragmentMft(nullptr, nullptr);
  FileItemList files;
  m_Engine.GetFragmentedFiles(files);
  for (const auto& file : files) {
    if (m_Engine.IsAborted()) break;
    std::int64_t lcn = m_Engine.FindFreeSpace(file->GetClusterCount(), 0, -1, false, true);
    if (lcn < 0) continue;
    m_Engine.MoveFile(file, 0, static_cast<std::uint64_t>(lcn), VcnCount(*file), false, false, nullptr, nullptr);
  }
  return true;
}

// ---- Fragment ----

bool CFragmentAlgorithm::Run() {
  std::minstd_rand random(static_cast<std::uint32_t>(std::random_device{}()));
  auto draw = [&] { return static_cast<int>(random() % 32768); };
  const std::uint64_t clusters = m_Volume.GetClusterCount();
  ItemBlock e;
  bool have = m_Engine.FindExtentAtOrAfter(e, 0) >= 0;
  while (have && !m_Engine.IsAborted()) {
    const int r = draw();
    random.seed(static_cast<std::uint32_t>(r % 2 ? draw() + e.First : draw() - e.First));
    if (e.Item && !e.Item->IsUnmovable() && !e.Item->IsMft()) {
      const auto target = static_cast<std::uint64_t>(draw() / 32767.0 * static_cast<double>(clusters));
      const auto count = static_cast<std::uint64_t>(draw() / 32767.0 * e.Count);
      if (count > 0 && m_Engine.IsRangeMovable(target, count) && m_Engine.ClearRange(target, count, true, true) >= 0) {
        const std::int64_t vcn = e.Item->LcnToVcn(e.First);
        if (vcn >= 0)
          m_Engine.MoveFile(e.Item, static_cast<std::uint64_t>(vcn), target, static_cast<std::uint32_t>(count), true, false,
                            nullptr, nullptr);
      }
    }
    have = m_Engine.FindExtentAtOrAfter(e, e.First + static_cast<std::uint64_t>(draw() / 32767.0 * 50)) >= 0;
  }
  return true;
}

}  // namespace zvdefrag
