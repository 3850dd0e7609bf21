#pragma once
#include <string>

namespace Zvverinfo {

// The full Windows path of a program file given by its bare name: its "App Paths" entry, else
// the first of the system folder and the Windows folder that holds it; empty when none does.
std::string GetFileNameWithAbsolutePath(const std::string& bareFileName);

}  // namespace Zvverinfo
