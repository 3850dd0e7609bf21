#pragma once
// Stand-in for the outside package Minikit: what the tuning engine asks about Firefox.
namespace Smallmozillastuff {

// True when Firefox is installed for every user: the program's view of
// HKLM\SOFTWARE\Mozilla\Mozilla Firefox names a CurrentVersion whose Main key's PathToExe is a
// file that exists.
bool IsFirefoxInstalled();

}  // namespace Smallmozillastuff
