#include "Components/ZVApps/ZVComHelper.h"

#include <mutex>
#include <utility>
#include <vector>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"
#include "Platform/process/Process.h"
#include "Platform/registry/RegistryHelpers.h"

namespace zvapps {

namespace {

struct DLLEntry {
  std::string name;  // upper-cased as the caller named it
  win::modules::HMODULE module;
};

// TDLLList: one per process.
struct DLLList {
  std::mutex lock;
  std::vector<DLLEntry> entries;
};

DLLList& List() {
  static DLLList list;
  return list;
}

std::mutex g_folderLock;
std::string g_programFolder;
bool g_folderSet = false;
bool g_programFolderIsDefault = false;  // the running program's folder, not one the host chose

std::string RunningProgramFolder() {
  std::string program;
  if (win::GetModuleFileName(nullptr, program) == 0) return {};
  const auto slash = program.find_last_of('\\');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// Asks the library whether it can go; releases it when it can.
bool UnloadWhenReady(win::modules::HMODULE module) {
  auto canUnload = reinterpret_cast<win::LPFNCANUNLOADNOW>(win::modules::GetProcAddress(module, "DllCanUnloadNow"));
  if (!canUnload || canUnload() != win::S_OK) return false;
  win::modules::FreeLibrary(module);
  return true;
}

}  // namespace

std::string ProgramFolder() {
  std::lock_guard guard(g_folderLock);
  if (!g_folderSet) {
    g_programFolder = RunningProgramFolder();
    g_folderSet = true;
    g_programFolderIsDefault = true;
  }
  return g_programFolder;
}

void SetProgramFolder(std::string folder) {
  std::lock_guard guard(g_folderLock);
  g_programFolder = std::move(folder);
  g_folderSet = true;
  g_programFolderIsDefault = false;
}

std::string LibraryPathInFolder(const std::string& folder, const std::string& fileName) {
  if (folder.empty() || fileName.empty()) return {};
  const auto slash = fileName.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // A path is used only when it names a file right in the program folder.
  if (slash != std::string::npos &&
      !win::NamesEqual(win::NormalizeWinPath(fileName.substr(0, slash)), win::NormalizeWinPath(folder)))
    return {};
  return folder + "\\" + name;
}

std::string OutsideLibraryPath(const std::string& fileName) {
  bool hostChose = false;
  {
    std::lock_guard guard(g_folderLock);
    hostChose = g_folderSet && !g_programFolderIsDefault;
  }
  const std::string beside = LibraryPathInFolder(ProgramFolder(), fileName);
  if (hostChose || beside.empty() || win::GetFileAttributes(beside) != win::INVALID_FILE_ATTRIBUTES) return beside;
  // The suite is installed for the machine's own width, in the native Program Files folder.
  const std::string programFiles = win::RegGetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                                     "ProgramFilesDir", win::KEY_WOW64_64KEY)
                                       .value_or("C:\\Program Files");
  const std::string installed =
      LibraryPathInFolder(programFiles + "\\Zelvo Software\\Zelvo Utilities", fileName.substr(fileName.find_last_of("\\/") + 1));
  return win::GetFileAttributes(installed) != win::INVALID_FILE_ATTRIBUTES ? installed : beside;
}

std::string UpperCaseFileName(const std::string& fileName) {
  std::string upper = fileName;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

void ZVCoCreateObject(const std::string& fileName, const win::CLSID& clsid, win::ComPtr<win::IUnknown>& obj) {
  obj.reset();
  const std::string name = UpperCaseFileName(fileName);
  win::modules::HMODULE module = nullptr;
  {
    std::lock_guard guard(List().lock);
    for (const auto& entry : List().entries)
      if (entry.name == name) {
        module = entry.module;
        break;
      }
  }
  bool loadedHere = false;
  if (!module) {
    const std::string path = OutsideLibraryPath(fileName);
    if (path.empty()) return;
    module = win::modules::LoadLibrary(path);
    if (!module) return;
    loadedHere = true;
  }
  auto release = [&] {
    if (loadedHere) win::modules::FreeLibrary(module);
  };
  auto getClassObject =
      reinterpret_cast<win::LPFNGETCLASSOBJECT>(win::modules::GetProcAddress(module, "DllGetClassObject"));
  if (!getClassObject) {
    release();
    return;
  }
  win::ComPtr<win::IClassFactory> factory;
  if (win::FAILED(getClassObject(clsid, win::IID_IClassFactory, factory.put())) || !factory) {
    release();
    return;
  }
  win::ComPtr<win::IUnknown> made;
  if (win::FAILED(factory->CreateInstance(nullptr, win::IID_IUnknown, made.put())) || !made) {
    factory.reset();
    release();
    return;
  }
  factory.reset();
  {
    std::lock_guard guard(List().lock);
    bool listed = false;
    for (const auto& entry : List().entries)
      if (entry.name == name && entry.module == module) listed = true;
    if (!listed) {
      List().entries.push_back({name, module});
    } else if (loadedHere) {
      // Another thread listed the same library meanwhile: one count of it is enough.
      win::modules::FreeLibrary(module);
    }
  }
  obj = std::move(made);
}

bool ZVTryToUnloadDLL(const std::string& fileName) {
  const std::string name = UpperCaseFileName(fileName);
  std::lock_guard guard(List().lock);
  auto& entries = List().entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->name != name) continue;
    if (!UnloadWhenReady(it->module)) return false;
    entries.erase(it);
    return true;
  }
  return false;
}

void ZVComHelperEnd() {
  std::vector<DLLEntry> entries;
  {
    std::lock_guard guard(List().lock);
    entries.swap(List().entries);
  }
  for (const auto& entry : entries) UnloadWhenReady(entry.module);
}

int DLLListCount(const std::string& fileName) {
  const std::string name = UpperCaseFileName(fileName);
  std::lock_guard guard(List().lock);
  int n = 0;
  for (const auto& entry : List().entries)
    if (entry.name == name) ++n;
  return n;
}

}  // namespace zvapps
