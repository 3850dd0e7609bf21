#include "Linkrit/LK_Common.h"

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>

#include "Outside/Corekit/Encodedecode.h"
#include "Outside/Corekit/Stringhelper.h"
#include "Platform/core/Strings.h"

namespace Linkrit {

namespace {

constexpr char kSep = '\x1D';

TSweepErrorList g_sweepErrors;
int g_openProblemCount = 0;
// How many unfixed problems each identity (plug-in, type, parameters) has, so the duplicate
// test of a scan with thousands of problems does not compare each with all before it.
std::unordered_map<std::string, int> g_unfixed;
std::atomic<bool> g_cancelled{false};
std::map<std::string, TIgnoredProblem> g_ignored;

// Keys of shell entries that name no file of their own; their problems are never reported.
const std::set<std::string>& ExcludedKeys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    for (const char* key : {"HKEY_CLASSES_ROOT\\csc\\shell", "HKEY_CLASSES_ROOT\\SketchObj.SketchInk\\DefaultIcon",
                            "HKEY_CLASSES_ROOT\\SketchObj.SketchInk.1\\DefaultIcon",
                            "HKEY_CLASSES_ROOT\\HWXInk.E-Ink.1\\DefaultIcon", "HKEY_CLASSES_ROOT\\HWXInk.E-Ink\\DefaultIcon",
                            "HKEY_CLASSES_ROOT\\mapi\\shell", "HKEY_CLASSES_ROOT\\Search.CustomWordbreaker.1\\CLSID",
                            "HKEY_CLASSES_ROOT\\Search.CustomWordbreaker\\CLSID",
                            "HKEY_CLASSES_ROOT\\HeaderFooter.HeaderFooter.1\\CLSID"})
      k.insert(win::UpcaseName(key));
    return k;
  }();
  return keys;
}

