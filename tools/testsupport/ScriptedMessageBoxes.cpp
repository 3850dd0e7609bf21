#include "tools/testsupport/ScriptedMessageBoxes.h"

#include <fstream>
#include <utility>

namespace zelvo::test {

ScriptedMessageBoxes::ScriptedMessageBoxes(std::vector<int> answers, std::filesystem::path log)
    : answers_(answers.begin(), answers.end()), log_(std::move(log)) {
  previous_ = win::SetMessageBoxHandler([this](win::HWND, const std::string& text, const std::string& caption,
                                               win::UINT type) {
    std::lock_guard guard(lock_);
    shown_.push_back({caption, text, type});
    if (!log_.empty()) {
      std::string line = caption + "\t" + text + "\t" + std::to_string(type);
      for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
      std::ofstream(log_, std::ios::app) << line << '\n';
    }
    if (answers_.empty()) return win::MessageBoxDefaultAnswer(type);
    int answer = answers_.front();
    answers_.pop_front();
    return answer;
  });
}

ScriptedMessageBoxes::~ScriptedMessageBoxes() { win::SetMessageBoxHandler(std::move(previous_)); }

void ScriptedMessageBoxes::Answer(int answer) {
  std::lock_guard guard(lock_);
  answers_.push_back(answer);
}

std::vector<ScriptedMessageBoxes::Shown> ScriptedMessageBoxes::Boxes() const {
  std::lock_guard guard(lock_);
  return shown_;
}

}  // namespace zelvo::test
