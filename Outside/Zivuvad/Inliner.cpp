#include "Outside/Zivuvad/Inliner.h"

#include <cctype>
#include <map>
#include <optional>
#include <string_view>

namespace Inliner {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The attributes of a start tag's inside (after its name, before '>').
std::map<std::string, std::string> Attributes(std::string_view inside) {
  std::map<std::string, std::string> attrs;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < inside.size() && (std::isspace(static_cast<unsigned char>(inside[i])) || inside[i] == '/')) ++i;
  };
  while (true) {
    skip();
    if (i >= inside.size()) break;
    std::size_t start = i;
    while (i < inside.size() && !std::isspace(static_cast<unsigned char>(inside[i])) && inside[i] != '=' &&
           inside[i] != '/')
      ++i;
    std::string name = Lower(inside.substr(start, i - start));
    while (i < inside.size() && std::isspace(static_cast<unsigned char>(inside[i]))) ++i;
    std::string value;
    if (i < inside.size() && inside[i] == '=') {
      ++i;
      while (i < inside.size() && std::isspace(static_cast<unsigned char>(inside[i]))) ++i;
      if (i < inside.size() && (inside[i] == '"' || inside[i] == '\'')) {
        char q = inside[i++];
        std::size_t end = inside.find(q, i);
        if (end == std::string_view::npos) end = inside.size();
        value = std::string(inside.substr(i, end - i));
        i = end < inside.size() ? end + 1 : end;
      } else {
        start = i;
        while (i < inside.size() && !std::isspace(static_cast<unsigned char>(inside[i]))) ++i;
        value = std::string(inside.substr(start, i - start));
      }
    }
    if (!name.empty() && !attrs.count(name)) attrs[name] = value;
    if (i == start) ++i;  // always move on
  }
  return attrs;
}

// Start of the next tag named `tag` (lower case) at or after `from`, or npos.
std::size_t FindTag(const std::string& lower, std::string_view tag, std::size_t from) {
  std::string open = "<" + std::string(tag);
  for (std::size_t at = lower.find(open, from); at != std::string::npos; at = lower.find(open, at + 1)) {
    std::size_t after = at + open.size();
    if (after >= lower.size() || std::isspace(static_cast<unsigned char>(lower[after])) || lower[after] == '>' ||
        lower[after] == '/')
      return at;
  }
  return std::string::npos;
}

std::string Escaped(std::string content, std::string_view closer) {
  // "</script" -> "<\/script", whatever the case of the name.
  std::string lower = Lower(content);
  std::string out;
  std::size_t i = 0;
  for (std::size_t at = lower.find(closer); at != std::string::npos; at = lower.find(closer, at + 1)) {
    out.append(content, i, at + 1 - i);
    out += '\\';
    i = at + 1;
  }
  out.append(content, i, std::string::npos);
  return out;
}

}  // namespace

std::string InlineExternalResources(const std::string& Html, const TReadResource& ReadResource) {
  const std::string lower = Lower(Html);
  std::string out;
  out.reserve(Html.size());
  std::size_t i = 0;
  while (i < Html.size()) {
    std::size_t script = FindTag(lower, "script", i), link = FindTag(lower, "link", i);
    std::size_t at = std::min(script, link);
    if (at == std::string::npos) break;
    std::size_t tagEnd = Html.find('>', at);
    if (tagEnd == std::string::npos) break;
    bool isScript = at == script;
    std::size_t nameEnd = at + (isScript ? 7 : 5);
    std::string_view inside(Html.data() + nameEnd, tagEnd - nameEnd);
    auto attrs = Attributes(inside);
    std::string content;
    if (isScript) {
      std::size_t close = lower.find("</script", tagEnd);
      std::size_t closeEnd = close == std::string::npos ? std::string::npos : Html.find('>', close);
      auto src = attrs.find("src");
      if (closeEnd != std::string::npos && src != attrs.end() && !src->second.empty() && ReadResource &&
          ReadResource(src->second, content)) {
        out.append(Html, i, at - i);
        out += "<script>" + Escaped(content, "</script") + "</script>";
        i = closeEnd + 1;
        continue;
      }
      // Not inlined: copy through its end, so its body is never read as markup.
      std::size_t upTo = closeEnd == std::string::npos ? tagEnd : closeEnd;
      out.append(Html, i, upTo + 1 - i);
      i = upTo + 1;
      continue;
    }
    auto rel = attrs.find("rel");
    auto href = attrs.find("href");
    if (rel != attrs.end() && Lower(rel->second) == "stylesheet" && href != attrs.end() && !href->second.empty() &&
        ReadResource && ReadResource(href->second, content)) {
      out.append(Html, i, at - i);
      out += "<style>" + Escaped(content, "</style") + "</style>";
    } else {
      out.append(Html, i, tagEnd + 1 - i);
    }
    i = tagEnd + 1;
  }
  if (i < Html.size()) out.append(Html, i, std::string::npos);
  return out;
}

}  // namespace Inliner
