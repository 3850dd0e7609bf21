// The file-item queries: where a record's virtual clusters lie, read from its run list.
#include <algorithm>

#include "Services/ZVDefrag/Server/engine/FileRecord.h"

namespace zvdefrag {

namespace {
// Overlap of [a, a + n) with [b, b + m), as {first, count}; count 0 when they are apart.
std::pair<std::uint64_t, std::uint64_t> Overlap(std::uint64_t a, std::uint64_t n, std::uint64_t b, std::uint64_t m) {
  std::uint64_t first = std::max(a, b), end = std::min(a + n, b + m);
  return end > first ? std::pair{first, end - first} : std::pair{first, std::uint64_t{0}};
}

std::uint64_t AllocatedIn(const SFileRecord& record, std::uint64_t vcn, std::uint64_t count) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < record.Runs.size(); ++i) {
    if (record.Runs[i].Lcn < 0) continue;
    std::uint64_t start = record.RunStartVcn(i);
    total += Overlap(start, record.Runs[i].NextVcn - start, vcn, count).second;
  }
  return total;
}
}  // namespace

bool CFileItemFragments::CopyRun(std::size_t i, SRun& out) const {
  if (i >= record_->Runs.size()) return false;
  out = record_->Runs[i];
  return true;
}

std::pair<std::int64_t, std::int64_t> CFileItemFragments::GetFragment(std::size_t i) const {
  if (i >= record_->Runs.size()) return {-1, -1};
  std::uint64_t start = record_->RunStartVcn(i);
  return {record_->Runs[i].Lcn, static_cast<std::int64_t>(AllocatedIn(*record_, start, record_->Runs[i].NextVcn - start))};
}

bool CFileItem::IsVcnInLcnRange(std::uint64_t vcn, std::uint64_t lcn, std::uint64_t count) const {
  const auto& runs = record_->Runs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::uint64_t start = record_->RunStartVcn(i);
    if (vcn < start || vcn >= runs[i].NextVcn) continue;
    if (runs[i].Lcn < 0) return false;
    std::uint64_t cluster = static_cast<std::uint64_t>(runs[i].Lcn) + (vcn - start);
    return cluster >= lcn && cluster - lcn < count;
  }
  return false;
}

void CFileItem::GetRunsInLcnRange(std::vector<std::size_t>& out, std::uint64_t lcn, std::uint64_t count) const {
  const auto& runs = record_->Runs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].Lcn < 0) continue;
    std::uint64_t length = runs[i].NextVcn - record_->RunStartVcn(i);
    if (Overlap(static_cast<std::uint64_t>(runs[i].Lcn), length, lcn, count).second > 0) out.push_back(i);
  }
}

std::uint64_t CFileItem::GetVcnSpan(std::uint64_t vcn, std::uint64_t count) const {
  const auto& runs = record_->Runs;
  std::uint64_t span = 0, allocated = 0;
  for (std::size_t i = 0; i < runs.size() && allocated < count; ++i) {
    std::uint64_t start = record_->RunStartVcn(i);
    if (runs[i].NextVcn <= vcn) continue;
    std::uint64_t from = std::max(start, vcn), length = runs[i].NextVcn - from;
    if (runs[i].Lcn < 0) {
      span += length;
      continue;
    }
    std::uint64_t take = std::min(length, count - allocated);
    span += take;
    allocated += take;
  }
  return span;
}

std::uint64_t CFileItem::CountAllocatedInVcnRange(std::uint64_t vcn, std::uint64_t count) const {
  return AllocatedIn(*record_, vcn, count);
}

std::int64_t CFileItem::LcnToVcn(std::uint64_t lcn) const {
  const auto& runs = record_->Runs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].Lcn < 0) continue;
    std::uint64_t start = record_->RunStartVcn(i), first = static_cast<std::uint64_t>(runs[i].Lcn);
    if (lcn >= first && lcn - first < runs[i].NextVcn - start) return static_cast<std::int64_t>(start + (lcn - first));
  }
  return -1;
}

}  // namespace zvdefrag
