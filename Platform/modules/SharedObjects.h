#pragma once
// The host side of loading the project's own shared objects: checking the file and the dynamic
// loader's calls. Only the module table uses it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/core/WinTypes.h"

namespace win::modules::host {

// Identifies a file however it is named (device and inode).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Opens `path` for loading: a regular file owned by root or this account that no other account
// may write. Returns a Windows error (ERROR_MOD_NOT_FOUND, ERROR_ACCESS_DENIED); on success `fd`
// is the open descriptor, which the caller passes to LoadOpened or closes with CloseFile.
DWORD OpenForLoading(const std::filesystem::path& path, int* fd, FileId* id);
// The file's id when it can be opened at all (no checks); false otherwise.
bool IdentifyFile(const std::filesystem::path& path, FileId* id);
// Loads the opened file (RTLD_NOW | RTLD_LOCAL) and closes the descriptor. Returns a Windows
// error: ERROR_BAD_EXE_FORMAT when the loader refuses it, ERROR_ACCESS_DENIED when its folder
// is open to other accounts.
DWORD LoadOpened(int fd, void** handle);
void CloseFile(int fd);
// The symbol's address, or null.
void* FindSymbol(void* handle, const std::string& name);
void Unload(void* handle);

}  // namespace win::modules::host
