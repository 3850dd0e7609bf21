// The volume list (code 4) and volume information (code 6) replies.
#include "Services/ZVDefrag/Server/service/PipeDispatch.h"

#include "Platform/core/WinError.h"

namespace zvdefrag {

bool CPipeServerInstance::VolumeListReply(IPipeMessage& request) { return SendPlain(request, win::ERROR_NOT_SUPPORTED); }
bool CPipeServerInstance::VolumeInfoReply(IPipeMessage& request) { return SendPlain(request, win::ERROR_NOT_SUPPORTED); }

}  // namespace zvdefrag