// The value of the first parameter named `name`; nullopt when there is none.
std::optional<std::string> ParamValue(const std::vector<std::string>& params, std::string_view name) {
  for (const auto& p : params) {
    const auto colon = p.find(':');
    if (colon == std::string::npos) {
      if (p == name) return std::string();
      continue;
    }
    if (std::string_view(p).substr(0, colon) == name) return p.substr(colon + 1);
  }
  return std::nullopt;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string FilePart(const std::string& value) {
  const auto cut = value.find_last_of("\\:");
  return cut == std::string::npos ? value : value.substr(cut + 1);
}

// The display text of a shell verb key under HKEY_CLASSES_ROOT.
std::string ActionText(const std::string& value) {
  const auto slash = value.find('\\');
  if (slash == std::string::npos || win::UpcaseName(value.substr(0, slash)) != "HKEY_CLASSES_ROOT") return value;
  std::string key = value.substr(slash + 1);
  auto last = key.rfind('\\');
  if (Lower(last == std::string::npos ? key : key.substr(last + 1)) == "command" && last != std::string::npos)
    key.erase(last);
  std::string text = Zvregistry::GetRegStringValueDef(win::HKEY_CLASSES_ROOT, key, "MUIVerb", "");
  if (!text.empty() && text[0] == '@') {
    std::string file;
    unsigned id = 0;
    text = Stringhelper::ExtractResFileAndIDFromString(text, file, id) ? Stringhelper::GetResourceString(file, id)
                                                                       : std::string();
  }
  if (win::Trim(text).empty()) text = Zvregistry::GetRegStringValueDef(win::HKEY_CLASSES_ROOT, key, "", "");
  if (text.empty()) {
    last = key.rfind('\\');
    text = last == std::string::npos ? key : key.substr(last + 1);
    static const std::pair<const char*, const char*> kVerbs[] = {{"open", "Open"},       {"edit", "Edit"},
                                                                  {"print", "Print"},     {"explore", "Explorer"},
                                                                  {"openas", "Open With..."}, {"find", "Search..."}};
    for (const auto& [verb, shown] : kVerbs)
      if (Lower(text) == verb) text = shown;
  }
  return Stringhelper::RemoveAccelChar(text);
}

std::string ApplyModifier(const std::string& name, const std::string& modifier, const std::string& value,
                          const std::string& viewPrefix) {
  if (modifier == "short") {
    static const std::pair<const char*, const char*> kRoots[] = {
        {"HKEY_CLASSES_ROOT", "HKCR"}, {"HKEY_CURRENT_USER", "HKCU"},   {"HKEY_LOCAL_MACHINE", "HKLM"},
        {"HKEY_USERS", "HKU"},         {"HKEY_CURRENT_CONFIG", "HKCC"}, {"HKEY_DYN_DATA", "HKDD"}};
    const auto slash = value.find('\\');
    if (slash == std::string::npos) return value;
    for (const auto& [root, shortName] : kRoots)
      if (value.compare(0, slash, root) == 0) return shortName + value.substr(slash);
    return value;
  }
  if (modifier == "lastpart") {
    const auto slash = value.rfind('\\');
    return slash == std::string::npos ? value : value.substr(slash + 1);
  }
  if (modifier == "nomain") {
    const auto slash = value.find('\\');
    return slash == std::string::npos ? value : value.substr(slash + 1);
  }
  if (modifier == "action") return ActionText(value);
  if (modifier == "path") {
    const auto cut = value.find_last_of("\\:");
    std::string folder = cut == std::string::npos ? std::string() : value.substr(0, cut + 1);
    if (folder.size() >= 4 && folder.back() == '\\') folder.pop_back();
    return folder;
  }
  if (modifier == "name") return FilePart(value);
  if (modifier == "namenoext") {
    std::string file = FilePart(value);
    const auto dot = file.rfind('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
  }
  if (modifier == "ext") return Stringhelper::ParamX(value, 2, "\\");
  if (modifier == "regjump") {
    const std::string shown = Stringhelper::HtmlEscape(value);
    return "<a href=\"regjump:" + Stringhelper::HtmlEscape(viewPrefix) + ":" + shown + "\">" + shown + "</a>";
  }
  if (modifier.empty() && name == "missingfile") {
    std::string out = Stringhelper::RemoveQuotationMarks(value);
    if (value.size() >= 4 && !out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    return out;
  }
  return value;
}

std::string KeyField(const std::string& text) { return text.empty() ? std::string("\"-\"") : text; }

void ParseStoredEntries(win::HKEY root, const std::string& path) {
  std::vector<std::pair<std::string, std::string>> values;
  if (!Zvregistry::EnumRegValuesEx(root, path, values)) return;
  for (const auto& [name, data] : values) {
    std::string key;
    TIgnoredProblem entry;
    if (ParseIgnoredEntry(name, data, key, entry)) g_ignored[key] = std::move(entry);
  }
}

// Plug-in, type and parameters, each length-prefixed, so no two identities share a text.
std::string Identity(const std::string& pluginKey, int problemType, const std::vector<std::string>& params) {
  std::string id = std::to_string(pluginKey.size()) + ':' + pluginKey + std::to_string(problemType) + ';';
  for (const auto& p : params) id += std::to_string(p.size()) + ':' + p;
  return id;
}

std::string Identity(const TSweepError& e) { return Identity(e.PluginKey, e.ProblemType, e.Params); }

}  // namespace

TSweepErrorList& SweepErrors() { return g_sweepErrors; }
int OpenProblemCount() { return g_openProblemCount; }

bool HasUnfixedTwin(const std::string& pluginKey, int problemType, const std::vector<std::string>& params) {
  const auto it = g_unfixed.find(Identity(pluginKey, problemType, params));
  return it != g_unfixed.end() && it->second > 0;
}

void AppendSweepError(std::unique_ptr<TSweepError> problem) {
  if (problem->Visible && !problem->Fixed) ++g_openProblemCount;
  if (!problem->Fixed) ++g_unfixed[Identity(*problem)];
  g_sweepErrors.push_back(std::move(problem));
}

void ClearSweepErrors() {
  g_sweepErrors.clear();
  g_openProblemCount = 0;
  g_unfixed.clear();
}

std::atomic<bool>& Cancelled() { return g_cancelled; }

bool IsOpen(std::size_t i) {
  return i < g_sweepErrors.size() && g_sweepErrors[i]->Visible && !g_sweepErrors[i]->Fixed;
}

bool IsSelectedOpen(std::size_t i) { return IsOpen(i) && g_sweepErrors[i]->Selected; }

void SetFixed(std::size_t i, bool value) {
  if (i >= g_sweepErrors.size() || g_sweepErrors[i]->Fixed == value) return;
  const bool wasOpen = IsOpen(i);
  g_sweepErrors[i]->Fixed = value;
  g_unfixed[Identity(*g_sweepErrors[i])] += value ? -1 : 1;
  const bool isOpen = IsOpen(i);
  if (wasOpen && !isOpen) --g_openProblemCount;
  if (!wasOpen && isOpen) ++g_openProblemCount;
}

bool IsExcludedKey(const std::string& key) { return ExcludedKeys().count(win::UpcaseName(key)) != 0; }

std::string ExpandTemplate(const std::string& templateText, const std::vector<std::string>& params) {
  std::string out;
  std::string rest = templateText;
  // Each pass consumes at least the "#" it found, so the loop ends.
  for (;;) {
    const auto open = rest.find('#');
    if (open == std::string::npos) {
      out += rest;
      return out;
    }
    out.append(rest, 0, open);
    rest.erase(0, open + 1);
    const auto close = rest.find('#');
    if (close == std::string::npos) {
      out += '#';
      out += rest;
      return out;
    }
    const std::string token = rest.substr(0, close);
    const auto colon = token.find(':');
    const std::string name = colon == std::string::npos ? token : token.substr(0, colon);
    const std::string modifier = colon == std::string::npos ? std::string() : token.substr(colon + 1);
    std::string value = ParamValue(params, name).value_or("");
    const std::string viewPrefix = value.substr(0, 2);
    if (value.find("32:") != std::string::npos || value.find("64:") != std::string::npos)
      value.erase(0, value.find(':') + 1);
    if (value.empty()) {
      // The closing "#" opens the next search, so an unknown placeholder stays as written.
      out += '#';
      continue;
    }
    rest.erase(0, close + 1);
    value = ApplyModifier(name, modifier, value, viewPrefix);
    for (char& c : value)
      if (c == '\0') c = '?';
    out += value;
  }
}

TRegistryTarget GetRegistryTarget(const TSweepError& problem, const std::string& keyParam,
                                  const std::string& valueParam) {
  using namespace Zvregistry;
  TRegistryTarget t;
  std::string key = ParamValue(problem.Params, keyParam).value_or("");
  if (key.rfind("32:", 0) == 0) {
    t.View = Views({rvDefault});
    key.erase(0, 3);
  } else if (key.rfind("64:", 0) == 0) {
    t.View = Views({rv64Bit});
    key.erase(0, 3);
  } else {
    t.View = Views({rvNative});
  }
  const auto slash = key.find('\\');
  t.Root = GetMainKeyFromString(slash == std::string::npos ? key : key.substr(0, slash));
  if (slash != std::string::npos) t.KeyPath = key.substr(slash + 1);
  t.ValueName = ParamValue(problem.Params, valueParam).value_or("");
  return t;
}

std::string ProblemKey(const TSweepError& problem) {
  const std::string rawKey = ParamValue(problem.Params, "existingkey").value_or("");
  const TRegistryTarget t = GetRegistryTarget(problem, "existingkey", "existingvalue");
  std::string existing = ExpandTemplate("#existingfile#", problem.Params);
  if (existing == "#existingfile#") existing.clear();
  std::string url = ExpandTemplate("#url#", problem.Params);
  if (url == "#url#") url.clear();
  const auto root = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(t.Root));
  std::string key = rawKey.rfind("64:", 0) == 0 ? "64:" : "32:";
  key += std::to_string(root);
  for (const std::string& field : {Encodedecode::EncodeQuotedPrintable(t.KeyPath, true),
                                   Encodedecode::EncodeQuotedPrintable(t.ValueName, true), existing, url}) {
    key += kSep;
    key += KeyField(field);
  }
  return key;
}

std::map<std::string, TIgnoredProblem>& IgnoredProblems() { return g_ignored; }

bool ParseIgnoredEntry(const std::string& name, const std::string& data, std::string& key, TIgnoredProblem& entry) {
  const std::string run(3, kSep);
  const auto cut = data.find(run);
  if (cut == std::string::npos) return false;
  const std::string rest = data.substr(cut + 3);
  const auto pluginEnd = rest.find(kSep);
  if (pluginEnd == std::string::npos || pluginEnd == 0) return false;
  const auto textEnd = rest.find(kSep, pluginEnd + 1);
  if (textEnd == std::string::npos) return false;
  key = data.substr(0, cut);
  entry.EntryName = name;
  entry.EntryPlugin = rest.substr(0, pluginEnd);
  entry.EntryTextA = Encodedecode::DecodeQuotedPrintable(rest.substr(pluginEnd + 1, textEnd - pluginEnd - 1));
  entry.EntryTextB = Encodedecode::DecodeQuotedPrintable(rest.substr(textEnd + 1));
  return true;
}

void LoadIgnoredProblems() {
  g_ignored.clear();
  const std::string path = std::string(Zvregistry::kProductRegKey) + "\\Linkrit\\IgnoredProblems";
  // The machine-wide product key first; the user's own entries join it.
  ParseStoredEntries(win::HKEY_LOCAL_MACHINE, path);
  ParseStoredEntries(win::HKEY_CURRENT_USER, path);
}

}  // namespace Linkrit
