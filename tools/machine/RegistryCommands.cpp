// zelvo-machine info, reg query, import and export: the registry as the calling account sees it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/RegistryInternal.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

std::string TypeName(win::DWORD type) {
  switch (type) {
    case win::REG_NONE: return "REG_NONE";
    case win::REG_SZ: return "REG_SZ";
    case win::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case win::REG_BINARY: return "REG_BINARY";
    case win::REG_DWORD: return "REG_DWORD";
    case win::REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case win::REG_LINK: return "REG_LINK";
    case win::REG_MULTI_SZ: return "REG_MULTI_SZ";
    case 8: return "REG_RESOURCE_LIST";
    case 9: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case win::REG_QWORD: return "REG_QWORD";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", type);
  return buf;
}

std::string Hex(const std::vector<win::BYTE>& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (win::BYTE b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// The data as the registry console tool shows it; anything that does not decode as its type
// claims is shown in hex rather than guessed at.
std::string DataText(win::DWORD type, const std::vector<win::BYTE>& data) {
  char buf[32];
  switch (type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
    case win::REG_LINK:
      if (auto s = win::RegDataToString(data)) return *s;
      break;
    case win::REG_MULTI_SZ:
      if (auto items = win::RegDataToMultiString(data)) {
        std::string out;
        for (std::size_t i = 0; i < items->size(); ++i) out += (i ? "\\0" : "") + (*items)[i];
        return out;
      }
      break;
    case win::REG_DWORD:
    case win::REG_DWORD_BIG_ENDIAN:
      if (data.size() == 4) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          int shift = type == win::REG_DWORD ? 8 * i : 8 * (3 - i);
          v |= std::uint32_t(data[i]) << shift;
        }
        std::snprintf(buf, sizeof buf, "0x%" PRIx32, v);
        return buf;
      }
      break;
    case win::REG_QWORD:
      if (data.size() == 8) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t(data[i]) << (8 * i);
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
        return buf;
      }
      break;
  }
  return Hex(data);
}

void PrintValue(const std::string& name, win::DWORD type, const std::vector<win::BYTE>& data) {
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), TypeName(type).c_str(),
              DataText(type, data).c_str());
}

// The value's name as the key keeps it (names compare without case).
std::string StoredValueName(win::HKEY key, const std::string& asked) {
  std::string name;
  for (win::DWORD i = 0; win::RegEnumValue(key, i, &name) == win::ERROR_SUCCESS; ++i)
    if (win::NamesEqual(name, asked)) return name;
  return asked;
}

bool Split(const std::string& full, win::HKEY* root, std::string* path, std::string* shown) {
  if (!win::SplitRegistryPath(full, root, path)) return false;
  while (!path->empty() && path->back() == '\\') path->pop_back();
  *shown = win::PredefinedKeyName(*root) + (path->empty() ? "" : "\\" + *path);
  return true;
}

}  // namespace

int InfoCommand() {
  using namespace win::machine;
  if (win::DWORD e = Ensure()) return Failed("cannot create the machine in " + Folder().string(), e);
  bool xp = GetWindowsVersion() == WindowsVersion::XP;
  std::printf("Machine folder:   %s\n", Folder().string().c_str());
  std::printf("Windows version:  %s\n", xp ? "Windows XP" : "Windows Vista");
  std::printf("Service pack:     %u\n", ServicePack());
  std::printf("Bitness:          %s\n", Is64BitMachine() ? "64-bit" : "32-bit");
  std::printf("Computer name:    %s\n", ComputerName().c_str());
  std::printf("Hives:\n");
  for (auto const& h : win::reg::HiveSummaries())
    std::printf("  %-56s %6lld keys %6lld values  %s\n", h.name.c_str(), static_cast<long long>(h.keys),
                static_cast<long long>(h.values), h.file.filename().string().c_str());
  return 0;
}

int RegCommand(const Args& args) {
  if (args.empty() || args[0] != "query" || args.size() < 2 || args.size() > 3)
    return UsageError("usage: zelvo-machine reg query <key> [<value>]");
  win::HKEY root = nullptr;
  std::string path, shown;
  if (!Split(args[1], &root, &path, &shown)) return UsageError("unknown root key in " + args[1]);
  win::RegKey key;
  if (win::LONG e = win::RegOpenKeyEx(root, path, 0, win::KEY_READ, key.put())) return Failed(shown, e);

  if (args.size() == 3) {
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    if (win::LONG e = win::RegQueryValueEx(key.get(), args[2], &type, &data))
      return Failed(shown + " value \"" + args[2] + "\"", e);
    std::printf("\n%s\n", shown.c_str());
    PrintValue(StoredValueName(key.get(), args[2]), type, data);
    std::printf("\n");
    return 0;
  }

  std::printf("\n%s\n", shown.c_str());
  std::string name;
  for (win::DWORD i = 0;; ++i) {
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    win::LONG e = win::RegEnumValue(key.get(), i, &name, &type, &data);
    if (e == win::ERROR_NO_MORE_ITEMS) break;
    if (e) return Failed(shown, e);
    PrintValue(name, type, data);
  }
  std::printf("\n");
  for (win::DWORD i = 0;; ++i) {
    win::LONG e = win::RegEnumKeyEx(key.get(), i, &name);
    if (e == win::ERROR_NO_MORE_ITEMS) break;
    if (e) return Failed(shown, e);
    std::printf("%s\\%s\n", shown.c_str(), name.c_str());
  }
  return 0;
}

int ImportCommand(const Args& args) {
  if (args.size() != 1) return UsageError("usage: zelvo-machine import <file.reg>");
  win::RegFileResult r = win::ImportRegFile(args[0]);
  if (!r) {
    // A malformed file says what is wrong on which line; a change the registry refused names
    // its line, and the refusal is the error itself. Either way nothing was applied.
    std::string what = "cannot import " + args[0];
    if (r.error == win::ERROR_INVALID_DATA && !r.message.empty()) what += " (" + r.message + ")";
    else if (r.line) what += " (line " + std::to_string(r.line) + ")";
    return Failed(what, static_cast<win::DWORD>(r.error));
  }
  std::printf("imported %s\n", args[0].c_str());
  return 0;
}

int ExportCommand(const Args& args) {
  if (args.size() != 2) return UsageError("usage: zelvo-machine export <key> <file.reg>");
  win::HKEY root = nullptr;
  std::string path, shown;
  if (!Split(args[0], &root, &path, &shown)) return UsageError("unknown root key in " + args[0]);
  if (win::LONG e = win::ExportRegFile(root, path, args[1])) return Failed("cannot export " + shown, e);
  return 0;
}

}  // namespace zelvo::machinetool
