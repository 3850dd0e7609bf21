#include "Components/ZVOpera/ZVOpera_Helper.h"

#include <charconv>
#include <climits>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/process/Process.h"

namespace ZVOpera_Helper {

namespace {

constexpr const char* kOperaKey = "SOFTWARE\\Opera Software";

win::DWORD Attributes(const std::string& path) {
  return path.empty() ? win::INVALID_FILE_ATTRIBUTES : win::GetFileAttributes(path);
}

}  // namespace

std::string IncludeTrailingPathDelimiter(std::string path) {
  // An empty path stays empty: "\\" would name the root of the current drive.
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path;
}

bool FileExists(const std::string& path) {
  const win::DWORD a = Attributes(path);
  return a != win::INVALID_FILE_ATTRIBUTES && !(a & win::FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const win::DWORD a = Attributes(path);
  return a != win::INVALID_FILE_ATTRIBUTES && (a & win::FILE_ATTRIBUTE_DIRECTORY);
}

bool LiesInsideWithoutLinks(const std::string& path, const std::string& folder) {
  std::string full, root;
  if (!win::GetFullPathName(path, full) || !win::GetFullPathName(folder, root)) return false;
  root = IncludeTrailingPathDelimiter(root);
  if (full.size() <= root.size() || !win::NamesEqual(std::string_view(full).substr(0, root.size()), root)) return false;
  // Each part below the folder, one at a time, so a linked folder on the way is found too.
  for (std::size_t at = full.find('\\', root.size()); ; at = full.find('\\', at + 1)) {
    const win::DWORD a = Attributes(full.substr(0, at));
    if (a == win::INVALID_FILE_ATTRIBUTES || (a & win::FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (at == std::string::npos) return true;
  }
}

namespace {

thread_local TInstallDirScope* tInstallDirScope = nullptr;

std::string ReadOperaInstallDir() {
  std::string dir = Zvregistry::GetRegStringValueDef(win::HKEY_CURRENT_USER, kOperaKey, "Last Directory3", "",
                                                     Zvregistry::Views({Zvregistry::rvNative}));
  dir = dir.empty() ? std::string() : IncludeTrailingPathDelimiter(dir);
  if (!DirectoryExists(dir)) dir.clear();
  return dir;
}

}  // namespace

TInstallDirScope::TInstallDirScope() : outer_(tInstallDirScope) { tInstallDirScope = this; }
TInstallDirScope::~TInstallDirScope() { tInstallDirScope = outer_; }

void GetOperaInstallDir(std::string& dir) {
  TInstallDirScope* scope = tInstallDirScope;
  if (!scope) {
    dir = ReadOperaInstallDir();
    return;
  }
  if (!scope->dir_) scope->dir_ = ReadOperaInstallDir();
  dir = *scope->dir_;
}

bool IsOperaInstalled() {
  std::string dir;
  GetOperaInstallDir(dir);
  return !dir.empty();
}

void GetOperaDef6Inifile(std::string& fileName) {
  GetOperaInstallDir(fileName);
  fileName = fileName.empty() ? std::string() : fileName + "OperaDef6.ini";
  if (!FileExists(fileName)) fileName.clear();
}

bool GetOperaIsMultiUser() {
  std::string def6;
  GetOperaDef6Inifile(def6);
  if (def6.empty()) return true;
  const std::string value = IniReadString(def6, "System", "Multi User", "");
  if (value.empty()) return true;
  const int digit = value[0] >= '0' && value[0] <= '9' ? value[0] - '0' : 1;
  return digit != 0;
}

bool IsOperaRunning() {
  std::vector<win::DWORD> ids;
  if (!win::EnumProcesses(ids)) return false;
  for (win::DWORD id : ids) {
    win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, false, id);
    if (!process) continue;
    std::string image;
    const bool named = win::QueryFullProcessImageName(process, 0, image);
    win::CloseHandle(process);
    const std::size_t slash = image.find_last_of('\\');
    if (named && win::NamesEqual(slash == std::string::npos ? image : image.substr(slash + 1), "Opera.exe")) return true;
  }
  return false;
}

std::string IniReadString(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
  return Zvregistry::GetPPString(file, std::string(section), std::string(key), std::string(defaultValue));
}

bool WriteSetting(const std::string& file, std::string_view section, std::string_view key, std::string_view value) {
  if (Zvregistry::Journal_Discard()) return true;
  // No file: Opera has no such settings yet, and a write would make a file it never reads.
  if (file.empty() || !FileExists(file)) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!Zvregistry::WritePPString(file, std::string(section), std::string(key), std::string(value))) return false;
  Zvregistry::JournalSetFlag(kJournalBrowserSettings);
  return true;
}

int StrToIntDef(std::string_view text, int defaultValue) {
  text = win::Trim(text, win::kBlanks);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return text.empty() || ec != std::errc() || end != text.data() + text.size() ? defaultValue : value;
}

int IniReadInteger(const std::string& file, std::string_view section, std::string_view key, int defaultValue) {
  return StrToIntDef(IniReadString(file, section, key, ""), defaultValue);
}

bool IniReadBool(const std::string& file, std::string_view section, std::string_view key, bool defaultValue) {
  return IniReadInteger(file, section, key, defaultValue ? 1 : 0) != 0;
}

std::vector<std::string> IniReadSections(const std::string& file) {
  std::string buffer;
  // A list larger than any readable file, so nothing is cut.
  win::GetPrivateProfileSectionNames(buffer, 0x7FFFFFFF, file);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const std::size_t zero = buffer.find('\0', at);
    names.push_back(buffer.substr(at, zero - at));
    at = zero == std::string::npos ? buffer.size() : zero + 1;
  }
  return names;
}

}  // namespace ZVOpera_Helper
