// .reg text: parsing, applying in one transaction per hive, and writing it back.
#include "Platform/registry/RegFile.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/RegistryInternal.h"

namespace win {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

struct RootName {
  const char* longName;
  const char* shortName;
  HKEY key;
};
const RootName kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},   {"HKEY_USERS", "HKU", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
};

RegFileResult Fail(std::size_t line, const std::string& what) {
  return RegFileResult{ERROR_INVALID_DATA, line, "line " + std::to_string(line) + ": " + what};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text starting at s[0] == '"'; `rest` gets what follows the closing quote.
bool ReadQuoted(std::string_view s, std::string* out, std::string_view* rest, std::string* why) {
  out->clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *rest = s.substr(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) break;
      char n = s[++i];
      if (n != '\\' && n != '"') {
        *why = std::string("unknown escape \\") + n;
        return false;
      }
      out->push_back(n);
      continue;
    }
    out->push_back(c);
  }
  *why = "missing closing quote";
  return false;
}

bool ParseHexBytes(std::string_view s, std::vector<BYTE>* out, std::string* why) {
  s = Trim(s, kBlanks);
  if (s.empty()) return true;
  auto parts = SplitString(s, ',');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view b = Trim(parts[i], kBlanks);
    if (b.empty() && i + 1 == parts.size() && i > 0) break;  // a trailing comma
    if (b.size() != 2 || HexDigit(b[0]) < 0 || HexDigit(b[1]) < 0) {
      *why = "bad hex byte '" + std::string(b) + "'";
      return false;
    }
    out->push_back(static_cast<BYTE>(HexDigit(b[0]) << 4 | HexDigit(b[1])));
  }
  return true;
}

// Decodes the file to UTF-8 text.
bool DecodeText(std::string_view bytes, std::string* text, std::string* why) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2) {
      *why = "UTF-16 text with an odd number of bytes";
      return false;
    }
    auto t = Utf16LEBytesToUtf8(reinterpret_cast<const BYTE*>(bytes.data()) + 2, bytes.size() - 2);
    if (!t) {
      *why = "bad UTF-16 text";
      return false;
    }
    *text = std::move(*t);
    return true;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  *text = std::string(bytes);
  return true;
}

// Parses the value part after '=' into an operation.
bool ParseData(std::string_view d, RegFileOp* op, std::string* why) {
  d = Trim(d, kBlanks);
  if (d == "-") {
    op->kind = RegFileOp::Kind::DeleteValue;
    return true;
  }
  op->kind = RegFileOp::Kind::SetValue;
  if (!d.empty() && d.front() == '"') {
    std::string text;
    std::string_view rest;
    if (!ReadQuoted(d, &text, &rest, why)) return false;
    if (!Trim(rest, kBlanks).empty()) {
      *why = "text after the closing quote";
      return false;
    }
    op->type = REG_SZ;
    op->data = RegStringData(text);
    return true;
  }
  if (d.rfind("dword:", 0) == 0) {
    std::string_view h = d.substr(6);
    if (h.empty() || h.size() > 8) {
      *why = "bad dword";
      return false;
    }
    DWORD v = 0;
    for (char c : h) {
      if (HexDigit(c) < 0) {
        *why = "bad dword";
        return false;
      }
      v = v << 4 | static_cast<DWORD>(HexDigit(c));
    }
    op->type = REG_DWORD;
    op->data = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
    return true;
  }
  if (d.rfind("hex", 0) == 0) {
    std::string_view r = d.substr(3);
    op->type = REG_BINARY;
    if (!r.empty() && r.front() == '(') {
      auto close = r.find(')');
      if (close == std::string_view::npos || close == 1 || close > 9) {
        *why = "bad value type";
        return false;
      }
      DWORD t = 0;
      for (char c : r.substr(1, close - 1)) {
        if (HexDigit(c) < 0) {
          *why = "bad value type";
          return false;
        }
        t = t << 4 | static_cast<DWORD>(HexDigit(c));
      }
      op->type = t;
      r = r.substr(close + 1);
    }
    if (r.empty() || r.front() != ':') {
      *why = "missing ':' after hex";
      return false;
    }
    return ParseHexBytes(r.substr(1), &op->data, why);
  }
  *why = "unknown value form";
  return false;
}

}  // namespace

bool SplitRegistryPath(std::string_view fullPath, HKEY* root, std::string* path) {
  auto slash = fullPath.find('\\');
  std::string_view head = fullPath.substr(0, slash);
  for (auto const& r : kRoots) {
    if (NamesEqual(head, r.longName) || NamesEqual(head, r.shortName)) {
      *root = r.key;
      *path = slash == std::string_view::npos ? std::string() : std::string(fullPath.substr(slash + 1));
      return true;
    }
  }
  return false;
}

