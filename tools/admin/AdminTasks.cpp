#include "tools/admin/AdminTasks.h"

#include <cstdio>
#include <ostream>
#include <string>

#include "Components/winlayer/NTFireWall.h"
#include "Components/winlayer/NTaskScheduler.h"
#include "Platform/taskscheduler/TaskScheduler.h"

namespace zelvo::admin {

namespace {

std::string When(const win::SYSTEMTIME& t) {
  if (t.wYear == 0) return "none";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return buf;
}

void Line(std::ostream& out, const std::string& name, const std::string& next) {
  out << "  " << name << std::string(name.size() < 56 ? 56 - name.size() : 1, ' ') << "next run " << next << "\n";
}

// What starts a task that has no next time.
std::string StartedBy(const win::IRegisteredTask& task) {
  for (const auto& t : task.Definition().triggers) {
    if (!t.enabled) continue;
    switch (t.type) {
      case win::TASK_TRIGGER_LOGON: return "at logon";
      case win::TASK_TRIGGER_BOOT: return "at system start";
      case win::TASK_TRIGGER_IDLE: return "when idle";
      case win::TASK_TRIGGER_EVENT: return "on an event";
      default: break;
    }
  }
  return "none";
}

// The folders below the top, as deep as a task store goes in practice.
void Folder(std::ostream& out, const win::ITaskFolder& folder, int depth) {
  std::vector<std::shared_ptr<win::ITaskFolder>> folders;
  if (depth > 32 || win::FAILED(folder.GetFolders(&folders))) return;
  for (const auto& sub : folders) {
    std::vector<std::shared_ptr<win::IRegisteredTask>> tasks;
    if (win::SUCCEEDED(sub->GetTasks(win::TASK_ENUM_HIDDEN, &tasks)))
      for (const auto& task : tasks) {
        win::SYSTEMTIME next{};
        Line(out, task->Path(), task->GetNextRunTime(&next) == win::S_OK ? When(next) : StartedBy(*task));
      }
    Folder(out, *sub, depth + 1);
  }
}

const char* StatusName(win::DWORD status) {
  static const char* const kNames[] = {"disconnected", "connecting", "connected", "disconnecting",
                                       "hardware not present", "hardware disabled", "hardware malfunction",
                                       "media disconnected"};
  return status < 8 ? kNames[status] : "unknown";
}

}  // namespace

void Tasks(std::ostream& out) {
  winlayer::TNTaskScheduler scheduler;
  out << "Scheduled tasks\n";
  winlayer::TNTaskList& tasks = scheduler.Tasks();
  for (int i = 0; i < tasks.Count(); ++i) {
    winlayer::TNTask* task = tasks.GetItem(i);
    const winlayer::TDateTime next = task->NextRunTime();
    Line(out, "\\" + task->Name(), next == 0 ? "none" : When(winlayer::DateTimeToSystemTime(next)));
  }
  std::shared_ptr<win::ITaskService> service;
  std::shared_ptr<win::ITaskFolder> root;
  // Before Vista there are no folders below the top.
  if (win::SUCCEEDED(win::CreateTaskService(&service)) && win::SUCCEEDED(service->Connect()) &&
      win::SUCCEEDED(service->GetFolder("\\", &root)))
    Folder(out, *root, 0);
}

void Connections(std::ostream& out) {
  winlayer::TNTFirewall firewall;
  out << "Connections\n";
  if (!firewall.ConnectionSharingInstalled()) {
    out << "  (connection sharing is not installed)\n";
    return;
  }
  winlayer::TNTNetConnectionList& connections = firewall.Connections();
  for (int i = 0; i < connections.Count(); ++i) {
    winlayer::TNTNetConnection* c = connections.GetItem(i);
    out << "  " << c->Name() << "  " << c->GuidId() << "\n";
    out << "    device " << c->DeviceName() << ", " << StatusName(c->Status()) << ", "
        << winlayer::MediaTypeToString(c->MediaType()) << "\n";
    out << "    firewall " << (c->FirewallEnabled() ? "on" : "off") << ", sharing ";
    switch (c->SharingConnectionType()) {
      case 0: out << "public"; break;
      case 1: out << "private"; break;
      default: out << "off"; break;
    }
    const int mappings = c->PortMappings().Count();
    out << ", " << mappings << (mappings == 1 ? " port mapping" : " port mappings") << "\n";
  }
}

}  // namespace zelvo::admin
