#pragma once
// Opera's disk cache folder: its files and their clean-up.
//
// Clear deletes only the files the last Load listed, and only while each still lies in the
// folder Load walked with no link on its way; it refuses a drive's root, a special folder of the
// shell or a folder holding one (a "Cache Directory4" pointed at C:\ or at the user's documents
// must never empty them). Links in the cache are neither listed nor walked, so nothing outside
// the cache is ever reached through one.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ZVOpera {

class TZVOpera_Prefs;

struct TZVOpera_CacheItem {
  std::string Path;      // the folder, ending with a path delimiter
  std::string FileName;
  std::int64_t Size = 0;
};

class TZVOpera_CacheList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const TZVOpera_CacheItem& Get(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  void Put(int index, TZVOpera_CacheItem item) { items_.at(static_cast<std::size_t>(index)) = std::move(item); }
  void Add(TZVOpera_CacheItem item) { items_.push_back(std::move(item)); }
  void Clear() { items_.clear(); }

 private:
  std::vector<TZVOpera_CacheItem> items_;
};

using TZVOpera_Cache_OnStartCleanup = std::function<void(std::int64_t AFileCount)>;
using TZVOpera_Cache_OnCleanup = std::function<void(const std::string& AFileName)>;
using TZVOpera_Cache_OnFinishCleanup = std::function<void()>;

class TZVOpera_Cache {
 public:
  explicit TZVOpera_Cache(TZVOpera_Prefs* prefs) : Prefs(prefs) {}

  void GetDirectory(std::string& dir) const;
  // Writes "Cache Directory4" only when `dir` exists; False when it does not or the write fails.
  bool SetDirectory(const std::string& dir);
  // Lists the files of the cache folder (when it exists), replacing what was listed.
  void Load();
  // Adds the files below `dir` (ending with a path delimiter).
  void EnumCacheFiles(const std::string& dir);
  std::int64_t GetFileCount() const { return Items.Count(); }
  std::int64_t GetSize() const;
  // Deletes the listed files, with the events around it. Files that could not be deleted stay in
  // Items. False, with nothing deleted and no events, when the folder Load walked is refused
  // (ERROR_ACCESS_DENIED); also False when a file could not be deleted.
  bool Clear();

  TZVOpera_CacheList Items;
  TZVOpera_Prefs* const Prefs;  // not owned
  TZVOpera_Cache_OnStartCleanup OnStartCleanup;
  TZVOpera_Cache_OnCleanup OnCleanup;
  TZVOpera_Cache_OnFinishCleanup OnFinishCleanup;

 private:
  std::string loadedRoot_;  // the folder the last Load walked
};

}  // namespace ZVOpera
