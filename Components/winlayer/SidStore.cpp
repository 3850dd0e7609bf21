#include "Components/winlayer/SidStore.h"

#include "Platform/core/Strings.h"

namespace winlayer {

namespace {

// "", ".", "\\NAME" and "NAME" of the same computer are one key; the local machine is "".
std::string MachineKey(std::string_view machine) {
  while (!machine.empty() && machine.front() == '\\') machine.remove_prefix(1);
  if (machine == ".") machine = {};
  return win::UpcaseName(machine);
}

std::string NameKey(std::string_view name, std::string_view domain) {
  return win::UpcaseName(std::string(domain) + "\\" + std::string(name));
}

}  // namespace

void TSidStore::Add(std::string_view machine, const win::Sid& sid, std::string_view name, std::string_view domain) {
  Holder h{sid, std::string(name), std::string(domain)};
  std::string m = MachineKey(machine);
  std::lock_guard guard(lock_);
  bySid_[{m, sid.ToBytes()}] = h;
  byName_[{m, NameKey(name, domain)}] = h;
}

std::optional<win::Sid> TSidStore::FindSid(std::string_view machine, std::string_view name,
                                           std::string_view domain) const {
  std::lock_guard guard(lock_);
  auto it = byName_.find({MachineKey(machine), NameKey(name, domain)});
  if (it == byName_.end()) return std::nullopt;
  return it->second.sid;
}

bool TSidStore::FindAccount(std::string_view machine, const win::Sid& sid, std::string& name,
                            std::string& domain) const {
  std::lock_guard guard(lock_);
  auto it = bySid_.find({MachineKey(machine), sid.ToBytes()});
  if (it == bySid_.end()) return false;
  name = it->second.name;
  domain = it->second.domain;
  return true;
}

std::size_t TSidStore::Count() const {
  std::lock_guard guard(lock_);
  return bySid_.size();
}

void TSidStore::Clear() {
  std::lock_guard guard(lock_);
  bySid_.clear();
  byName_.clear();
}

TSidStore& SidStorage() {
  static TSidStore store;
  return store;
}

}  // namespace winlayer
