#pragma once
// Where the machine's state lives, and where the suite's shipped data is.
#include <filesystem>
#include <string>

namespace win::machine {

// $ZELVO_MACHINE; else the system machine when it exists (see SystemFolder); else
// $XDG_DATA_HOME/zelvo/machine, else ~/.local/share/zelvo/machine.
// The folder may not exist yet; the registry creates it from the default machine on first use.
std::filesystem::path Folder();
// Whether Folder() is `folder`, without a copy of the path: for a caller that keeps a path made
// from it and asks at every call.
bool FolderIs(const std::string& folder);

// The machine every account shares once root has made it: $ZELVO_SYSTEM_MACHINE, else
// /var/lib/zelvo/machine. It counts as existing when its registry does.
std::filesystem::path SystemFolder();

// The suite's data folder as shipped (`data/`): $ZELVO_DATA, else the folder beside the
// program (`<exe dir>/data` or `<exe dir>/../share/zelvo/data`), else the source tree's.
std::filesystem::path DataFolder();

// Where a data file is: in DataFolder when it is there, else in the build's data folder, which
// holds the data files the build makes (the protected archives); the path in DataFolder when
// neither has it.
std::filesystem::path DataFile(const std::string& name);

// `run/` below the machine folder: sockets, locks and shared memory. Created on demand.
std::filesystem::path RunFolder();

// Drops any cached location, so a test can point $ZELVO_MACHINE elsewhere.
void ResetFolderCache();

}  // namespace win::machine
