#pragma once
// zelvo-admin's commands, over the administration library's components: the machine's users,
// its local groups with their members, the rights and who holds them, and a logon check. The
// program around them only binds the library and hands over its streams.
#include <iosfwd>
#include <string>
#include <vector>

namespace zelvo::admin {

// `args` without the program name. The logon check reads the password as the first line of
// `in` and never writes it anywhere. Returns the exit code: 0 done (logon accepted), 1 logon
// refused, 2 a usage error or a failed call.
int RunAdmin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace zelvo::admin
