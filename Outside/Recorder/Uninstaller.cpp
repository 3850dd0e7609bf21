#include "Outside/Recorder/Uninstaller.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/process/CommandLine.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace zelvo::recorder {

namespace {

constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

struct Root {
  win::HKEY key;
  win::REGSAM view;
};

std::string WithoutTrailingBackslash(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

bool IsGuid(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = text[i];
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<std::string> SubKeys(const Root& root) {
  std::vector<std::string> names;
  win::HKEY key = nullptr;
  if (win::RegOpenKeyEx(root.key, kUninstall, 0, win::KEY_READ | root.view, &key) != win::ERROR_SUCCESS) return names;
  std::string name;
  for (win::DWORD i = 0; win::RegEnumKeyEx(key, i, &name) == win::ERROR_SUCCESS; ++i) names.push_back(name);
  win::RegCloseKey(key);
  return names;
}

// Removes a folder's contents and the folder; links are removed, never entered.
void RemoveTree(const std::string& folder) {
  win::WIN32_FIND_DATA data;
  win::HANDLE find = win::FindFirstFile(folder + "\\*", &data);
  if (find != win::INVALID_HANDLE_VALUE) {
    do {
      const std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "\\" + name;
      const bool link = (data.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if ((data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) && !link)
        RemoveTree(path);
      else if (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY)
        win::RemoveDirectory(path);
      else
        win::DeleteFile(path);
    } while (win::FindNextFile(find, &data));
    win::FindClose(find);
  }
  if (!win::RemoveDirectory(folder))
    std::fprintf(stderr, "uninstaller: %s could not be removed (error %u)\n", folder.c_str(), win::GetLastError());
}

std::vector<std::string> ProgramFolders() {
  std::vector<std::string> folders;
  for (const char* value : {"ProgramFilesDir", "ProgramFilesDir (x86)"})
    if (auto f = win::RegGetString(win::HKEY_LOCAL_MACHINE, kCurrentVersion, value, win::KEY_WOW64_64KEY))
      if (!f->empty()) folders.push_back(*f);
  return folders;
}

// The folder of a program path, or empty.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool SameProgram(const std::string& a, const std::string& b) {
  return win::NamesEqual(win::NormalizeWinPath(a), win::NormalizeWinPath(b));
}

}  // namespace

std::string RemovalProductCode(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-') || (a[1] | 0x20) != 'x') continue;
    std::string code = a.substr(2);
    if (code.empty() && i + 1 < arguments.size()) code = arguments[i + 1];
    return IsGuid(code) ? code : std::string();
  }
  return {};
}

bool IsRemovableProgramFolder(const std::string& folder, const std::vector<std::string>& programFolders) {
  if (folder.empty() || win::GetPathKind(folder) != win::PathKind::DriveAbsolute) return false;
  const std::string given = WithoutTrailingBackslash(folder);
  const std::string norm = WithoutTrailingBackslash(win::NormalizeWinPath(folder));
  // ".." or "." would point elsewhere than the path reads.
  if (!win::NamesEqual(given, norm)) return false;
  for (const std::string& programs : programFolders) {
    const std::string base = WithoutTrailingBackslash(win::NormalizeWinPath(programs)) + "\\";
    if (norm.size() > base.size() && win::NamesEqual(norm.substr(0, base.size()), base)) return true;
  }
  return false;
}

int RunUninstaller(const std::string& program, const std::vector<std::string>& arguments) {
  const std::string productCode = RemovalProductCode(arguments);
  const bool msiExec = win::NamesEqual(program.substr(program.find_last_of("\\/") + 1), "MsiExec.exe") ||
                       win::NamesEqual(program.substr(program.find_last_of("\\/") + 1), "MsiExec");
  if (msiExec && productCode.empty()) return 0;
  const std::vector<std::string> programFolders = ProgramFolders();
  int removed = 0;
  for (const Root& root : {Root{win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_64KEY}, Root{win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_32KEY},
                           Root{win::HKEY_CURRENT_USER, 0}}) {
    for (const std::string& name : SubKeys(root)) {
      const std::string key = std::string(kUninstall) + "\\" + name;
      const std::string command = win::RegGetString(root.key, key, "UninstallString", root.view).value_or("");
      std::string folder = win::RegGetString(root.key, key, "InstallLocation", root.view).value_or("");
      if (msiExec) {
        // The entry of the product: its key is the code, or its command removes that code.
        const std::vector<std::string> words = win::CommandLineToArgv(command);
        const bool ours = win::NamesEqual(name, productCode) ||
                          (words.size() > 1 && win::NamesEqual(RemovalProductCode({words.begin() + 1, words.end()}), productCode));
        if (!ours) continue;
      } else {
        const std::vector<std::string> words = win::CommandLineToArgv(command);
        if (words.empty() || !SameProgram(words[0], program)) continue;
        if (folder.empty()) folder = FolderOf(words[0]);
      }
      win::HKEY parent = nullptr;
      win::LONG deleted = win::RegOpenKeyEx(root.key, kUninstall, 0, win::KEY_ALL_ACCESS | root.view, &parent);
      if (deleted == win::ERROR_SUCCESS) {
        deleted = win::RegDeleteTree(parent, name);
        win::RegCloseKey(parent);
      }
      if (deleted != win::ERROR_SUCCESS) {
        std::fprintf(stderr, "uninstaller: the entry %s could not be removed (error %ld)\n", name.c_str(),
                     static_cast<long>(deleted));
        continue;
      }
      ++removed;
      if (IsRemovableProgramFolder(folder, programFolders)) {
        const std::string plain = WithoutTrailingBackslash(folder);
        if (win::GetFileAttributes(plain) != win::INVALID_FILE_ATTRIBUTES) RemoveTree(plain);
      }
    }
  }
  return removed;
}

}  // namespace zelvo::recorder
