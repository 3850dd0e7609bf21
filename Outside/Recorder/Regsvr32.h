#pragma once
// regsvr32.exe of the machine: after the Recorder has recorded its call, it registers or
// unregisters the module its command line names ("[/u] [/s] <path>"), loaded through the module
// table at the program's own bitness (System32's at the machine's, SysWOW64's at 32 bits). Its
// exit code is Windows' own: 0 done, 1 bad arguments, 3 the module did not load, 4 it has no
// such entry, 5 the entry failed. The machine's setting of an exit code for "regsvr32.exe"
// (a test double with a chosen result) ends it with that code instead, registering nothing.
#include <string>
#include <vector>

namespace zelvo::recorder {

[[noreturn]] void RunRegsvr32(const std::vector<std::string>& arguments);

}  // namespace zelvo::recorder
