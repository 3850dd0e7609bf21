// The Windows Prefetch folder.
#include "Components/ZVApps/ZVPrefetch.h"

#include "Components/ZVApps/ZVOwnedList.h"

#include "Outside/Corekit/Zvfileutils.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/files/Files.h"

namespace zvapps {

bool SplitPrefetchFile(const std::string& path, std::string& name, std::string& hash) {
  name.clear();
  hash.clear();
  const auto dash = path.rfind('-');
  if (dash == std::string::npos) return false;
  name = path.substr(0, dash);
  hash = path.substr(dash + 1, 8);
  return !name.empty() && !hash.empty();
}

bool TZVPrefetch::Clear() {
  entries_.clear();
  return true;
}

TZVPrefetchEntry* TZVPrefetch::GetEntry(int index) const { return EntryAt(entries_, index); }

int TZVPrefetch::ReadPrefetch() {
  if (Zvregistry::CurrentOS() <= 5) return -1;
  std::vector<std::string> files;
  Zvfileutils::AddFilesToList(Zvregistry::GetFolderLocStr(0x24) + "\\Prefetch", "*.pf", files, true);
  int made = 0;
  for (const auto& file : files) {
    // The file's own name is split: a "-" in a folder above it is no part of it.
    const auto slash = file.find_last_of('\\');
    const std::string own = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string name, hash;
    if (!SplitPrefetchFile(own, name, hash)) continue;
    auto entry = std::make_unique<TZVPrefetchEntry>();
    entry->FileName = file;
    entry->ProgramName = name;
    entry->Hash = hash;
    win::WIN32_FILE_ATTRIBUTE_DATA data;
    if (win::GetFileAttributesEx(file, win::GetFileExInfoStandard, &data))
      entry->Date = Zvfileutils::FileTimeToDateTime(data.ftLastWriteTime);
    entries_.push_back(std::move(entry));
    ++made;
  }
  return made;
}

bool TZVPrefetch::Refresh() {
  Clear();
  try {
    return ReadPrefetch() > 0;
  } catch (...) {
    return false;
  }
}

}  // namespace zvapps
