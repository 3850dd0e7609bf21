// zelvo-admin: shows the machine's users, groups and rights through the administration
// library's components, and checks a logon.
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "Components/winlayer/PackageInit.h"
#include "tools/admin/AdminCommands.h"

namespace {

// Keeps what is typed at a terminal from being shown while the object lives.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (active_) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
      std::cerr << "\n";
    }
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  winlayer::PackageScope package;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "logon") {
    if (::isatty(STDIN_FILENO)) std::cerr << "Password: " << std::flush;
    NoEcho quiet;
    return zelvo::admin::RunAdmin(args, std::cin, std::cout, std::cerr);
  }
  return zelvo::admin::RunAdmin(args, std::cin, std::cout, std::cerr);
}
