// Path conversions and snapshot comparison (the machine's process list is in ProcessList.cpp).
#include "Services/ProgramStatisticsSvc/ProcessSnapshot.h"

#include <cctype>
#include <unordered_set>

#include "Platform/core/Strings.h"


namespace zvprogst {

namespace {

using win::StartsWithNoCase;

constexpr std::string_view kRedirector = "\\device\\lanmanredirector\\";

// "\device\lanmanredirector\;X:<logon id>\server\share" -> "\device\lanmanredirector\server\share".
// The logon id is a hexadecimal number on Windows; reading it as decimal would skip every drive
// whose id has a letter in it.
std::optional<std::string> RedirectorTarget(std::string_view target) {
  std::string_view rest = target.substr(kRedirector.size());
  if (rest.size() < 4 || rest[0] != ';' || !std::isalpha(static_cast<unsigned char>(rest[1])) || rest[2] != ':')
    return std::nullopt;
  std::size_t i = 3;
  while (i < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i]))) ++i;
  if (i == 3 || i + 1 >= rest.size() || rest[i] != '\\') return std::nullopt;
  return std::string(kRedirector) + std::string(rest.substr(i + 1));
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool DevicePathToDosPath(std::string_view devicePath, std::string& dosPath, const DosDeviceQuery& query) {
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    const char drive[3] = {letter, ':', 0};
    std::optional<std::string> target = query(drive);
    if (!target || target->empty()) continue;
    if (StartsWithNoCase(*target, kRedirector)) {
      target = RedirectorTarget(*target);
      if (!target) continue;
    }
    if (!StartsWithNoCase(devicePath, *target)) continue;
    std::string_view rest = devicePath.substr(target->size());
    // The device name must end at a separator: \device\harddiskvolume1 is not the start of
    // \device\harddiskvolume12.
    if (!rest.empty() && rest[0] != '\\') continue;
    dosPath = std::string(drive) + std::string(rest.substr(0, 259 - 2));
    return true;
  }
  return false;
}

bool DosPathToDevicePath(std::string_view dosPath, std::string& devicePath, const DosDeviceQuery& query) {
  if (dosPath.size() < 3) return false;
  std::optional<std::string> device = query(dosPath.substr(0, 2));
  if (!device || device->empty()) return false;
  devicePath = *device + std::string(dosPath.substr(2));
  return true;
}

void DiffProcessLists(const ProcessList& oldList, const ProcessList& newList, ProcessList& started, ProcessList& ended) {
  started.clear();
  ended.clear();
  std::unordered_set<win::DWORD> oldIds, newIds;
  for (const auto& e : oldList) oldIds.insert(e.processId);
  for (const auto& e : newList) newIds.insert(e.processId);
  for (const auto& e : newList)
    if (!oldIds.count(e.processId)) started.push_back(e);
  for (const auto& e : oldList)
    if (!newIds.count(e.processId)) ended.push_back(e);
}

bool ContainsProcess(const ProcessList& list, win::DWORD processId, std::string_view path) {
  for (const auto& e : list)
    if (e.processId == processId && e.imagePath == path) return true;
  return false;
}

}  // namespace zvprogst