std::string PredefinedKeyName(HKEY root) {
  for (auto const& r : kRoots)
    if (r.key == root) return r.longName;
  return {};
}

RegFileResult ParseRegFile(std::string_view bytes, std::vector<RegFileOp>* ops) {
  ops->clear();
  std::string text, why;
  if (!DecodeText(bytes, &text, &why)) return Fail(1, why);
  // Physical lines, then logical lines joined where a line ends with a backslash.
  std::vector<std::string> lines;
  {
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') {
        lines.push_back(std::move(cur));
        cur.clear();
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
  }
  bool sawHeader = false;
  bool inKey = false, keyDeleted = false;
  HKEY root = nullptr;
  std::string keyPath;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t lineNo = i + 1;
    if (!IsValidUtf8(lines[i])) return Fail(lineNo, "text is not valid UTF-8");
    std::string logical(Trim(lines[i], kBlanks));
    while (!logical.empty() && logical.back() == '\\' && logical.front() != '[' && i + 1 < lines.size()) {
      logical.pop_back();
      logical += Trim(lines[++i], kBlanks);
    }
    std::string_view l = logical;
    if (l.empty() || l.front() == ';') continue;
    if (!sawHeader) {
      if (l != kHeader) return Fail(lineNo, "missing \"Windows Registry Editor Version 5.00\"");
      sawHeader = true;
      continue;
    }
    if (l.front() == '[') {
      if (l.back() != ']') return Fail(lineNo, "key name without closing ']'");
      std::string_view name = l.substr(1, l.size() - 2);
      keyDeleted = !name.empty() && name.front() == '-';
      if (keyDeleted) name.remove_prefix(1);
      if (!SplitRegistryPath(name, &root, &keyPath)) return Fail(lineNo, "unknown root key in '" + std::string(name) + "'");
      while (!keyPath.empty() && keyPath.back() == '\\') keyPath.pop_back();
      if (keyPath.empty() || keyPath.front() == '\\') return Fail(lineNo, "bad key name");
      inKey = true;
      RegFileOp op;
      op.kind = keyDeleted ? RegFileOp::Kind::DeleteKey : RegFileOp::Kind::CreateKey;
      op.root = root;
      op.path = keyPath;
      op.line = lineNo;
      ops->push_back(std::move(op));
      continue;
    }
    if (!inKey) return Fail(lineNo, "value outside a key");
    if (keyDeleted) return Fail(lineNo, "value in a deleted key");
    RegFileOp op;
    op.root = root;
    op.path = keyPath;
    op.line = lineNo;
    std::string_view rest;
    if (l.front() == '@') {
      rest = l.substr(1);
    } else if (l.front() == '"') {
      if (!ReadQuoted(l, &op.valueName, &rest, &why)) return Fail(lineNo, why);
    } else {
      return Fail(lineNo, "expected a value name, '@' or '['");
    }
    rest = Trim(rest, kBlanks);
    if (rest.empty() || rest.front() != '=') return Fail(lineNo, "missing '='");
    if (!ParseData(rest.substr(1), &op, &why)) return Fail(lineNo, why);
    ops->push_back(std::move(op));
  }
  if (!sawHeader) return Fail(1, "missing \"Windows Registry Editor Version 5.00\"");
  return {};
}

RegFileResult ApplyRegFileOps(const std::vector<RegFileOp>& ops) {
  std::size_t failedLine = 0;
  LONG e = reg::RunInTransaction([&]() -> LONG {
    RegKey current;
    HKEY currentRoot = nullptr;
    std::string currentPath;
    for (auto const& op : ops) {
      failedLine = op.line;
      bool sameKey = current && currentRoot == op.root && currentPath == op.path;
      switch (op.kind) {
        case RegFileOp::Kind::CreateKey:
        case RegFileOp::Kind::SetValue:
          if (!sameKey) {
            current = RegKey();
            if (LONG r = RegCreateKeyEx(op.root, op.path, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, current.put())) return r;
            currentRoot = op.root;
            currentPath = op.path;
          }
          if (op.kind == RegFileOp::Kind::SetValue) {
            if (LONG r = RegSetValueEx(current.get(), op.valueName, op.type, op.data.data(),
                                       static_cast<DWORD>(op.data.size())))
              return r;
          }
          break;
        case RegFileOp::Kind::DeleteKey: {
          current = RegKey();
          RegKey k;
          LONG r = RegOpenKeyEx(op.root, op.path, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, k.put());
          if (r == ERROR_FILE_NOT_FOUND) break;  // deleting what is not there is no error
          if (r) return r;
          k = RegKey();
          if ((r = RegDeleteTree(op.root, op.path))) return r;
          break;
        }
        case RegFileOp::Kind::DeleteValue: {
          RegKey k;
          LONG r = RegOpenKeyEx(op.root, op.path, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, k.put());
          if (r == ERROR_FILE_NOT_FOUND) break;
          if (r) return r;
          r = RegDeleteValue(k.get(), op.valueName);
          if (r && r != ERROR_FILE_NOT_FOUND) return r;
          break;
        }
      }
    }
    return ERROR_SUCCESS;
  });
  if (e == ERROR_SUCCESS) return {};
  return RegFileResult{e, failedLine, "line " + std::to_string(failedLine) + ": " + FormatSystemMessage(static_cast<DWORD>(e))};
}

