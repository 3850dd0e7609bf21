#include "tools/testsupport/ScriptedMessageBoxes.h"

#include <utility>

namespace zelvo::test {

ScriptedMessageBoxes::ScriptedMessageBoxes(std::vector<int> answers) : answers_(answers.begin(), answers.end()) {
  previous_ = win::SetMessageBoxHandler([this](win::HWND, const std::string& text, const std::string& caption,
                                               win::UINT type) {
    std::lock_guard guard(lock_);
    shown_.push_back({caption, text, type});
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
