// The flat exports of the statistics client: managers and enumerators behind 32-bit handles.
#include "Outside/ZVPSAPI/ZVPSAPI.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Outside/ZVPSAPI/ClientObjects.h"
#include "Outside/ZVPSAPI/StatisticsStore.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace zvpsapi {

namespace {

struct Enumerator {
  std::vector<std::string> items;
  std::size_t next = 0;  // items[next - 1] is the current one; 0 before the first MoveNext
};

// One table per process for both kinds, so a manager's handle is never taken for an
// enumerator's.
struct HandleTable {
  std::mutex lock;
  std::uint32_t last = 0;
  std::map<std::uint32_t, std::shared_ptr<CStatisticsManager>> managers;
  std::map<std::uint32_t, std::shared_ptr<Enumerator>> enumerators;

  std::uint32_t NextHandle() {
    do {
      last += 4;
    } while (last == 0 || managers.count(last) || enumerators.count(last));
    return last;
  }
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

}  // namespace

std::shared_ptr<CStatisticsManager> FindManager(std::uint32_t handle) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.managers.find(handle);
  return it == table.managers.end() ? nullptr : it->second;
}

std::uint32_t RegisterManager(std::shared_ptr<CStatisticsManager> manager) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  const std::uint32_t handle = table.NextHandle();
  table.managers[handle] = std::move(manager);
  return handle;
}

void CloseManager(std::uint32_t handle) {
  std::shared_ptr<CStatisticsManager> last;  // let go outside the table's lock
  auto& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.managers.find(handle);
  if (it == table.managers.end()) return;
  last = std::move(it->second);
  table.managers.erase(it);
}

std::optional<std::string> ProductIdFromWide(const char16_t* text) {
  // A product identifier is an Uninstall key's name and two letters: far below this bound, which
  // only keeps an unterminated text from being read on without end.
  constexpr std::size_t kMaxChars = 32767;
  if (!text) return std::nullopt;
  std::size_t n = 0;
  while (n < kMaxChars && text[n]) ++n;
  if (n == kMaxChars || n == 0) return std::nullopt;
  return win::Utf16ToUtf8(std::u16string_view(text, n));
}

}  // namespace zvpsapi

using namespace zvpsapi;

extern "C" {

std::uint32_t ZVPSCreateProgramStatisticsManager(std::uint32_t version, std::uint32_t* handle) {
  if (!handle) return win::ERROR_INVALID_PARAMETER;
  *handle = 0;
  if (version != ZVPS_VERSION) return win::ERROR_INVALID_PARAMETER;
  std::shared_ptr<CStatisticsManager> manager;
  if (win::DWORD r = CStatisticsManager::Create(manager)) return r;
  *handle = RegisterManager(std::move(manager));
  return 0;
}

void ZVPSCloseProgramStatisticsManager(std::uint32_t handle) { CloseManager(handle); }

std::uint32_t ZVPSGetProgramStatistics(std::uint32_t handle, std::uint32_t kind, const char16_t* productId,
                                       std::uint64_t, std::uint64_t, ZVPS_PROGRAM_STATISTICS* statistics) {
  auto manager = FindManager(handle);
  if (!manager) return win::ERROR_INVALID_HANDLE;
  if (!statistics || statistics->cbSize < sizeof(ZVPS_PROGRAM_STATISTICS)) return win::ERROR_INVALID_PARAMETER;
  if (kind != ZVPS_KIND_START_STATISTICS) return win::ERROR_NOT_SUPPORTED;
  auto id = ProductIdFromWide(productId);
  if (!id) return win::ERROR_INVALID_PARAMETER;
  auto answer = manager->StartStatistics(*id);
  if (!answer) return win::ERROR_INVALID_DATA;
  statistics->StartCount = answer->startCount;
  statistics->LastUsed = answer->lastStart;
  statistics->Reserved = answer->daysStarted;
  return 0;
}

std::uint32_t ZVPSGetProgramGUIStatistics(std::uint32_t, const char16_t*, void*) {
  return win::ERROR_CALL_NOT_IMPLEMENTED;
}

std::uint32_t ZVPSGetUnusedPrograms(std::uint32_t dayLimit, std::uint32_t, std::uint32_t* enumerator) {
  if (!enumerator) return win::ERROR_INVALID_PARAMETER;
  *enumerator = 0;
  if (dayLimit == 0 || dayLimit > 0x7FFFFFFF) return win::ERROR_INVALID_PARAMETER;
  std::shared_ptr<CStatisticsManager> manager;
  if (win::DWORD r = CStatisticsManager::Create(manager, false)) return r;
  auto list = manager->UnusedPrograms(static_cast<std::int32_t>(dayLimit));
  if (!list) return win::ERROR_INVALID_DATA;
  auto entry = std::make_shared<Enumerator>();
  entry->items = std::move(*list);
  auto& table = Table();
  std::lock_guard guard(table.lock);
  *enumerator = table.NextHandle();
  table.enumerators[*enumerator] = std::move(entry);
  return 0;
}

void ZVPSProgramEnumeratorReset(std::uint32_t enumerator) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.enumerators.find(enumerator);
  if (it != table.enumerators.end()) it->second->next = 0;
}

std::uint32_t ZVPSProgramEnumeratorMoveNext(std::uint32_t enumerator) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.enumerators.find(enumerator);
  if (it == table.enumerators.end()) return win::ERROR_INVALID_HANDLE;
  Enumerator& e = *it->second;
  if (e.next >= e.items.size()) {
    e.next = e.items.size() + 1;  // past the end: no current entry
    return win::ERROR_NO_MORE_ITEMS;
  }
  ++e.next;
  return 0;
}

void ZVPSProgramEnumeratorClose(std::uint32_t enumerator) {
  std::shared_ptr<Enumerator> last;
  auto& table = Table();
  std::lock_guard guard(table.lock);
  auto it = table.enumerators.find(enumerator);
  if (it == table.enumerators.end()) return;
  last = std::move(it->second);
  table.enumerators.erase(it);
}

std::uint32_t ZVPSProgramEnumeratorGetCurrent(std::uint32_t enumerator, char16_t* buffer, std::uint32_t* size) {
  if (!buffer || !size) return win::ERROR_INVALID_PARAMETER;
  std::u16string text;
  {
    auto& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.enumerators.find(enumerator);
    if (it == table.enumerators.end()) return win::ERROR_INVALID_HANDLE;
    const Enumerator& e = *it->second;
    if (e.next == 0 || e.next > e.items.size()) return win::ERROR_NO_MORE_ITEMS;
    text = win::Utf8ToUtf16(e.items[e.next - 1]);
  }
  if (text.size() + 1 > *size) {
    *size = static_cast<std::uint32_t>(text.size() + 1);
    return win::ERROR_MORE_DATA;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  *size = static_cast<std::uint32_t>(text.size());
  return 0;
}

std::uint32_t ZVPSGetPrefetchDate(win::FILETIME* date) {
  if (!date) return win::ERROR_INVALID_PARAMETER;
  auto oldest = OldestPrefetchFile();
  if (!oldest) return win::ERROR_FILE_NOT_FOUND;
  *date = *oldest;
  return 0;
}

}  // extern "C"
