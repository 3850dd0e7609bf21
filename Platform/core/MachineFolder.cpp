// Machine folder location: host environment and file system.
#include "Platform/core/MachineFolder.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZELVO_SOURCE_DATA_DIR
#define ZELVO_SOURCE_DATA_DIR ""
#endif
#ifndef ZELVO_BUILT_DATA_DIR
#define ZELVO_BUILT_DATA_DIR ""
#endif

namespace fs = std::filesystem;

namespace win::machine {

namespace {
std::mutex g_mutex;
std::optional<fs::path> g_folder;
// The $ZELVO_MACHINE the cached folder came from ("" when unset). A library that carries its own
// copy of the machine (an outside DLL) never sees the host's ResetFolderCache, so the folder
// follows the variable by itself.
std::string g_folderSource;

fs::path HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}
}  // namespace

fs::path SystemFolder() {
  if (const char* s = std::getenv("ZELVO_SYSTEM_MACHINE"); s && *s) return fs::absolute(s);
  return "/var/lib/zelvo/machine";
}

fs::path Folder() {
  std::lock_guard lock(g_mutex);
  const char* variable = std::getenv("ZELVO_MACHINE");
  const std::string source = variable ? variable : "";
  if (g_folder && source != g_folderSource) g_folder.reset();
  if (!g_folder) {
    g_folderSource = source;
    std::error_code ec;
    if (const char* m = variable; m && *m) {
      g_folder = fs::absolute(m);
    } else if (fs::path system = SystemFolder(); fs::is_directory(system / "registry", ec)) {
      // One machine for every account, as Windows is one machine for all its users.
      g_folder = system;
    } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
      g_folder = fs::path(x) / "zelvo" / "machine";
    } else {
      g_folder = HomeFolder() / ".local" / "share" / "zelvo" / "machine";
    }
  }
  return *g_folder;
}

bool FolderIs(const std::string& folder) {
  {
    std::lock_guard lock(g_mutex);
    const char* variable = std::getenv("ZELVO_MACHINE");
    if (g_folder && g_folderSource == (variable ? variable : "")) return g_folder->native() == folder;
  }
  return Folder().native() == folder;
}

fs::path DataFolder() {
  if (const char* d = std::getenv("ZELVO_DATA"); d && *d) return fs::absolute(d);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path candidate : {exe.parent_path() / "data", exe.parent_path().parent_path() / "share" / "zelvo" / "data"}) {
      if (fs::is_directory(candidate / "machine", ec)) return candidate;
    }
  }
  return ZELVO_SOURCE_DATA_DIR;
}

fs::path DataFile(const std::string& name) {
  std::error_code ec;
  fs::path shipped = DataFolder() / name;
  if (fs::exists(shipped, ec)) return shipped;
  fs::path built = fs::path(ZELVO_BUILT_DATA_DIR) / name;
  return fs::exists(built, ec) ? built : shipped;
}

fs::path RunFolder() {
  fs::path run = Folder() / "run";
  std::error_code ec;
  if (!fs::is_directory(run, ec)) {
    fs::create_directories(Folder(), ec);
    // Every account reaches the running machine's sockets and locks, whatever the umask of the
    // process that happened to come first; only the machine's owner adds to the folder itself.
    if (::mkdir(run.c_str(), 0755) == 0) ::chmod(run.c_str(), 0755);
  }
  return run;
}

void ResetFolderCache() {
  std::lock_guard lock(g_mutex);
  g_folder.reset();
}

}  // namespace win::machine
