#include "tools/tuning/Answers.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegFile.h"
#include "Velocor/engine/ZVInternetOptimization.h"

namespace zelvo::tuningtool {

namespace {

constexpr const char* kSubKey = "Pacemoor\\Questionnaire";

struct Question {
  const char* name;
  std::vector<int> codes;  // empty: any index from 0
};

// Yes 1, "Soon, perhaps" 2, No 3 (0 unanswered) for the three questions the dialog asks; the two
// account answers are 1 yes or 3 no; programs count as unused after 0 (never) to 100 days.
const std::vector<Question>& Questions() {
  static const std::vector<Question> q = {
      {"CorporateUse", {0, 1, 2, 3}},  {"PenInput", {0, 1, 2, 3}},      {"Printers", {0, 1, 2, 3}},
      {"MultipleUsers", {1, 3}},       {"LimitedAccount", {1, 3}},      {"Internet_Profile", {}},
      {"VisualEffects", {1, 2, 3, 4, 5, 6}}, {"UnusedProgramsDayLimit", {-1, 0, 20, 40, 60, 80, 100}},
  };
  return q;
}

const Question* FindQuestion(const std::string& name) {
  for (const auto& q : Questions())
    if (name == q.name) return &q;
  return nullptr;
}

// The connection profiles the optimizer offers, counted once per run.
int ProfileCount() {
  static const int count = TZVInternetOptimization(1500).GetProfileCount();
  return count;
}

std::string CheckCode(const Question& q, long long code) {
  const bool ok = q.codes.empty() ? code >= 0 && code < ProfileCount()
                                  : std::find(q.codes.begin(), q.codes.end(), code) != q.codes.end();
  if (ok) return {};
  std::string allowed;
  for (int c : q.codes) allowed += (allowed.empty() ? "" : ", ") + std::to_string(c);
  if (q.codes.empty())
    allowed = ProfileCount() > 0 ? "a profile index from 0 to " + std::to_string(ProfileCount() - 1)
                                 : "no connection profiles could be loaded";
  return std::string(q.name) + ": " + std::to_string(code) + " is not an answer (" + allowed + ")";
}

std::string Twice(const std::vector<Answer>& answers, const std::string& name) {
  for (const auto& a : answers)
    if (a.name == name) return name + " is answered twice";
  return {};
}

}  // namespace

std::vector<std::string> AnswerNames() {
  std::vector<std::string> names;
  for (const auto& q : Questions()) names.push_back(q.name);
  return names;
}

std::string ParseAnswer(const std::string& text, Answer& answer) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return "'" + text + "' is not Name=value";
  const Question* q = FindQuestion(text.substr(0, eq));
  if (!q) return "no question is named '" + text.substr(0, eq) + "'";
  const std::string number = text.substr(eq + 1);
  long long code = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), code);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size())
    return std::string(q->name) + ": '" + number + "' is not a number";
  if (std::string e = CheckCode(*q, code); !e.empty()) return e;
  answer = {q->name, static_cast<win::DWORD>(static_cast<std::int32_t>(code))};
  return {};
}

std::string ReadAnswersFile(const std::filesystem::path& file, std::vector<Answer>& answers) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read " + file.string();
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<win::RegFileOp> ops;
  const win::RegFileResult r = win::ParseRegFile(ss.str(), &ops);
  if (!r) return file.string() + ": " + r.message;
  const std::string key = std::string(Zvregistry::kProductRegKey) + "\\" + kSubKey;
  for (const auto& op : ops) {
    const std::string where = file.string() + ": line " + std::to_string(op.line) + ": ";
    const bool ourKey = op.root == win::HKEY_CURRENT_USER && op.path == key;
    if (op.kind == win::RegFileOp::Kind::CreateKey && ourKey) continue;
    if (op.kind != win::RegFileOp::Kind::SetValue || !ourKey)
      return where + "only the questionnaire's values (HKEY_CURRENT_USER\\" + key + ") may be set";
    const Question* q = FindQuestion(op.valueName);
    if (!q) return where + "no question is named '" + op.valueName + "'";
    if (op.type != win::REG_DWORD || op.data.size() != 4) return where + q->name + " is not a dword";
    const auto value = static_cast<win::DWORD>(op.data[0] | op.data[1] << 8 | op.data[2] << 16 |
                                               static_cast<win::DWORD>(op.data[3]) << 24);
    if (std::string e = CheckCode(*q, static_cast<std::int32_t>(value)); !e.empty()) return where + e;
    if (std::string e = Twice(answers, q->name); !e.empty()) return where + e;
    answers.push_back({q->name, value});
  }
  return {};
}

std::string CheckAnswers(const std::vector<Answer>& answers) {
  for (std::size_t i = 0; i < answers.size(); ++i)
    if (std::string e = Twice({answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(i)}, answers[i].name);
        !e.empty())
      return e;
  return {};
}

std::string StoreAnswers(const std::vector<Answer>& answers) {
  for (const auto& a : answers)
    if (!Zvregistry::SetProductRegDWORDValue(kSubKey, a.name, a.value, /*createKey=*/true, false, false))
      return a.name + " could not be stored: " + win::FormatSystemMessage(win::GetLastError());
  return {};
}

std::vector<std::pair<std::string, std::string>> StoredAnswers() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& q : Questions()) {
    win::DWORD v = 0;
    out.emplace_back(q.name, Zvregistry::GetProductRegDWORDValue(kSubKey, q.name, v)
                                 ? std::to_string(static_cast<std::int32_t>(v))
                                 : "(not answered)");
  }
  return out;
}

}  // namespace zelvo::tuningtool
