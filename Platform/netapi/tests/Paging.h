#pragma once
// Paging through a LAN Manager enumeration, for the area's tests.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"

namespace win {

// One call of an enumeration: (buffer, preferred length, read, total, resume) -> status.
using EnumCall = std::function<NET_API_STATUS(LPBYTE*, DWORD, DWORD*, DWORD*, DWORD*)>;

// Pages through an enumeration; each page's records go through `take`. Returns the statuses.
template <typename T>
std::vector<NET_API_STATUS> PageAll(const EnumCall& call, DWORD prefmaxlen, std::vector<T>* out,
                                    std::vector<DWORD>* totals = nullptr) {
  std::vector<NET_API_STATUS> statuses;
  DWORD resume = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    LPBYTE buf = nullptr;
    DWORD read = 0xDEADBEEF, total = 0xDEADBEEF;
    NET_API_STATUS status = call(&buf, prefmaxlen, &read, &total, &resume);
    statuses.push_back(status);
    if (status != NERR_Success && status != ERROR_MORE_DATA) break;
    auto* records = reinterpret_cast<T*>(buf);
    for (DWORD i = 0; i < read; ++i) out->push_back(records[i]);
    if (totals) totals->push_back(total);
    EXPECT_EQ(NetApiBufferFree(buf), NERR_Success);
    if (status == NERR_Success) {
      EXPECT_EQ(resume, 0u);
      break;
    }
    EXPECT_NE(resume, 0u);
  }
  return statuses;
}

}  // namespace win
