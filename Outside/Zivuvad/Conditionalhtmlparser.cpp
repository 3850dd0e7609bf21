#include "Outside/Zivuvad/Conditionalhtmlparser.h"

#include <cctype>
#include <string_view>
#include <vector>

namespace Conditionalhtmlparser {
namespace {

constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxNameLength = 128;

bool IsNameChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '-' || c == '.';
}

bool IsName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameLength) return false;
  for (char c : s)
    if (!IsNameChar(c)) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Frame {
  bool parentActive;  // the text around the condition is kept
  bool holds;         // the condition's value
  bool inElse;
  bool Active() const { return parentActive && (inElse ? !holds : holds); }
};

}  // namespace

std::string ParseConditionalHTML(const std::string& Html, const TGetFieldValue& GetFieldValue) {
  std::string out;
  out.reserve(Html.size());
  std::vector<Frame> stack;
  auto active = [&] { return stack.empty() || stack.back().Active(); };
  auto value = [&](const std::string& name, bool& known) {
    std::string v;
    known = GetFieldValue && GetFieldValue(name, v);
    if (!known) v.clear();
    return v;
  };
  const std::string_view text(Html);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t field = text.find("{{", i), comment = text.find("<!--", i);
    std::size_t next = std::min(field, comment);
    if (next == std::string_view::npos) {
      if (active()) out.append(text.substr(i));
      break;
    }
    if (active()) out.append(text.substr(i, next - i));
    i = next;
    if (next == field) {
      std::size_t close = text.find("}}", i + 2);
      std::string_view name = close == std::string_view::npos ? std::string_view{} : TrimBlanks(text.substr(i + 2, close - i - 2));
      if (!IsName(name)) {  // not a field: the braces are text
        if (active()) out.append("{{");
        i += 2;
        continue;
      }
      if (active()) {
        bool known = false;
        out += value(std::string(name), known);
      }
      i = close + 2;
      continue;
    }
    std::size_t close = text.find("-->", i + 4);
    if (close == std::string_view::npos) {
      if (active()) out.append(text.substr(i));
      break;
    }
    std::string_view body = TrimBlanks(text.substr(i + 4, close - i - 4));
    std::size_t end = close + 3;
    if (body.substr(0, 3) == "if " && stack.size() < kMaxDepth) {
      std::string_view cond = TrimBlanks(body.substr(3));
      bool negate = !cond.empty() && cond.front() == '!';
      if (negate) cond = TrimBlanks(cond.substr(1));
      if (IsName(cond)) {
        bool parent = active(), holds = false;
        if (parent) {
          bool known = false;
          std::string v = value(std::string(cond), known);
          holds = known && !v.empty() && v != "0";
        }
        stack.push_back({parent, negate ? !holds : holds, false});
        i = end;
        continue;
      }
    } else if (body == "else" && !stack.empty() && !stack.back().inElse) {
      stack.back().inElse = true;
      i = end;
      continue;
    } else if (body == "endif" && !stack.empty()) {
      stack.pop_back();
      i = end;
      continue;
    }
    // An ordinary comment, or syntax out of place: text.
    if (active()) out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace Conditionalhtmlparser
