// zelvo-machine user: an account the machine keeps itself, with a password a logon can be
// checked against (host users' passwords are the host's, which the machine never reads).
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"
#include "tools/common/NoEcho.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

// One line of standard input, without echo at a terminal.
std::string ReadPassword() {
  if (::isatty(STDIN_FILENO)) std::cerr << "Password: " << std::flush;
  zelvo::tools::NoEcho quiet;
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

void Wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

int UserCommand(const Args& args) {
  const bool add = args.size() == 2 && args[0] == "add";
  if (!add && !(args.size() == 2 && args[0] == "password"))
    return UsageError("user takes 'add <name>' or 'password <name>', the password on standard input");
  std::string password = ReadPassword();
  win::NET_API_STATUS status = 0;
  if (add) {
    win::USER_INFO_1 user;
    user.usri1_name = args[1];
    user.usri1_password = password;
    status = win::NetUserAdd("", 1, reinterpret_cast<const win::BYTE*>(&user), nullptr);
    Wipe(user.usri1_password);
  } else {
    win::USER_INFO_TEXT text{password};
    status = win::NetUserSetInfo("", args[1], 1003, reinterpret_cast<const win::BYTE*>(&text), nullptr);
    Wipe(text.value);
  }
  Wipe(password);
  if (status != win::NERR_Success) return Failed(args[0] + " " + args[1], status);
  std::printf(add ? "The account %s was added.\n" : "The password of %s was set.\n", args[1].c_str());
  return 0;
}

}  // namespace zelvo::machinetool
