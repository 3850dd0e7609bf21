// A program that reads a file's security only through GetNamedSecurityInfo and names nothing else
// of the files area, as the install helper does: its exit code is the call's answer.
#include <vector>

#include "Platform/security/ObjectSecurity.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::vector<win::BYTE> descriptor;
  return static_cast<int>(win::GetNamedSecurityInfo(
      argv[1], win::SE_FILE_OBJECT, win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION, &descriptor));
}
