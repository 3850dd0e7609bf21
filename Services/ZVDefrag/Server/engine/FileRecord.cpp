// Record rules: full paths, matching, fragment counts and run coalescing.
#include "Services/ZVDefrag/Server/engine/FileRecord.h"

#include "Platform/core/Strings.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"

namespace zvdefrag {

namespace {
std::string Join(const std::string& path, const std::string& name) {
  return path.empty() ? name : AddTrailingBackslash(path) + name;
}
}  // namespace

std::string SAltName::FullPath() const { return Join(Path, Name); }
std::string SFileRecord::FullPath() const { return Join(Path, Name); }

void SFileRecord::AddName(const std::string& name, const std::string& path) {
  if (!ExtraNames) ExtraNames = std::make_unique<std::vector<SAltName>>();
  ExtraNames->push_back({name, path, PathHash(Join(path, name))});
}

bool SFileRecord::MatchesPath(std::string_view path) const {
  if (win::NamesEqual(FullPath(), path)) return true;
  if (ExtraNames)
    for (const auto& a : *ExtraNames)
      if (win::NamesEqual(a.FullPath(), path)) return true;
  return false;
}

bool SFileRecord::MatchesHash(std::uint32_t hash) const {
  if (Hash == hash) return true;
  if (ExtraNames)
    for (const auto& a : *ExtraNames)
      if (a.Hash == hash) return true;
  return false;
}

std::uint64_t SFileRecord::FragmentCount() const {
  std::uint64_t count = 0;
  bool havePrev = false;
  std::int64_t nextLcn = 0;
  for (std::size_t i = 0; i < Runs.size(); ++i) {
    if (Runs[i].Lcn < 0) continue;
    std::uint64_t length = Runs[i].NextVcn - RunStartVcn(i);
    if (!havePrev || Runs[i].Lcn != nextLcn) ++count;
    havePrev = true;
    nextLcn = Runs[i].Lcn + static_cast<std::int64_t>(length);
  }
  return count;
}

std::int64_t SFileRecord::FirstCluster() const {
  for (const auto& r : Runs)
    if (r.Lcn >= 0) return r.Lcn;
  return -1;
}

void SFileRecord::CoalesceRuns() {
  std::vector<SRun> out;
  std::uint64_t prevStart = 0, start = 0;
  for (const auto& r : Runs) {
    if (!out.empty()) {
      SRun& last = out.back();
      std::uint64_t lastLength = last.NextVcn - prevStart;
      bool bothSparse = last.Lcn < 0 && r.Lcn < 0;
      bool continues = last.Lcn >= 0 && r.Lcn >= 0 && last.Lcn + static_cast<std::int64_t>(lastLength) == r.Lcn;
      if (bothSparse || continues) {
        last.NextVcn = r.NextVcn;
        start = r.NextVcn;
        continue;
      }
    }
    prevStart = start;
    out.push_back(r);
    start = r.NextVcn;
  }
  Runs = std::move(out);
}

}  // namespace zvdefrag
