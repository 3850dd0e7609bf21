#pragma once
// The Task Scheduler service's endpoint (internal to the area). Windows' clients ask its service
// to run a task now or to end it; here they ask the "Schedule" service over an AF_UNIX socket in
// a folder its account alone writes, one request per sequenced packet (the service manager's
// message layout, ServiceChannel.h): the request's kind and the task's path as the client sees
// it, answered by one HRESULT. The service names the client by its peer credentials, never by
// anything it sends.
#include <filesystem>
#include <string_view>

#include "Platform/taskscheduler/TaskStore.h"

namespace win::taskwire {

constexpr DWORD kRunTask = 1;
constexpr DWORD kEndTask = 2;
constexpr DWORD kAnswer = 3;

// The longest task path a request may carry.
constexpr std::size_t kMaxRequestPath = 4096;

// <machine>/run/schedule, and the socket in it.
std::filesystem::path EndpointFolder(const std::filesystem::path& machine);
std::filesystem::path EndpointPath(const std::filesystem::path& machine);

// Asks the running service of `store`'s computer. SCHED_E_SERVICE_NOT_RUNNING when its endpoint
// is not there, or is not in a folder of the store's owner that no other account may write;
// HRESULT_FROM_WIN32(ERROR_BUSY) when it turned this account away; else what it answered.
HRESULT Ask(const taskstore::Store& store, DWORD request, std::string_view path);

}  // namespace win::taskwire
