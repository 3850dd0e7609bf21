// Shared logic: string tables of the machine's modules, read through the files area.
#include "Platform/modules/ModuleStrings.h"

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/modules/MachineModules.h"

namespace win::modules {

namespace {

constexpr std::size_t kMaxTable = 1 << 20;
constexpr std::string_view kHeader = "STRINGTABLE";

// Reads at most kMaxTable + 1 bytes, so an oversized file is seen without being read in whole.
DWORD ReadTable(const std::string& path, std::string& bytes) {
  HANDLE file = CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD rc = ERROR_SUCCESS;
  char buffer[16 * 1024];
  for (DWORD got = 1; got > 0 && bytes.size() <= kMaxTable;) {
    if (!ReadFile(file, buffer, sizeof buffer, &got)) {
      rc = GetLastError();
      break;
    }
    bytes.append(buffer, got);
  }
  CloseHandle(file);
  return rc;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
      out += text[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool FindStringInTable(std::string_view bytes, UINT id, std::string& text, bool& found) {
  found = false;
  if (bytes.size() > kMaxTable) return false;
  auto lines = SplitString(bytes, '\n');
  if (lines.empty() || Trim(lines[0], "\r") != kHeader) return false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i], "\r");
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0 || tab > 5) continue;
    UINT value = 0;
    bool digits = true;
    for (char c : line.substr(0, tab)) {
      if (c < '0' || c > '9') digits = false;
      else value = value * 10 + static_cast<UINT>(c - '0');
    }
    if (!digits || value > 0xFFFF || value != id) continue;
    std::string_view raw = line.substr(tab + 1);
    if (!IsValidUtf8(raw)) continue;
    text = Unescape(raw);
    found = true;
    return true;
  }
  return true;
}

int LoadString(std::string_view moduleFile, UINT id, std::string& text) {
  text.clear();
  std::string path(moduleFile);
  if (path.find_first_of("\\/") == std::string::npos) path = SystemDirectory() + "\\" + path;
  std::string bytes;
  if (DWORD rc = ReadTable(path, bytes)) {
    SetLastError(rc);
    return 0;
  }
  bool found = false;
  if (!FindStringInTable(bytes, id, text, found)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  if (!found || text.empty()) {
    text.clear();
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  return static_cast<int>(Utf8ToUtf16(text).size());
}

}  // namespace win::modules
