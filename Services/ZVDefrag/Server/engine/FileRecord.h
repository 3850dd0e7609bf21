#pragma once
// The engine's model of a file: its record, the light item views handed to the algorithms, and
// the rules on run lists.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvdefrag {

struct SRun {
  std::uint64_t NextVcn = 0;  // the run covers VCNs from the previous run's NextVcn up to this one
  std::int64_t Lcn = -1;      // -1: a run without clusters (sparse)
};

struct SAltName {
  std::string Name;
  std::string Path;
  std::uint32_t Hash = 0;
  std::string FullPath() const;
};

constexpr std::uint32_t kFileAttributeDirectory = 0x10;

struct SFileRecord {
  std::uint64_t Size = 0;
  std::string Path;  // volume-relative folder, may be empty
  std::string Name;
  std::uint32_t Hash = 0;
  std::unique_ptr<std::vector<SAltName>> ExtraNames;
  std::uint8_t MoveFailures = 0;
  bool Unmovable = false;
  bool IsMft = false;
  bool Fragmented = false;
  bool Skip = false;
  bool Borrowed = false;
  bool Indexed = false;  // in the engine's index of fragmented records
  std::uint64_t ClusterCount = 0;
  std::uint32_t Attributes = 0;
  std::vector<SRun> Runs;

  std::string FullPath() const;
  void AddName(const std::string& name, const std::string& path);  // an alternate name (a hard link)
  bool MatchesPath(std::string_view path) const;  // own or alternate full path, case-insensitive
  bool MatchesHash(std::uint32_t hash) const;
  std::uint64_t FragmentCount() const;
  std::int64_t FirstCluster() const;  // -1 without clusters
  void CoalesceRuns();
  std::uint64_t RunStartVcn(std::size_t i) const { return i == 0 ? 0 : Runs[i - 1].NextVcn; }
};

class CFileItemFragments {
 public:
  explicit CFileItemFragments(const SFileRecord* record) : record_(record) {}
  std::size_t GetCount() const { return record_->Runs.size(); }
  const SRun& GetRun(std::size_t i) const { return record_->Runs[i]; }
  std::uint64_t GetStartVcn(std::size_t i) const { return record_->RunStartVcn(i); }
  bool CopyRun(std::size_t i, SRun& out) const;
  // {LCN of run i, its allocated clusters}; {-1, -1} past the end.
  std::pair<std::int64_t, std::int64_t> GetFragment(std::size_t i) const;

 private:
  const SFileRecord* record_;
};

// A view on a record; the engine owns the record.
class CFileItem {
 public:
  explicit CFileItem(SFileRecord* record) : record_(record) {}
  std::string GetName() const { return record_->Name; }
  std::string GetPath() const { return record_->Path; }
  std::string GetFullPath() const { return record_->FullPath(); }
  bool IsUnmovable() const { return record_->Unmovable; }
  bool IsMft() const { return record_->IsMft; }
  bool IsFragmented() const { return record_->FragmentCount() > 1; }
  bool IsSkipped() const { return record_->Skip; }
  void SetSkipped(bool skip) { record_->Skip = skip; }
  bool IsSameRecord(const CFileItem& other) const { return record_ == other.record_; }
  // The allocation queries. Cluster ranges are [lcn, lcn + count).
  bool IsVcnInLcnRange(std::uint64_t vcn, std::uint64_t lcn, std::uint64_t count) const;
  void GetRunsInLcnRange(std::vector<std::size_t>& out, std::uint64_t lcn, std::uint64_t count) const;
  std::uint64_t GetClusterCount() const { return record_->ClusterCount; }
  std::uint64_t GetVcnCount() const { return record_->Runs.empty() ? 0 : record_->Runs.back().NextVcn; }
  std::uint64_t GetSize() const { return record_->Size; }
  // VCNs from `vcn` (a run start) that cover `count` allocated clusters, or up to the file's end.
  std::uint64_t GetVcnSpan(std::uint64_t vcn, std::uint64_t count) const;
  std::uint64_t CountAllocatedInVcnRange(std::uint64_t vcn, std::uint64_t count) const;
  std::int64_t LcnToVcn(std::uint64_t lcn) const;  // -1 when no run holds it
  std::shared_ptr<CFileItemFragments> GetFragments() const { return std::make_shared<CFileItemFragments>(record_); }
  SFileRecord* Record() const { return record_; }

 private:
  SFileRecord* record_;
};

}  // namespace zvdefrag
