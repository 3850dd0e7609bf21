// Initialisation file text: shared logic, a parser of outside bytes (every index checked against the text).
#include "Platform/files/ProfileText.h"

#include <set>

#include "Platform/core/Strings.h"

namespace win {

namespace {

struct Line {
  std::size_t begin, end;  // the line without its line break
  std::size_t next;        // where the following line starts
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t trimmedEnd = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back({pos, trimmedEnd, nl == std::string_view::npos ? text.size() : nl + 1});
    pos = lines.back().next;
  }
  return lines;
}

std::string_view LineText(std::string_view text, const Line& l) { return text.substr(l.begin, l.end - l.begin); }

// Section name of a header line, or none.
std::optional<std::string_view> SectionOf(std::string_view line) {
  const std::string_view t = Trim(line, kBlanks);
  if (t.empty() || t[0] != '[') return std::nullopt;
  const auto close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1), kBlanks);
}

// Key and raw value of a "key=value" line (not a comment), or none.
std::optional<std::pair<std::string_view, std::string_view>> KeyOf(std::string_view line) {
  const std::string_view t = Trim(line, kBlanks);
  if (t.empty() || t[0] == ';' || t[0] == '[') return std::nullopt;
  const auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(Trim(t.substr(0, eq), kBlanks), Trim(t.substr(eq + 1), kBlanks));
}

struct Spot {
  std::optional<std::size_t> sectionLine;  // header of the section
  std::optional<std::size_t> keyLine;      // the key's line inside it
  std::size_t lastLineOfSection = 0;       // last non-empty line of the section
  std::size_t endOfSection = 0;            // first line after the section (its next header)
};

Spot Find(std::string_view text, const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Spot spot;
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = LineText(text, lines[i]);
    if (auto name = SectionOf(line)) {
      if (inSection) spot.endOfSection = i;
      inSection = !spot.sectionLine && NamesEqual(*name, section);
      if (inSection) spot.sectionLine = spot.lastLineOfSection = i;
      continue;
    }
    if (!inSection) continue;
    if (!Trim(line, kBlanks).empty()) spot.lastLineOfSection = i;
    if (auto kv = KeyOf(line); kv && !spot.keyLine && !key.empty() && NamesEqual(kv->first, key)) spot.keyLine = i;
  }
  if (inSection) spot.endOfSection = lines.size();
  return spot;
}

}  // namespace

std::optional<std::string> ProfileValue(std::string_view text, std::string_view section, std::string_view key) {
  const auto lines = SplitLines(text);
  const Spot spot = Find(text, lines, section, key);
  if (!spot.keyLine) return std::nullopt;
  std::string value(KeyOf(LineText(text, lines[*spot.keyLine]))->second);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

std::string ProfileWithValue(std::string_view text, std::string_view section, std::string_view key,
                             const std::optional<std::string>& value) {
  const auto lines = SplitLines(text);
  const Spot spot = Find(text, lines, section, key);
  // New lines take the file's own line ends; a new file gets Windows' CRLF.
  const std::string eol = text.find("\r\n") != std::string_view::npos || text.empty() ? "\r\n" : "\n";
  const std::string newLine = value ? std::string(key) + "=" + *value : std::string();
  std::string out;
  if (spot.keyLine) {
    const Line& l = lines[*spot.keyLine];
    out = text.substr(0, l.begin);
    // The key keeps the spelling the file gives it.
    if (value) return out.append(KeyOf(LineText(text, l))->first).append("=").append(*value).append(text.substr(l.end));
    return out.append(text.substr(l.next));
  }
  if (!value) return std::string(text);
  if (spot.sectionLine) {
    const Line& l = lines[spot.lastLineOfSection];
    return out.append(text.substr(0, l.end)).append(eol).append(newLine).append(text.substr(l.end));
  }
  out = text;
  if (!out.empty() && out.back() != '\n') out += eol;
  return out.append("[").append(section).append("]").append(eol).append(newLine).append(eol);
}

std::string ProfileWithoutSection(std::string_view text, std::string_view section) {
  const auto lines = SplitLines(text);
  const Spot spot = Find(text, lines, section, {});
  if (!spot.sectionLine) return std::string(text);
  const std::size_t from = lines[*spot.sectionLine].begin;
  const std::size_t to = spot.endOfSection < lines.size() ? lines[spot.endOfSection].begin : text.size();
  return std::string(text.substr(0, from)).append(text.substr(to));
}

std::vector<std::string> ProfileSectionLines(std::string_view text, std::string_view section) {
  const auto lines = SplitLines(text);
  const Spot spot = Find(text, lines, section, {});
  std::vector<std::string> out;
  if (!spot.sectionLine) return out;
  for (std::size_t i = *spot.sectionLine + 1; i < spot.endOfSection; ++i) {
    const std::string_view line = LineText(text, lines[i]);
    if (auto kv = KeyOf(line)) {
      out.emplace_back(kv->first).append("=").append(kv->second);
    } else if (const std::string_view t = Trim(line, kBlanks); !t.empty()) {
      out.emplace_back(t);
    }
  }
  return out;
}

std::vector<std::string> ProfileKeyNames(std::string_view text, std::string_view section) {
  const auto lines = SplitLines(text);
  const Spot spot = Find(text, lines, section, {});
  std::vector<std::string> out;
  if (!spot.sectionLine) return out;
  std::set<std::string> seen;  // upper-cased, so a section of many keys stays linear
  for (std::size_t i = *spot.sectionLine + 1; i < spot.endOfSection; ++i)
    if (auto kv = KeyOf(LineText(text, lines[i])); kv && !kv->first.empty() && seen.insert(UpcaseName(kv->first)).second)
      out.emplace_back(kv->first);
  return out;
}

std::vector<std::string> ProfileSectionNames(std::string_view text) {
  std::vector<std::string> names;
  std::set<std::string> seen;  // upper-cased, so a file of many headers stays linear
  for (const Line& l : SplitLines(text)) {
    auto name = SectionOf(LineText(text, l));
    if (name && seen.insert(UpcaseName(*name)).second) names.emplace_back(*name);
  }
  return names;
}

}  // namespace win
