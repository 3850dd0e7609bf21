#pragma once
// The process-wide cache of account lookups. Entries are keyed by the machine that answered,
// so an account of one computer is never taken for another's, and the cache may be used from
// several threads.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Platform/security/Sid.h"

namespace winlayer {

class TSidStore {
 public:
  void Add(std::string_view machine, const win::Sid& sid, std::string_view name, std::string_view domain);
  std::optional<win::Sid> FindSid(std::string_view machine, std::string_view name, std::string_view domain) const;
  bool FindAccount(std::string_view machine, const win::Sid& sid, std::string& name, std::string& domain) const;
  std::size_t Count() const;
  void Clear();

 private:
  struct Holder {
    win::Sid sid;
    std::string name;
    std::string domain;
  };
  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::vector<win::BYTE>>, Holder> bySid_;
  std::map<std::pair<std::string, std::string>, Holder> byName_;
};

// The one instance of the process.
TSidStore& SidStorage();

}  // namespace winlayer
