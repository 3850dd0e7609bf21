#pragma once
// The environment the system's own processes start with.
#include <string>
#include <string_view>

namespace win::machine {

// %NAME% replaced from the environment of the system's native processes (the service control
// manager and LocalSystem's services): the system's variables, never the caller's own process
// environment, profile or bitness, so a service's image path means the same whoever asks.
std::string ExpandSystemEnvironmentStrings(std::string_view text);

}  // namespace win::machine
