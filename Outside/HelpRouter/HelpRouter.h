#pragma once
// The help router a window hands its help requests to. A request is a help command; the owner's
// OnHelp may take it (set Handled) and show a topic itself, else the router shows its default
// for the command. Topics are paths inside the suite's help folder (<data folder>/help), written
// with back slashes as the help file names them ("html\vl_intro.htm"); a topic that leads out of
// the folder or does not exist is not shown. Main thread only.
#include <functional>
#include <string>
#include <vector>

namespace HelpRouter {

// Help commands (the values the help API uses).
constexpr int HELP_CONTEXT = 1;
constexpr int HELP_FINDER = 3;  // contents

class THelpRouter {
 public:
  // The application's help file and its context topic list; recorded, not read.
  std::string HelpFile;
  std::string CSHelpFile = "CSHelp.txt";
  // The owner's help event: the command and its data; Handled stops the default.
  std::function<void(int Command, int Data, bool& Handled)> OnHelp;

  // Sends a help command: the owner's event first, else the default (contents: the first topic
  // of the help's contents, "html\vl_intro.htm"). True when a topic was shown.
  bool HelpCommand(int Command, int Data = 0);
  // Shows `Topic` in the help window (one window, reused). True when shown.
  bool ShowTopic(const std::string& Topic);
};

// The help folder's file of a topic, or "" when the topic leads out of it or does not exist.
std::string TopicFile(const std::string& Topic);
// The topics shown so far in this process, in order (the help window's record).
std::vector<std::string> ShownTopics();

}  // namespace HelpRouter
