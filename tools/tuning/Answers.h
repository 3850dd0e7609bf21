#pragma once
// The questionnaire's stored answers: DWORD values under the product settings' subkey
// Pacemoor\Questionnaire, each checked against the codes its question has.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace zelvo::tuningtool {

struct Answer {
  std::string name;
  win::DWORD value = 0;
};

// The answer names in questionnaire order.
std::vector<std::string> AnswerNames();
// Reads "Name=value" (value decimal, -1 allowed where the question has it; Internet_Profile an
// index of the connection profiles the optimizer offers); "" or an error text.
std::string ParseAnswer(const std::string& text, Answer& answer);
// The answers a .reg file sets under HKCU\Software\Zelvo\Utilities\Pacemoor\Questionnaire; "" or
// an error text (anything else in the file, a value of another type, a code out of range or a
// question answered twice).
std::string ReadAnswersFile(const std::filesystem::path& file, std::vector<Answer>& answers);
// "" when no question is answered twice among them, else the error text.
std::string CheckAnswers(const std::vector<Answer>& answers);
// Stores them through the product settings; "" or an error text.
std::string StoreAnswers(const std::vector<Answer>& answers);
// Every answer with its stored value, or "(not answered)".
std::vector<std::pair<std::string, std::string>> StoredAnswers();

}  // namespace zelvo::tuningtool
