// Host sockets: a client of the Task Scheduler service's endpoint.
#include "Platform/taskscheduler/TaskServiceWire.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/services/ServiceChannel.h"

namespace win::taskwire {

namespace {

// How long a client waits for the service's answer: a run's start, or an end and its record.
constexpr int kAnswerMs = 30000;

// A folder of the store's owner that no other account may write: what lies in it is the owner's.
bool HeldByOwner(const std::filesystem::path& folder, unsigned owner) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 022) == 0;
}

}  // namespace

std::filesystem::path EndpointFolder(const std::filesystem::path& machine) { return machine / "run" / "schedule"; }

std::filesystem::path EndpointPath(const std::filesystem::path& machine) {
  return EndpointFolder(machine) / "service.sock";
}

HRESULT Ask(const taskstore::Store& store, DWORD request, std::string_view path) {
  if (path.size() > kMaxRequestPath) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  if (!HeldByOwner(store.machine / "run", store.owner) || !HeldByOwner(EndpointFolder(store.machine), store.owner))
    return SCHED_E_SERVICE_NOT_RUNNING;
  const int fd = svcipc::Connect(EndpointPath(store.machine).string());
  if (fd < 0) return SCHED_E_SERVICE_NOT_RUNNING;
  HRESULT result = SCHED_E_SERVICE_NOT_RUNNING;
  // A service that turned this account away has answered already, perhaps before the request.
  const bool sent = svcipc::Send(fd, svcipc::Message{request, {}, std::string(path)});
  auto answer = svcipc::Receive(fd, sent ? kAnswerMs : 0);
  if (answer && answer->type == kAnswer && answer->nums.size() == 1) result = static_cast<HRESULT>(answer->nums[0]);
  ::close(fd);
  return result;
}

}  // namespace win::taskwire
