#pragma once
// Shared internals of the WNet area; not part of its interface.
#include <string_view>
#include <vector>

#include "Platform/mpr/Mpr.h"

namespace win::mpr_detail {

// The bytes a 32-bit program's NETRESOURCEA and its texts take (Connections.cpp).
DWORD ResourceSize(const NETRESOURCE& r);

// Whether "\\server\share[\...]" names a share of a computer the machine reaches: ERROR_SUCCESS,
// ERROR_BAD_NETPATH or ERROR_BAD_NET_NAME (Connections.cpp).
DWORD CheckRemote(std::string_view remote);

// The network neighbourhood's children of `container` (none: the root), filtered by `type` and
// `usage` as WNetOpenEnum says (Neighbourhood.cpp).
DWORD NeighbourhoodChildren(const NETRESOURCE* container, DWORD type, DWORD usage, std::vector<NETRESOURCE>* out);

}  // namespace win::mpr_detail
