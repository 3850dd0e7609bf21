#pragma once
// The Recorder as an uninstaller: started as a product's uninstall command (the UninstallString
// of an Uninstall entry, or MsiExec.exe /X{product code}), it does what an uninstaller leaves
// behind: the product's Uninstall entry is gone, and so is its program folder.
//
// Only what the calling account may change goes: HKEY_LOCAL_MACHINE's entries fail for a
// standard account as they would on Windows, and HKEY_CURRENT_USER is the caller's own. A folder
// is removed only when it lies below one of the machine's Program Files folders (never one of
// them itself), and the walk follows no link.
#include <string>
#include <vector>

namespace zelvo::recorder {

// `program` is how this process was started (arguments[0], a Windows path or a bare name) and
// `arguments` the rest. Returns how many Uninstall entries were removed.
int RunUninstaller(const std::string& program, const std::vector<std::string>& arguments);

// The product code of MsiExec's removal switch ("/X{...}", "/x {...}", "-X{...}"), or empty.
std::string RemovalProductCode(const std::vector<std::string>& arguments);

// Whether a folder (Windows path) is one an uninstaller may remove: an absolute drive path, as
// it reads (no "." or ".."), strictly below one of `programFolders`.
bool IsRemovableProgramFolder(const std::string& folder, const std::vector<std::string>& programFolders);

}  // namespace zelvo::recorder
