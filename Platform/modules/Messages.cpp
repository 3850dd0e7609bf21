// Shared logic: message tables read from images as data, and the FormatMessage escapes.
#include "Platform/modules/Messages.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/PeImage.h"

namespace win::modules {

namespace {

// A module loaded as data: its message table, read once at load. No code is behind it.
struct DataModule {
  std::vector<BYTE> messages;  // the message table's bytes; empty when the image has none
  bool hasTable = false;
  int loads = 1;
};

struct DataTable {
  std::mutex lock;
  std::vector<std::unique_ptr<DataModule>> modules;
};

DataTable& Data() {
  static DataTable t;
  return t;
}

// Data modules carry the low bit, as Windows marks a module mapped as data.
HMODULE ToHandle(DataModule* m) { return reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(m) | 1u); }

DataModule* FromHandleLocked(DataTable& t, HMODULE module) {
  auto const bits = reinterpret_cast<std::uintptr_t>(module);
  if (!(bits & 1u)) return nullptr;
  auto* m = reinterpret_cast<DataModule*>(bits & ~std::uintptr_t(1));
  for (auto& o : t.modules)
    if (o.get() == m) return m;
  return nullptr;
}

std::uint32_t U32(std::span<const BYTE> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t U16(std::span<const BYTE> b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

// One entry's text: UTF-16LE (flag 1) or ANSI, up to its first zero.
std::string EntryText(std::span<const BYTE> text, bool unicode) {
  if (unicode) {
    std::size_t n = 0;
    while (n + 1 < text.size() && (text[n] || text[n + 1])) n += 2;
    auto utf8 = Utf16LEBytesToUtf8(text.data(), n);
    return utf8 ? *utf8 : std::string();
  }
  std::string out;
  for (BYTE c : text) {
    if (!c) break;
    if (c < 0x80) {
      out += char(c);
    } else {  // Latin-1 to UTF-8
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Parses a printf form between two '!': flags, width, precision, length prefixes, conversion.
struct PrintfForm {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 's';
  bool wide = false;  // l, ll, I64: the number is formatted as 64 bits
};

std::optional<PrintfForm> ParseForm(std::string_view f) {
  PrintfForm form;
  std::size_t i = 0;
  while (i < f.size() && std::strchr("-+ #0", f[i])) form.flags += f[i++];
  auto number = [&](int& out) {
    std::size_t start = i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9' && i - start < 4) ++i;
    if (i == start) return;
    std::from_chars(f.data() + start, f.data() + i, out);
  };
  number(form.width);
  if (i < f.size() && f[i] == '.') {
    ++i;
    form.precision = 0;
    number(form.precision);
  }
  while (i < f.size() && std::strchr("lhwLI6432", f[i])) {
    if (f[i] == 'l' || f[i] == 'L' || f[i] == 'I') form.wide = true;
    ++i;
  }
  if (i + 1 != f.size() || !std::strchr("sSdiuxXoc", f[i])) return std::nullopt;
  form.conversion = f[i] == 'S' ? 's' : f[i];
  return form;
}

std::optional<long long> ReadNumber(const std::string& text) {
  std::string_view v = text;
  bool negative = false;
  if (!v.empty() && v.front() == '-') {
    negative = true;
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return negative ? -static_cast<long long>(n) : static_cast<long long>(n);
}

std::string Apply(const PrintfForm& form, const std::string& argument) {
  std::string format = "%" + form.flags;
  if (form.width >= 0) format += std::to_string(form.width);
  if (form.precision >= 0) format += "." + std::to_string(form.precision);
  if (form.conversion == 's') {
    // Only width and precision shape a text; it is never read for escapes.
    std::string text = argument;
    if (form.precision >= 0 && text.size() > std::size_t(form.precision)) text.resize(std::size_t(form.precision));
    if (form.width >= 0 && text.size() < std::size_t(form.width)) {
      std::string pad(std::size_t(form.width) - text.size(), ' ');
      text = form.flags.find('-') != std::string::npos ? text + pad : pad + text;
    }
    return text;
  }
  auto number = ReadNumber(argument);
  if (!number) return argument;
  char buffer[128];
  if (form.conversion == 'c') return std::string(1, char(*number));
  format += "ll";
  format += form.conversion;
  long long value = *number;
  if (!form.wide && form.conversion != 'd' && form.conversion != 'i') value = static_cast<long long>(std::uint32_t(value));
  else if (!form.wide) value = static_cast<std::int32_t>(value);
  std::snprintf(buffer, sizeof buffer, format.c_str(), value);
  return buffer;
}

}  // namespace

std::string ExpandMessage(std::string_view text, std::span<const std::string> arguments, bool ignoreInserts,
                          DWORD maxWidth) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char const c = text[i];
    if (maxWidth != 0 && (c == '\r' || c == '\n')) {
      // With a width given, the text's own line breaks become blanks, as Windows does.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
      ++i;
      continue;
    }
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    char const e = text[i + 1];
    if (e >= '1' && e <= '9') {
      std::size_t j = i + 2;
      if (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      unsigned number = 0;
      std::from_chars(text.data() + i + 1, text.data() + j, number);
      std::optional<PrintfForm> form;
      std::size_t end = j;
      bool formOk = true;
      if (j < text.size() && text[j] == '!') {
        std::size_t const close = text.find('!', j + 1);
        if (close == std::string_view::npos) {
          formOk = false;
        } else {
          form = ParseForm(text.substr(j + 1, close - j - 1));
          formOk = form.has_value();
          end = close + 1;
        }
      }
      if (ignoreInserts || !formOk || number > arguments.size()) {
        out.append(text.substr(i, end - i));  // kept as written
      } else {
        out += form ? Apply(*form, arguments[number - 1]) : arguments[number - 1];
      }
      i = end;
      continue;
    }
    switch (e) {
      case '0': return out;
      case 'n': out += "\r\n"; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += e; break;  // "%%", "% ", "%.", "%!" and any other character
    }
    i += 2;
  }
  return out;
}

DWORD FindMessage(std::span<const BYTE> table, DWORD messageId, std::string& text) {
  if (table.size() < 4) return ERROR_INVALID_DATA;
  std::uint32_t const blocks = U32(table, 0);
  if (blocks > (table.size() - 4) / 12) return ERROR_INVALID_DATA;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    std::size_t const at = 4 + std::size_t(b) * 12;
    std::uint32_t const low = U32(table, at), high = U32(table, at + 4), offset = U32(table, at + 8);
    if (messageId < low || messageId > high) continue;
    std::size_t pos = offset;
    // Each entry takes at least 4 bytes, so no walk outruns the table.
    for (std::uint32_t id = low;; ++id) {
      if (pos > table.size() || table.size() - pos < 4) return ERROR_INVALID_DATA;
      std::uint16_t const length = U16(table, pos), flags = U16(table, pos + 2);
      if (length < 4 || length > table.size() - pos) return ERROR_INVALID_DATA;
      if (id == messageId) {
        text = EntryText(table.subspan(pos + 4, length - 4u), flags & 1u);
        return ERROR_SUCCESS;
      }
      pos += length;
    }
  }
  return ERROR_MR_MID_NOT_FOUND;
}

HMODULE LoadLibraryEx(std::string_view fileName, HANDLE file, DWORD flags) {
  if (file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  constexpr DWORD kDataFlags = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
  if (!(flags & kDataFlags)) return LoadLibrary(fileName);
  // A bare name is a module of the system folder, as the loader searches it.
  std::string const path = fileName.find_first_of("\\/") == std::string_view::npos
                                ? SystemDirectory() + "\\" + std::string(fileName)
                                : std::string(fileName);
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<PeSource> source = OpenPeFile(path, &error);
  if (!source) {
    SetLastError(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_MOD_NOT_FOUND : error);
    return nullptr;
  }
  PeHeaders headers;
  if (PeResult r = ReadPeHeaders(*source, headers); !r) {
    SetLastError(r.error);
    return nullptr;
  }
  auto m = std::make_unique<DataModule>();
  PeResult const found = FindPeResource(*source, headers, RT_MESSAGETABLE, 0, m->messages);
  if (!found && found.error != ERROR_RESOURCE_DATA_NOT_FOUND && found.error != ERROR_RESOURCE_TYPE_NOT_FOUND) {
    SetLastError(found.error);
    return nullptr;
  }
  m->hasTable = bool(found);
  DataTable& t = Data();
  std::lock_guard guard(t.lock);
  t.modules.push_back(std::move(m));
  return ToHandle(t.modules.back().get());
}

bool IsDataModule(HMODULE module) {
  DataTable& t = Data();
  std::lock_guard guard(t.lock);
  return FromHandleLocked(t, module) != nullptr;
}

bool FreeDataModule(HMODULE module) {
  DataTable& t = Data();
  std::lock_guard guard(t.lock);
  DataModule* m = FromHandleLocked(t, module);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::erase_if(t.modules, [m](const std::unique_ptr<DataModule>& o) { return o.get() == m; });
  return true;
}

DWORD FormatMessage(DWORD flags, HMODULE module, std::string_view source, DWORD messageId, DWORD languageId,
                    std::string& out, DWORD size, std::span<const std::string> arguments) {
  bool const fromString = flags & FORMAT_MESSAGE_FROM_STRING;
  bool const fromModule = flags & FORMAT_MESSAGE_FROM_HMODULE;
  bool const fromSystem = flags & FORMAT_MESSAGE_FROM_SYSTEM;
  if (fromString == (fromModule || fromSystem)) return Fail(ERROR_INVALID_PARAMETER);
  if (languageId != 0 && languageId != 0x409 && !fromString) return Fail(ERROR_MR_MID_NOT_FOUND);
  std::string text;
  if (fromString) {
    text = std::string(source);
  } else {
    DWORD error = ERROR_MR_MID_NOT_FOUND;
    if (fromModule && module) {
      DataTable& t = Data();
      std::lock_guard guard(t.lock);
      DataModule* m = FromHandleLocked(t, module);
      if (!m) error = ERROR_INVALID_HANDLE;
      else if (!m->hasTable) error = ERROR_RESOURCE_TYPE_NOT_FOUND;
      else error = FindMessage(m->messages, messageId, text);
      if (error == ERROR_INVALID_DATA) error = ERROR_MR_MID_NOT_FOUND;
    }
    if (error != ERROR_SUCCESS && fromSystem && HasSystemMessage(messageId)) {
      text = FormatSystemMessage(messageId) + "\r\n";
      error = ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) return Fail(error);
  }
  std::string result =
      ExpandMessage(text, arguments, (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0, flags & FORMAT_MESSAGE_MAX_WIDTH_MASK);
  if (result.size() + 1 > size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  out = std::move(result);
  return DWORD(out.size());
}

}  // namespace win::modules