RegFileResult ImportRegText(std::string_view bytes) {
  std::vector<RegFileOp> ops;
  RegFileResult r = ParseRegFile(bytes, &ops);
  if (!r) return r;
  return ApplyRegFileOps(ops);
}

RegFileResult ImportRegFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return RegFileResult{ERROR_FILE_NOT_FOUND, 0, "cannot open " + file.string()};
  std::stringstream ss;
  ss << in.rdbuf();
  return ImportRegText(ss.str());
}

namespace {

constexpr const char* kEol = "\r\n";

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// REG_SZ data that the quoted form gives back byte for byte.
std::optional<std::string> PlainString(const std::vector<BYTE>& data) {
  if (data.size() < 2 || data.size() % 2 || data[data.size() - 1] || data[data.size() - 2]) return std::nullopt;
  auto s = Utf16LEBytesToUtf8(data.data(), data.size() - 2);
  if (!s || s->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return std::nullopt;
  if (RegStringData(*s) != data) return std::nullopt;
  return s;
}

void WriteValue(std::string& out, const std::string& name, DWORD type, const std::vector<BYTE>& data) {
  std::string line = name.empty() ? "@=" : Quote(name) + "=";
  if (type == REG_SZ) {
    if (auto s = PlainString(data)) {
      out += line + Quote(*s) + kEol;
      return;
    }
  }
  if (type == REG_DWORD && data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%02x%02x%02x%02x", data[3], data[2], data[1], data[0]);
    out += line + buf + kEol;
    return;
  }
  if (type == REG_BINARY) {
    line += "hex:";
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", type);
    line += buf;
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    line += buf;
    if (i + 1 < data.size()) {
      line += ",";
      if (line.size() >= 77) {
        out += line + "\\" + kEol;
        line = "  ";
      }
    }
  }
  out += line + kEol;
}

LONG ExportKey(HKEY key, const std::string& fullName, std::string& out) {
  out += "[" + fullName + "]" + kEol;
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  for (DWORD i = 0;; ++i) {
    LONG e = RegEnumValue(key, i, &name, &type, &data);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e) return e;
    WriteValue(out, name, type, data);
  }
  out += kEol;
  for (DWORD i = 0;; ++i) {
    LONG e = RegEnumKeyEx(key, i, &name);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e) return e;
    RegKey sub;
    if ((e = RegOpenKeyEx(key, name, REG_OPTION_OPEN_LINK, KEY_READ, sub.put()))) return e;
    if ((e = ExportKey(sub.get(), fullName + "\\" + name, out))) return e;
  }
  return ERROR_SUCCESS;
}

}  // namespace

LONG ExportRegText(HKEY root, std::string_view subKey, std::string* text, bool utf8) {
  RegKey key;
  if (LONG e = RegOpenKeyEx(root, subKey, 0, KEY_READ | KEY_WOW64_64KEY, key.put())) return e;
  std::string out = std::string(kHeader) + kEol + kEol;
  std::string name = PredefinedKeyName(root);
  if (!subKey.empty()) name += "\\" + std::string(subKey);
  if (LONG e = ExportKey(key.get(), name, out)) return e;
  if (utf8) {
    *text = std::move(out);
  } else {
    auto u = Utf8ToUtf16LEBytes(out);
    *text = "\xFF\xFE";
    text->append(u.begin(), u.end());
  }
  return ERROR_SUCCESS;
}

LONG ExportRegFile(HKEY root, std::string_view subKey, const std::filesystem::path& file, bool utf8) {
  std::string text;
  if (LONG e = ExportRegText(root, subKey, &text, utf8)) return e;
  return static_cast<LONG>(ReplaceFileAtomically(file, text, 0644));
}

}  // namespace win
