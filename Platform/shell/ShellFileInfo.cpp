// The shell's file information by name, from the machine's file classes.
#include "Platform/shell/ShellFileInfo.h"

#include <map>
#include <mutex>
#include <vector>

#include "Platform/core/FileTypes.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

struct SystemImageListTag {
  bool large;
};

namespace {

SystemImageListTag gLarge{true}, gSmall{false};

constexpr int kDocumentIcon = 0;
constexpr int kProgramIcon = 2;
constexpr int kFolderIcon = 3;
constexpr std::size_t kTypeNameUnits = 79;  // Windows' field holds 80 with its terminator

// The process's one system image list: its entries are icon locations, in the order first asked
// for, after the shell's own five (document, default document, program, folder, open folder).
class SystemImages {
 public:
  SystemImages() {
    for (int i = 0; i < 5; ++i) Add("%SystemRoot%\\system32\\shell32.dll," + std::to_string(i));
  }
  int IndexOf(const std::string& location) {
    std::lock_guard guard(lock_);
    std::string key = UpcaseName(location);
    auto it = byKey_.find(key);
    if (it != byKey_.end()) return it->second;
    return Add(location, std::move(key));
  }
  int Count() {
    std::lock_guard guard(lock_);
    return static_cast<int>(locations_.size());
  }
  std::string At(int index) {
    std::lock_guard guard(lock_);
    return index >= 0 && static_cast<std::size_t>(index) < locations_.size() ? locations_[static_cast<std::size_t>(index)]
                                                                              : std::string();
  }

 private:
  int Add(const std::string& location, std::string key = {}) {
    if (key.empty()) key = UpcaseName(location);
    locations_.push_back(location);
    int const index = static_cast<int>(locations_.size() - 1);
    byKey_.emplace(std::move(key), index);
    return index;
  }
  std::mutex lock_;
  std::vector<std::string> locations_;
  std::map<std::string, int> byKey_;
};

SystemImages& Images() {
  static auto* images = new SystemImages;  // never destroyed: callers may ask while the process exits
  return *images;
}

bool IsList(HIMAGELIST list) { return list == &gLarge || list == &gSmall; }

// The name's extension with its dot (".txt"), or "" (no dot, or nothing after the last one).
std::string ExtensionOf(std::string_view name) {
  std::size_t const dot = name.rfind('.');
  return dot == std::string_view::npos || dot + 1 == name.size() ? std::string() : std::string(name.substr(dot));
}

struct FileClass {
  std::string typeName;
  std::string iconLocation;  // a class's DefaultIcon, "" when it names none
};

// What HKEY_CLASSES_ROOT says of a folder, or of a file with this extension.
FileClass ClassOf(bool folder, const std::string& extension) {
  FileClass c;
  if (folder) {
    c.typeName = RegGetString(HKEY_CLASSES_ROOT, "Directory", "").value_or("");
    if (c.typeName.empty()) c.typeName = "File Folder";
    return c;
  }
  if (!extension.empty()) {
    std::string const progId = RegGetString(HKEY_CLASSES_ROOT, extension, "").value_or("");
    // The default value is the class's name; an extension whose class is unnamed is described
    // by its own keys, as Windows does.
    std::string const owner = progId.empty() ? extension : progId;
    if (!progId.empty()) c.typeName = RegGetString(HKEY_CLASSES_ROOT, progId, "").value_or("");
    c.iconLocation = RegGetString(HKEY_CLASSES_ROOT, owner + "\\DefaultIcon", "").value_or("");
  }
  if (c.typeName.empty()) c.typeName = extension.empty() ? "File" : UpcaseName(extension.substr(1)) + " File";
  return c;
}

int IconIndexOf(bool folder, const FileClass& c) {
  if (folder) return kFolderIcon;
  if (c.iconLocation.empty()) return kDocumentIcon;
  // "%1": the icon is inside each file (programs); the machine shows the generic program's.
  if (c.iconLocation == "%1" || c.iconLocation == "\"%1\"") return kProgramIcon;
  return Images().IndexOf(c.iconLocation);
}

}  // namespace

std::uintptr_t SHGetFileInfo(std::string_view path, DWORD fileAttributes, SHFILEINFO* info, UINT flags) {
  if (!info && !(flags & SHGFI_SYSICONINDEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!(flags & SHGFI_USEFILEATTRIBUTES)) {
    fileAttributes = GetFileAttributes(path);
    if (fileAttributes == INVALID_FILE_ATTRIBUTES) return 0;  // GetFileAttributes set the error
  }
  bool const folder = (fileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::size_t const slash = path.find_last_of("\\/");
  std::string_view const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  FileClass const c = ClassOf(folder, folder ? std::string() : ExtensionOf(name));
  if (info) {
    *info = SHFILEINFO{};
    info->dwAttributes = fileAttributes;
    if (flags & SHGFI_DISPLAYNAME) info->szDisplayName = std::string(name.empty() ? path : name);
    if (flags & SHGFI_TYPENAME) info->szTypeName = c.typeName.substr(0, kTypeNameUnits);
    if (flags & (SHGFI_SYSICONINDEX | SHGFI_ICON)) info->iIcon = IconIndexOf(folder, c);
  }
  SetLastError(ERROR_SUCCESS);
  if (flags & SHGFI_SYSICONINDEX) return reinterpret_cast<std::uintptr_t>((flags & SHGFI_SMALLICON) ? &gSmall : &gLarge);
  return 1;
}

int ImageList_GetImageCount(HIMAGELIST list) { return IsList(list) ? Images().Count() : 0; }

std::string ImageList_GetIconLocation(HIMAGELIST list, int index) {
  return IsList(list) ? Images().At(index) : std::string();
}

}  // namespace win
