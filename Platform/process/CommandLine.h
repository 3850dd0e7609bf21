#pragma once
// Windows command lines: splitting into arguments as CommandLineToArgvW does, and building a
// command line that splits back into exactly the given arguments.
#include <string>
#include <string_view>
#include <vector>

namespace win {

// The first argument (the program) ends at the first blank or tab, or, when it starts with a
// double quote, at the next double quote, with no escapes. For the others: blanks and tabs
// separate arguments outside double quotes; 2n backslashes before a double quote give n
// backslashes and the quote opens or closes a quoted part; 2n+1 backslashes before a double
// quote give n backslashes and a literal quote; inside a quoted part two double quotes give one
// literal quote; other backslashes are literal. An empty command line gives the program's path.
std::vector<std::string> CommandLineToArgv(std::string_view commandLine);

// Quotes one argument (not the program) so that CommandLineToArgv gives it back unchanged;
// an argument without blanks, tabs or quotes and not empty is left as it is.
std::string QuoteArgument(std::string_view argument);

// The program (quoted when it holds a blank or is empty) followed by the quoted arguments.
std::string BuildCommandLine(const std::vector<std::string>& argv);

}  // namespace win
