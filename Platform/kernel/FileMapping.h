#pragma once
// Named shared memory backed by the page file: CreateFileMapping on INVALID_HANDLE_VALUE,
// OpenFileMapping, MapViewOfFile and UnmapViewOfFile. Names follow the rules of Synch.h and
// share its namespaces; a view keeps the mapping (and its name) alive after its handle is
// closed, as on Windows. New memory reads as zeros.
#include <string>

#include "Platform/core/WinTypes.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"

namespace win {

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;

constexpr ACCESS_MASK FILE_MAP_COPY = 0x0001;
constexpr ACCESS_MASK FILE_MAP_WRITE = 0x0002;
constexpr ACCESS_MASK FILE_MAP_READ = 0x0004;
constexpr ACCESS_MASK FILE_MAP_ALL_ACCESS = 0x000F001F;

// View offsets are multiples of the allocation granularity.
constexpr DWORD ALLOCATION_GRANULARITY = 65536;

// Only page-file-backed mappings (file == INVALID_HANDLE_VALUE) are offered; a size of zero
// fails with ERROR_INVALID_PARAMETER. Opening an existing name keeps its size.
HANDLE CreateFileMapping(HANDLE file, const ObjectSecurity* security, DWORD protect,
                         DWORD maximumSizeHigh, DWORD maximumSizeLow, const std::string& name = {});
HANDLE OpenFileMapping(ACCESS_MASK desiredAccess, bool inheritHandle, const std::string& name);

// bytesToMap 0 maps from the offset to the end. A view past the end fails with
// ERROR_ACCESS_DENIED; an unaligned offset with ERROR_MAPPED_ALIGNMENT.
void* MapViewOfFile(HANDLE mapping, ACCESS_MASK desiredAccess, DWORD fileOffsetHigh,
                    DWORD fileOffsetLow, std::size_t bytesToMap);
bool UnmapViewOfFile(const void* baseAddress);

}  // namespace win
