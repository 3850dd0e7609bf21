#pragma once
// Shared internals of the NetAPI area; not part of its interface.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/HandedBuffers.h"
#include "Platform/core/WinError.h"
#include "Platform/core/WinTypes.h"
#include "Platform/netapi/NetApi.h"

namespace win::netapi_detail {

// --- Buffers the calls hand out (NetApi.cpp) ---------------------------------------------------

// The area's buffers, which NetApiBufferFree gives back.
HandedBuffers& Buffers();

// The records as one allocated buffer; null for none.
template <typename T>
LPBYTE Hand(std::vector<T> items) {
  return reinterpret_cast<LPBYTE>(Buffers().Hand(std::move(items)));
}

// Sizes as a 32-bit program's records would take them: a pointer or a DWORD, and a text in
// UTF-16 with its terminator.
constexpr std::uint64_t kField = 4;
std::uint64_t WireText(const std::string& s);

// One page of `all` from `*resume` on: records while they fit the preferred length (each record's
// size from `size`), at least one; ERROR_MORE_DATA with the resume position when some remain.
template <typename T, typename Size>
NET_API_STATUS PageBy(std::vector<T> all, Size size, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread,
                      DWORD* totalentries, DWORD* resume, std::size_t maxCount = SIZE_MAX) {
  std::size_t start = resume ? std::min<std::size_t>(*resume, all.size()) : 0;
  std::vector<T> page;
  std::uint64_t used = 0;
  std::size_t i = start;
  for (; i < all.size() && page.size() < maxCount; ++i) {
    std::uint64_t bytes = size(all[i]);
    if (!page.empty() && prefmaxlen != MAX_PREFERRED_LENGTH && used + bytes > prefmaxlen) break;
    used += bytes;
    page.push_back(std::move(all[i]));
  }
  bool more = i < all.size();
  if (totalentries) *totalentries = static_cast<DWORD>(all.size() - start);
  *entriesread = static_cast<DWORD>(page.size());
  if (resume) *resume = more ? static_cast<DWORD>(i) : 0;
  *bufptr = Hand(std::move(page));
  return more ? ERROR_MORE_DATA : NERR_Success;
}


// A host user as a local account (root excluded: it is LocalSystem, not a user account).
struct HostUser {
  unsigned uid = 0;
  std::string name;
  std::string fullName;  // the first field of the host's comment (GECOS)
};

// Host code (HostUsers.cpp): the host's user database and its last-logon record, read only.
std::vector<HostUser> HostUsers();
// Seconds since 1970 of the user's last logon as the host recorded it; 0 when unknown.
DWORD HostLastLogon(unsigned uid);
// How many sessions the host's login record (utmp) holds, as `who` counts them.
DWORD HostLoggedOnUsers();
// Tests point the last-logon record at a file of their own (nullopt: the host's).
void SetLastLogPathForTest(std::optional<std::string> path);

}  // namespace win::netapi_detail
