#include "Outside/Vodudezi/ProgramKnowledge.h"

#include <vector>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"

namespace Vodudezi {

namespace {

constexpr std::size_t kFields = 9;

bool KnownAction(const std::string& action) {
  return action.empty() || action == "remove" || action == "suggest_remove" || action == "suggest_remove_soft";
}

}  // namespace

std::optional<TProgramKnowledge> ParseProgramKnowledge(std::string_view text, std::string& error) {
  if (text.size() > kMaxKnowledgeBytes) {
    error = "larger than " + std::to_string(kMaxKnowledgeBytes) + " bytes";
    return std::nullopt;
  }
  if (!win::IsValidUtf8(text)) {
    error = "not UTF-8 text";
    return std::nullopt;
  }
  TProgramKnowledge table;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return std::nullopt;
    };
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return fail("a control character");
    std::vector<std::string> f = win::SplitString(line, '\t');
    if (f.size() != kFields) return fail(std::to_string(f.size()) + " fields, not " + std::to_string(kFields));
    if (f[0].empty() || f[0].find_first_of("\\/:") != std::string::npos) return fail("no plain program file name");
    if (!KnownAction(f[2])) return fail("unknown action '" + f[2] + "'");
    if (f[2].empty() && !f[7].empty()) return fail("a recommendation without an action");
    if (table.size() >= kMaxKnowledgePrograms) return fail("more than " + std::to_string(kMaxKnowledgePrograms) + " programs");
    TStartUpProgramInfo info;
    info.HelperClass = f[1];
    info.HasAction = !f[2].empty();
    info.Action.Action = f[2];
    info.Action.Recommendation = f[7];
    info.ProductName = f[3];
    info.CompanyName = f[4];
    info.CompanyText = f[5];
    info.Description = f[6];
    info.ExtraInformation = f[8];
    if (!table.emplace(win::UpcaseName(f[0]), std::move(info)).second) return fail("'" + f[0] + "' named twice");
  }
  return table;
}

TProgramKnowledge LoadProgramKnowledge() {
  const std::string file = Zvregistry::CurAppDataDir() + "Vodudezi\\ProgramKnowledge.tsv";
  std::string text;
  if (win::DWORD rc = Zvhelper::ReadWholeFile(file, kMaxKnowledgeBytes, text)) {
    Corekit::Log("startup manager: no program knowledge (" + file + ": error " + std::to_string(rc) + ")");
    return {};
  }
  std::string error;
  auto table = ParseProgramKnowledge(text, error);
  if (!table) {
    Corekit::Log("startup manager: program knowledge not used (" + file + ": " + error + ")");
    return {};
  }
  return std::move(*table);
}

}  // namespace Vodudezi
