#pragma once
// A scripted answerer for message boxes: while it lives it is the process's message box
// handler, records every box (caption, text, type) and answers from its script in order; a box
// beyond the script is answered with its default button. Its destruction puts the handler
// before it back. With a log file each box is also appended there as it is shown, one line
// "caption<TAB>text<TAB>type" (line breaks in the text as blanks), for a child process that
// may end inside the box's caller.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ui/MessageBox.h"

namespace zelvo::test {

class ScriptedMessageBoxes {
 public:
  struct Shown {
    std::string caption;
    std::string text;
    win::UINT type = 0;
  };

  explicit ScriptedMessageBoxes(std::vector<int> answers = {}, std::filesystem::path log = {});
  ~ScriptedMessageBoxes();
  ScriptedMessageBoxes(const ScriptedMessageBoxes&) = delete;
  ScriptedMessageBoxes& operator=(const ScriptedMessageBoxes&) = delete;

  void Answer(int answer);
  std::vector<Shown> Boxes() const;

 private:
  mutable std::mutex lock_;
  std::deque<int> answers_;
  std::vector<Shown> shown_;
  std::filesystem::path log_;
  win::MessageBoxHandler previous_;
};

}  // namespace zelvo::test
