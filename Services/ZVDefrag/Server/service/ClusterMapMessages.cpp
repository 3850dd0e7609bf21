// The cluster map replies: the volume bitmap (code 7), block infos of runs (codes 12 and 17),
// modified extents (code 16) and block infos of what they touched (code 18).
#include "Services/ZVDefrag/Server/service/PipeDispatch.h"

#include "Platform/core/WinError.h"

namespace zvdefrag {

bool CPipeServerInstance::ClusterBitmap(IPipeMessage& request) { return SendPlain(request, win::ERROR_NOT_SUPPORTED); }
bool CPipeServerInstance::ClusterBlockInfos(IPipeMessage& request) { return SendPlain(request, win::ERROR_NOT_SUPPORTED); }
bool CPipeServerInstance::ModifiedClusters(IPipeMessage& request) { return SendPlain(request, win::ERROR_NOT_SUPPORTED); }
bool CPipeServerInstance::ClusterBlockInfosEx(IPipeMessage& request, bool) { return SendPlain(request, win::ERROR_NOT_SUPPORTED); }

}  // namespace zvdefrag
