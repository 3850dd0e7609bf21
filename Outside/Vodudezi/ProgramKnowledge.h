#pragma once
// Vodudezi's knowledge of the programs that start with Windows, shipped as the data file
// Vodudezi/ProgramKnowledge.tsv of the suite's data folder.
//
// Format: UTF-8 text, one program a line, nine fields separated by TAB:
//   file  helper class  action  product  company  company text  description  recommendation  extra
// `file` is the program file's name without a folder (compared without case); an empty field is
// a record the knowledge does not have. Lines starting with '#' and empty lines are skipped. The
// action is "remove", "suggest_remove" or "suggest_remove_soft" (or empty); the texts are plain
// text, escaped by whoever puts them on a page. A file that breaks any of this is refused whole.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Outside/Vodudezi/StartUpManager.h"

namespace Vodudezi {

// The largest knowledge file read, and the most programs it may name.
constexpr std::size_t kMaxKnowledgeBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxKnowledgePrograms = 10000;

// Upper-cased file name to what is known of it (ProgramFile left empty: it is the entry's).
using TProgramKnowledge = std::map<std::string, TStartUpProgramInfo>;

// The table of a file's text; nullopt, with the line and reason in `error`, when it is malformed.
std::optional<TProgramKnowledge> ParseProgramKnowledge(std::string_view text, std::string& error);

// The shipped table, read from the data folder each time (a missing or malformed file is logged
// and knows nothing).
TProgramKnowledge LoadProgramKnowledge();

}  // namespace Vodudezi
