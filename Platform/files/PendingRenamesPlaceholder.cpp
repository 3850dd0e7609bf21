// Shared logic: delayed moves, not carried out by this build of the machine.
#include "Platform/core/WinError.h"
#include "Platform/files/FilesInternal.h"

namespace win {

bool MoveFileOnRestart(std::string_view /*from*/, std::string_view /*to*/) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return false;
}

}  // namespace win
