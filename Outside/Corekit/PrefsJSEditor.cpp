#include "Outside/Corekit/PrefsJSEditor.h"

#include <sys/stat.h>

#include <charconv>

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/AtomicFile.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"

namespace Corekit {

namespace {

// Firefox's own file stays far below this; a larger one is not a preferences file.
constexpr std::size_t kMaxPrefsBytes = 16u << 20;
constexpr int kCsidlAppData = 0x1a;

bool Blank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(const std::string& s, std::size_t& p) {
  while (p < s.size() && Blank(s[p])) ++p;
}

// A string literal at p ("..." or '...'); p moves past it. False when it does not end on the line.
bool SkipString(const std::string& s, std::size_t& p) {
  if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) return false;
  const char quote = s[p++];
  while (p < s.size()) {
    if (s[p] == '\\') {
      if (p + 1 >= s.size()) return false;
      p += 2;
    } else if (s[p++] == quote) {
      return true;
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hexadecimal digits at p, or none.
std::optional<std::uint32_t> Hex(const std::string& s, std::size_t p, int count) {
  if (p + count > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const int d = HexDigit(s[p + i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// The text of a whole string literal (quotes included), its escapes resolved. \uXXXX and \xHH
// are UTF-16 code units, so a run of them (a surrogate pair among them) is converted at once.
std::optional<std::string> Unquote(const std::string& literal) {
  if (literal.size() < 2) return std::nullopt;
  std::string out;
  std::u16string units;
  auto flush = [&] {
    out += win::Utf16ToUtf8(units);
    units.clear();
  };
  for (std::size_t p = 1; p + 1 < literal.size(); ++p) {
    const char c = literal[p];
    if (c != '\\') {
      flush();
      out += c;
      continue;
    }
    const char e = literal[++p];
    const int digits = e == 'u' ? 4 : e == 'x' ? 2 : 0;
    if (digits) {
      if (auto v = Hex(literal, p + 1, digits)) {
        units += static_cast<char16_t>(*v);
        p += digits;
        continue;
      }
    }
    flush();
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += e;  // \\, \", \' and any other escaped character stand for themselves
    }
  }
  flush();
  return out;
}

// Whether a value's text is a literal this file format allows: a string, an integer, true or false.
bool IsValueLiteral(const std::string& v) {
  if (v == "true" || v == "false") return true;
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    std::size_t p = 0;
    return SkipString(v, p) && p == v.size();
  }
  std::size_t p = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  return p < v.size() && v.find_first_not_of("0123456789", p) == std::string::npos;
}

// Parses `user_pref(<string>, <value>);` on one line; the value's place in the line.
bool ParsePref(const std::string& line, std::string& name, std::size_t& valueAt, std::size_t& valueLen) {
  std::size_t p = 0;
  SkipBlanks(line, p);
  static const std::string kCall = "user_pref";
  if (line.compare(p, kCall.size(), kCall) != 0) return false;
  p += kCall.size();
  SkipBlanks(line, p);
  if (p >= line.size() || line[p++] != '(') return false;
  SkipBlanks(line, p);
  const std::size_t nameAt = p;
  if (!SkipString(line, p)) return false;
  auto decoded = Unquote(line.substr(nameAt, p - nameAt));
  if (!decoded || decoded->empty()) return false;
  SkipBlanks(line, p);
  if (p >= line.size() || line[p++] != ',') return false;
  SkipBlanks(line, p);
  const std::size_t at = p;
  if (p < line.size() && (line[p] == '"' || line[p] == '\'')) {
    if (!SkipString(line, p)) return false;
  } else {
    while (p < line.size() && !Blank(line[p]) && line[p] != ')') ++p;
  }
  const std::size_t len = p - at;
  if (!IsValueLiteral(line.substr(at, len))) return false;
  SkipBlanks(line, p);
  if (p >= line.size() || line[p++] != ')') return false;
  SkipBlanks(line, p);
  if (p >= line.size() || line[p] != ';') return false;
  name = *decoded;
  valueAt = at;
  valueLen = len;
  return true;
}

// Whether a block comment is still open at the end of `line`, given whether one was at its start
// (strings are skipped, so "/*" inside a value opens nothing).
bool CommentOpenAfter(const std::string& line, bool open) {
  for (std::size_t p = 0; p < line.size();) {
    if (open) {
      const std::size_t end = line.find("*/", p);
      if (end == std::string::npos) return true;
      open = false;
      p = end + 2;
    } else if (line[p] == '"' || line[p] == '\'') {
      if (!SkipString(line, p)) return false;
    } else if (line.compare(p, 2, "//") == 0 || line[p] == '#') {
      return false;
    } else if (line.compare(p, 2, "/*") == 0) {
      open = true;
      p += 2;
    } else {
      ++p;
    }
  }
  return open;
}

bool g_restoring = false;

}  // namespace

std::string TPrefsJSEditor::Quote(const std::string& Text) {
  std::string out = "\"";
  for (unsigned char c : Text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void TPrefsJSEditor::LoadText(std::string Text) {
  lines_.clear();
  commentOpenAtEnd_ = false;
  fileName_.clear();
  fromFile_ = false;
  bool comment = false;
  std::size_t start = 0;
  while (start < Text.size()) {
    std::size_t nl = Text.find('\n', start);
    TLine line;
    if (nl == std::string::npos) {
      line.text = Text.substr(start);
      start = Text.size();
    } else {
      const bool crlf = nl > start && Text[nl - 1] == '\r';
      line.text = Text.substr(start, nl - start - (crlf ? 1 : 0));
      line.end = crlf ? "\r\n" : "\n";
      start = nl + 1;
    }
    if (!comment) ParsePref(line.text, line.name, line.valueAt, line.valueLen);
    comment = line.name.empty() ? CommentOpenAfter(line.text, comment)
                                : CommentOpenAfter(line.text.substr(line.valueAt + line.valueLen), false);
    lines_.push_back(std::move(line));
  }
  commentOpenAtEnd_ = comment;
}

bool TPrefsJSEditor::LoadFile(const std::string& FileName) {
  const std::string norm = win::NormalizeWinPath(FileName);
  if (win::GetPathKind(norm) != win::PathKind::DriveAbsolute) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string text;
  const win::DWORD rc = Zvhelper::ReadWholeFile(norm, kMaxPrefsBytes, text);
  if (rc != win::ERROR_SUCCESS && rc != win::ERROR_FILE_NOT_FOUND) {
    win::SetLastError(rc);
    return false;
  }
  LoadText(std::move(text));
  fileName_ = norm;
  fromFile_ = true;
  return true;
}

bool TPrefsJSEditor::Load(const std::string& ProfileName) {
  const std::string appData = Zvregistry::GetFolderLocStr(kCsidlAppData);
  if (appData.empty()) return false;
  const std::string firefox = appData + "\\Mozilla\\Firefox";
  const std::string ini = firefox + "\\profiles.ini";
  std::string sections;
  win::GetPrivateProfileSectionNames(sections, 0x7FFFFFFF, ini);
  std::string chosen;
  bool chosenIsDefault = false;
  for (const std::string& section : win::SplitString(sections, '\0')) {
    if (section.size() < 7 || !win::NamesEqual(section.substr(0, 7), "Profile")) continue;
    const std::string name = Zvregistry::GetPPString(ini, section, "Name", "");
    const bool isDefault = Zvregistry::GetPPString(ini, section, "Default", "0") == "1";
    std::string path = Zvregistry::GetPPString(ini, section, "Path", "");
    if (path.empty()) continue;
    const bool relative = Zvregistry::GetPPString(ini, section, "IsRelative", "1") != "0";
    for (char& c : path)
      if (c == '/') c = '\\';
    if (relative) {
      // A relative path stays inside the Firefox folder.
      bool escapes = win::GetPathKind(path) != win::PathKind::Relative;
      for (const std::string& part : win::SplitString(path, '\\')) escapes = escapes || part == "..";
      if (escapes) continue;
      path = firefox + "\\" + path;
    }
    const bool wanted = ProfileName.empty() ? chosen.empty() || (isDefault && !chosenIsDefault) : name == ProfileName;
    if (wanted) {
      chosen = path;
      chosenIsDefault = isDefault;
      if (!ProfileName.empty()) break;
    }
  }
  if (chosen.empty()) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  return LoadFile(chosen + "\\prefs.js");
}

std::string TPrefsJSEditor::Text() const {
  std::string out;
  for (const auto& l : lines_) out += l.text + l.end;
  return out;
}

const TPrefsJSEditor::TLine* TPrefsJSEditor::Find(const std::string& Name) const {
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
    if (it->name == Name) return &*it;
  return nullptr;
}

bool TPrefsJSEditor::HasUserPref(const std::string& Name) const { return Find(Name) != nullptr; }

std::optional<std::string> TPrefsJSEditor::GetUserPrefRaw(const std::string& Name) const {
  const TLine* l = Find(Name);
  if (!l) return std::nullopt;
  return l->text.substr(l->valueAt, l->valueLen);
}

std::int64_t TPrefsJSEditor::GetUserPrefIntegerValueDef(const std::string& Name, std::int64_t Default) const {
  auto raw = GetUserPrefRaw(Name);
  if (!raw || raw->empty() || (*raw)[0] == '"' || (*raw)[0] == '\'') return Default;
  const char* begin = raw->data() + ((*raw)[0] == '+' ? 1 : 0);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(begin, raw->data() + raw->size(), v);
  return ec == std::errc() && end == raw->data() + raw->size() ? v : Default;
}

bool TPrefsJSEditor::GetUserPrefBooleanValueDef(const std::string& Name, bool Default) const {
  auto raw = GetUserPrefRaw(Name);
  if (raw == "true") return true;
  if (raw == "false") return false;
  return Default;
}

std::string TPrefsJSEditor::GetUserPrefStringValueDef(const std::string& Name, const std::string& Default) const {
  auto raw = GetUserPrefRaw(Name);
  if (!raw || raw->empty() || ((*raw)[0] != '"' && (*raw)[0] != '\'')) return Default;
  return Unquote(*raw).value_or(Default);
}

std::string TPrefsJSEditor::LineEnd() const {
  for (const auto& l : lines_)
    if (!l.end.empty()) return l.end;
  return "\r\n";  // what Firefox writes on Windows
}

bool TPrefsJSEditor::Record(const std::string& Name) {
  if (!fromFile_ || g_restoring || !Zvregistry::Backup_Running()) return true;
  auto old = GetUserPrefRaw(Name);
  UndoCenter::Record r{"pref", {fileName_, Name, old ? "1" : "0", old.value_or("")}};
  if (win::DWORD rc = detail::RecordOnce("pref:" + win::UpcaseName(fileName_) + ":" + Name, r)) {
    win::SetLastError(rc);
    return false;
  }
  return true;
}

bool TPrefsJSEditor::SetUserPrefRaw(const std::string& Name, const std::optional<std::string>& Raw, bool Create) {
  if (Name.empty() || (Raw && !IsValueLiteral(*Raw))) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  const TLine* found = Find(Name);
  if (!found && (!Create || !Raw)) return !Raw;
  if (found && Raw && GetUserPrefRaw(Name) == Raw) return true;
  if (!Record(Name)) return false;
  if (!Raw) {
    std::erase_if(lines_, [&](const TLine& l) { return l.name == Name; });
    return true;
  }
  if (found) {
    TLine& l = const_cast<TLine&>(*found);
    l.text.replace(l.valueAt, l.valueLen, *Raw);
    l.valueLen = Raw->size();
    return true;
  }
  // A new pref goes at the end, on a line of its own; at the start when the file ends inside a
  // comment, where Firefox would not see it.
  const std::string end = LineEnd();
  if (!commentOpenAtEnd_ && !lines_.empty() && lines_.back().end.empty()) lines_.back().end = end;
  TLine l;
  l.text = "user_pref(" + Quote(Name) + ", ";
  l.valueAt = l.text.size();
  l.valueLen = Raw->size();
  l.text += *Raw + ");";
  l.end = end;
  l.name = Name;
  if (commentOpenAtEnd_) lines_.insert(lines_.begin(), std::move(l));
  else lines_.push_back(std::move(l));
  return true;
}

bool TPrefsJSEditor::SetUserPrefIntegerValue(const std::string& Name, std::int64_t Value, bool Create) {
  return SetUserPrefRaw(Name, std::to_string(Value), Create);
}

bool TPrefsJSEditor::SetUserPrefBooleanValue(const std::string& Name, bool Value, bool Create) {
  return SetUserPrefRaw(Name, std::string(Value ? "true" : "false"), Create);
}

bool TPrefsJSEditor::SetUserPrefStringValue(const std::string& Name, const std::string& Value, bool Create) {
  return SetUserPrefRaw(Name, Quote(Value), Create);
}

bool TPrefsJSEditor::Save() {
  if (!fromFile_) {
    win::SetLastError(win::ERROR_INVALID_FUNCTION);
    return false;
  }
  auto host = win::HostPathFromWinPath(fileName_);
  if (!host) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return false;
  }
  // The profile's file keeps its permissions; a new one is the account's own.
  struct stat st {};
  const unsigned mode = ::stat(host->c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  if (win::DWORD rc = win::ReplaceFileAtomically(*host, Text(), mode)) {
    win::SetLastError(rc);
    return false;
  }
  return true;
}

unsigned long RestorePrefValue(const std::string& FileName, const std::string& Name,
                               const std::optional<std::string>& Raw) {
  TPrefsJSEditor editor;
  if (!editor.LoadFile(FileName)) return win::GetLastError();
  if (!Raw && !editor.HasUserPref(Name)) return win::ERROR_SUCCESS;
  g_restoring = true;
  const bool set = editor.SetUserPrefRaw(Name, Raw, true);
  g_restoring = false;
  if (!set) return win::GetLastError();
  return editor.Save() ? win::ERROR_SUCCESS : win::GetLastError();
}

}  // namespace Corekit
