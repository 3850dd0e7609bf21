// Shared logic: task documents, read with libxml2 from bytes held in memory and written as text.
#include "Platform/taskscheduler/TaskDefinition.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <memory>

#include "Platform/core/Strings.h"

namespace win {

namespace {

constexpr std::string_view kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";
// The machine's own record of runs, in a namespace of its own so a schema reader skips it.
constexpr std::string_view kRunNamespace = "urn:zelvo:machine:taskscheduler";

// ---- writing ----

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

class Writer {
 public:
  void Open(std::string_view name, std::string_view attributes = {}) {
    Indent();
    out_ += '<';
    out_ += name;
    if (!attributes.empty()) {
      out_ += ' ';
      out_ += attributes;
    }
    out_ += ">\n";
    ++depth_;
  }
  void Close(std::string_view name) {
    --depth_;
    Indent();
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  void Empty(std::string_view name) {
    Indent();
    out_ += '<';
    out_ += name;
    out_ += " />\n";
  }
  void Text(std::string_view name, std::string_view value) {
    Indent();
    out_ += '<';
    out_ += name;
    out_ += '>';
    out_ += Escaped(value);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  void TextIf(std::string_view name, std::string_view value) {
    if (!value.empty()) Text(name, value);
  }
  void Bool(std::string_view name, bool value) { Text(name, value ? "true" : "false"); }
  void Raw(std::string_view text) { out_ += text; }
  std::string Take() { return std::move(out_); }

 private:
  void Indent() { out_.append(static_cast<std::size_t>(depth_) * 2, ' '); }
  std::string out_;
  int depth_ = 0;
};

constexpr std::string_view kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kWeekNames[4] = {"1", "2", "3", "4"};

void WriteDays(Writer& w, WORD days) {
  w.Open("DaysOfWeek");
  for (int i = 0; i < 7; ++i)
    if (days & (1u << i)) w.Empty(kDayNames[i]);
  w.Close("DaysOfWeek");
}

void WriteMonths(Writer& w, WORD months) {
  w.Open("Months");
  for (int i = 0; i < 12; ++i)
    if (months & (1u << i)) w.Empty(kMonthNames[i]);
  w.Close("Months");
}

constexpr std::string_view TriggerElement(TASK_TRIGGER_TYPE2 type) {
  switch (type) {
    case TASK_TRIGGER_EVENT: return "EventTrigger";
    case TASK_TRIGGER_TIME: return "TimeTrigger";
    case TASK_TRIGGER_IDLE: return "IdleTrigger";
    case TASK_TRIGGER_REGISTRATION: return "RegistrationTrigger";
    case TASK_TRIGGER_BOOT: return "BootTrigger";
    case TASK_TRIGGER_LOGON: return "LogonTrigger";
    default: return "CalendarTrigger";
  }
}

void WriteTrigger(Writer& w, const TaskTriggerData& t) {
  const std::string_view element = TriggerElement(t.type);
  w.Open(element, t.id.empty() ? std::string() : "id=\"" + Escaped(t.id) + "\"");
  if (!t.repetitionInterval.empty() || !t.repetitionDuration.empty() || t.stopAtDurationEnd) {
    w.Open("Repetition");
    w.TextIf("Interval", t.repetitionInterval);
    w.TextIf("Duration", t.repetitionDuration);
    w.Bool("StopAtDurationEnd", t.stopAtDurationEnd);
    w.Close("Repetition");
  }
  w.TextIf("StartBoundary", t.startBoundary);
  w.TextIf("EndBoundary", t.endBoundary);
  w.TextIf("ExecutionTimeLimit", t.executionTimeLimit);
  w.Bool("Enabled", t.enabled);
  if (t.type == TASK_TRIGGER_EVENT) w.TextIf("Subscription", t.subscription);
  if (t.type == TASK_TRIGGER_LOGON) w.TextIf("UserId", t.userId);
  if (t.type == TASK_TRIGGER_BOOT || t.type == TASK_TRIGGER_LOGON) w.TextIf("Delay", t.delay);
  if (element == "CalendarTrigger") {
    w.TextIf("RandomDelay", t.randomDelay);
    switch (t.type) {
      case TASK_TRIGGER_DAILY:
        w.Open("ScheduleByDay");
        w.Text("DaysInterval", std::to_string(t.daysInterval));
        w.Close("ScheduleByDay");
        break;
      case TASK_TRIGGER_WEEKLY:
        w.Open("ScheduleByWeek");
        WriteDays(w, t.daysOfWeek);
        w.Text("WeeksInterval", std::to_string(t.weeksInterval));
        w.Close("ScheduleByWeek");
        break;
      case TASK_TRIGGER_MONTHLY:
        w.Open("ScheduleByMonth");
        w.Open("DaysOfMonth");
        for (int i = 0; i < 31; ++i)
          if (t.daysOfMonth & (1u << i)) w.Text("Day", std::to_string(i + 1));
        if (t.runOnLastDayOfMonth) w.Text("Day", "Last");
        w.Close("DaysOfMonth");
        WriteMonths(w, t.monthsOfYear);
        w.Close("ScheduleByMonth");
        break;
      default:  // monthly by day of week
        w.Open("ScheduleByMonthDayOfWeek");
        w.Open("Weeks");
        for (int i = 0; i < 4; ++i)
          if (t.weeksOfMonth & (1u << i)) w.Text("Week", kWeekNames[i]);
        if (t.runOnLastWeekOfMonth) w.Text("Week", "Last");
        w.Close("Weeks");
        WriteDays(w, t.daysOfWeek);
        WriteMonths(w, t.monthsOfYear);
        w.Close("ScheduleByMonthDayOfWeek");
        break;
    }
  } else if (t.type == TASK_TRIGGER_TIME) {
    w.TextIf("RandomDelay", t.randomDelay);
  }
  w.Close(element);
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string TaskXmlText(const TaskDefinitionData& task) {
  Writer w;
  w.Raw("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n");
  w.Open("Task", "version=\"1.2\" xmlns=\"" + std::string(kTaskNamespace) + "\"");
  const auto& r = task.registrationInfo;
  w.Open("RegistrationInfo");
  w.TextIf("Date", r.date);
  w.TextIf("Author", r.author);
  w.TextIf("Version", r.version);
  w.TextIf("Description", r.description);
  w.TextIf("Source", r.source);
  w.TextIf("Documentation", r.documentation);
  w.TextIf("URI", r.uri);
  w.Close("RegistrationInfo");
  w.Open("Triggers");
  for (const auto& t : task.triggers) WriteTrigger(w, t);
  w.Close("Triggers");
  const auto& p = task.principal;
  w.Open("Principals");
  w.Open("Principal", "id=\"" + Escaped(p.id) + "\"");
  w.TextIf("UserId", p.userId);
  w.TextIf("LogonType", p.logonType);
  w.TextIf("RunLevel", p.runLevel);
  w.Close("Principal");
  w.Close("Principals");
  const auto& s = task.settings;
  w.Open("Settings");
  w.Text("MultipleInstancesPolicy", s.multipleInstancesPolicy);
  w.Bool("DisallowStartIfOnBatteries", s.disallowStartIfOnBatteries);
  w.Bool("StopIfGoingOnBatteries", s.stopIfGoingOnBatteries);
  w.Bool("AllowHardTerminate", s.allowHardTerminate);
  w.Bool("StartWhenAvailable", s.startWhenAvailable);
  w.Bool("RunOnlyIfNetworkAvailable", s.runOnlyIfNetworkAvailable);
  w.Open("IdleSettings");
  w.TextIf("Duration", s.idleDuration);
  w.TextIf("WaitTimeout", s.idleWaitTimeout);
  w.Bool("StopOnIdleEnd", s.stopOnIdleEnd);
  w.Bool("RestartOnIdle", s.restartOnIdle);
  w.Close("IdleSettings");
  w.Bool("AllowStartOnDemand", s.allowStartOnDemand);
  w.Bool("Enabled", s.enabled);
  w.Bool("Hidden", s.hidden);
  w.Bool("RunOnlyIfIdle", s.runOnlyIfIdle);
  w.Bool("WakeToRun", s.wakeToRun);
  w.TextIf("ExecutionTimeLimit", s.executionTimeLimit);
  w.TextIf("DeleteExpiredTaskAfter", s.deleteExpiredTaskAfter);
  w.Text("Priority", std::to_string(s.priority));
  w.Close("Settings");
  w.Open("Actions", "Context=\"" + Escaped(p.id) + "\"");
  for (const auto& a : task.actions) {
    w.Open("Exec");
    w.Text("Command", a.path);
    w.TextIf("Arguments", a.arguments);
    w.TextIf("WorkingDirectory", a.workingDirectory);
    w.Close("Exec");
  }
  w.Close("Actions");
  w.TextIf("Data", task.data);
  const auto& run = task.runRecord;
  if (run != TaskRunRecordData{}) {
    std::string attributes = "xmlns=\"" + std::string(kRunNamespace) + "\" LastRunTime=\"" + Escaped(run.lastRunTime) +
                             "\" ExitCode=\"" + std::to_string(run.exitCode) + "\" Running=\"" + Bool(run.running) +
                             "\" Flags=\"" + std::to_string(run.v1Flags) + "\"";
    if (run.startError != 0)
      attributes += " StartError=\"" + std::to_string(static_cast<DWORD>(run.startError)) + "\"";
    w.Open("RunRecord", attributes);
    w.Close("RunRecord");
  }
  w.Close("Task");
  return w.Take();
}

std::string TaskXmlBytes(const TaskDefinitionData& task) {
  const auto units = Utf8ToUtf16LEBytes(TaskXmlText(task));
  std::string bytes("\xFF\xFE", 2);
  bytes.append(reinterpret_cast<const char*>(units.data()), units.size());
  return bytes;
}

// ---- reading ----

namespace {

bool Is(const xmlNode* n, std::string_view name) {
  return n && n->type == XML_ELEMENT_NODE && std::string_view(reinterpret_cast<const char*>(n->name)) == name;
}

bool InNamespace(const xmlNode* n, std::string_view uri) {
  return n->ns && n->ns->href && std::string_view(reinterpret_cast<const char*>(n->ns->href)) == uri;
}

std::string Content(const xmlNode* n) {
  std::string text;
  for (const xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      text += reinterpret_cast<const char*>(c->content);
  return std::string(Trim(text));
}

std::string Attribute(const xmlNode* n, const char* name) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (std::string_view(reinterpret_cast<const char*>(a->name)) != name) continue;
    std::string text;
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->type == XML_TEXT_NODE && c->content) text += reinterpret_cast<const char*>(c->content);
    return text;
  }
  return {};
}

// Elements of the task namespace below `n`.
template <typename F>
void ForEachChild(const xmlNode* n, F&& f) {
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) f(c);
}

struct Failure {
  HRESULT code;
  std::string reason;
};

class Reader {
 public:
  std::optional<Failure> failure;

  void Fail(HRESULT code, std::string reason) {
    if (!failure) failure = Failure{code, std::move(reason)};
  }

  bool BoolOf(const xmlNode* n) {
    const std::string v = Content(n);
    if (v == "true" || v == "1") return true;
    if (v == "false" || v == "0") return false;
    Fail(SCHED_E_INVALIDVALUE, std::string(reinterpret_cast<const char*>(n->name)) + " is not true or false");
    return false;
  }

  std::uint64_t NumberOf(const xmlNode* n, std::uint64_t min, std::uint64_t max) {
    const std::string v = Content(n);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value < min || value > max) {
      Fail(SCHED_E_INVALIDVALUE, std::string(reinterpret_cast<const char*>(n->name)) + " is out of range");
      return min;
    }
    return value;
  }

  std::string DurationOf(const xmlNode* n) {
    std::string v = Content(n);
    if (!v.empty() && !ParseTaskDuration(v)) Fail(SCHED_E_INVALIDVALUE, std::string(reinterpret_cast<const char*>(n->name)) + " is not a duration");
    return v;
  }

  std::string TimeOf(const xmlNode* n) {
    std::string v = Content(n);
    SYSTEMTIME st;
    if (!ParseTaskTime(v, &st)) Fail(SCHED_E_INVALIDVALUE, std::string(reinterpret_cast<const char*>(n->name)) + " is not a date and time");
    return v;
  }

  WORD NamedBits(const xmlNode* n, const std::string_view* names, int count) {
    WORD bits = 0;
    ForEachChild(n, [&](const xmlNode* c) {
      for (int i = 0; i < count; ++i)
        if (Is(c, names[i])) {
          bits = static_cast<WORD>(bits | (1u << i));
          return;
        }
      Fail(SCHED_E_UNEXPECTEDNODE, "unknown element " + std::string(reinterpret_cast<const char*>(c->name)));
    });
    return bits;
  }

  void Trigger(const xmlNode* n, TaskTriggerData& t) {
    t.id = Attribute(n, "id");
    const bool calendar = Is(n, "CalendarTrigger");
    bool scheduled = !calendar;
    ForEachChild(n, [&](const xmlNode* c) {
      if (Is(c, "Repetition")) {
        ForEachChild(c, [&](const xmlNode* r) {
          if (Is(r, "Interval")) t.repetitionInterval = DurationOf(r);
          else if (Is(r, "Duration")) t.repetitionDuration = DurationOf(r);
          else if (Is(r, "StopAtDurationEnd")) t.stopAtDurationEnd = BoolOf(r);
        });
      } else if (Is(c, "StartBoundary")) t.startBoundary = TimeOf(c);
      else if (Is(c, "EndBoundary")) t.endBoundary = TimeOf(c);
      else if (Is(c, "ExecutionTimeLimit")) t.executionTimeLimit = DurationOf(c);
      else if (Is(c, "Enabled")) t.enabled = BoolOf(c);
      else if (Is(c, "RandomDelay")) t.randomDelay = DurationOf(c);
      else if (Is(c, "Delay")) t.delay = DurationOf(c);
      else if (Is(c, "UserId")) t.userId = Content(c);
      else if (Is(c, "Subscription")) t.subscription = Content(c);
      else if (calendar && Is(c, "ScheduleByDay")) {
        if (scheduled) Fail(SCHED_E_UNEXPECTEDNODE, "a calendar trigger has more than one schedule");
        scheduled = true;
        t.type = TASK_TRIGGER_DAILY;
        ForEachChild(c, [&](const xmlNode* d) {
          if (Is(d, "DaysInterval")) t.daysInterval = static_cast<WORD>(NumberOf(d, 1, 365));
        });
      } else if (calendar && Is(c, "ScheduleByWeek")) {
        if (scheduled) Fail(SCHED_E_UNEXPECTEDNODE, "a calendar trigger has more than one schedule");
        scheduled = true;
        t.type = TASK_TRIGGER_WEEKLY;
        ForEachChild(c, [&](const xmlNode* d) {
          if (Is(d, "WeeksInterval")) t.weeksInterval = static_cast<WORD>(NumberOf(d, 1, 52));
          else if (Is(d, "DaysOfWeek")) t.daysOfWeek = NamedBits(d, kDayNames, 7);
        });
      } else if (calendar && Is(c, "ScheduleByMonth")) {
        if (scheduled) Fail(SCHED_E_UNEXPECTEDNODE, "a calendar trigger has more than one schedule");
        scheduled = true;
        t.type = TASK_TRIGGER_MONTHLY;
        ForEachChild(c, [&](const xmlNode* d) {
          if (Is(d, "Months")) t.monthsOfYear = NamedBits(d, kMonthNames, 12);
          else if (Is(d, "DaysOfMonth"))
            ForEachChild(d, [&](const xmlNode* day) {
              if (Content(day) == "Last") t.runOnLastDayOfMonth = true;
              else t.daysOfMonth |= 1u << (NumberOf(day, 1, 31) - 1);
            });
        });
      } else if (calendar && Is(c, "ScheduleByMonthDayOfWeek")) {
        if (scheduled) Fail(SCHED_E_UNEXPECTEDNODE, "a calendar trigger has more than one schedule");
        scheduled = true;
        t.type = TASK_TRIGGER_MONTHLYDOW;
        ForEachChild(c, [&](const xmlNode* d) {
          if (Is(d, "Months")) t.monthsOfYear = NamedBits(d, kMonthNames, 12);
          else if (Is(d, "DaysOfWeek")) t.daysOfWeek = NamedBits(d, kDayNames, 7);
          else if (Is(d, "Weeks"))
            ForEachChild(d, [&](const xmlNode* week) {
              if (Content(week) == "Last") t.runOnLastWeekOfMonth = true;
              else t.weeksOfMonth = static_cast<WORD>(t.weeksOfMonth | (1u << (NumberOf(week, 1, 4) - 1)));
            });
        });
      }
    });
    if (!scheduled) Fail(SCHED_E_MISSINGNODE, "a calendar trigger has no schedule");
    // What a trigger of this type does not have is not kept.
    if (t.type != TASK_TRIGGER_BOOT && t.type != TASK_TRIGGER_LOGON) t.delay.clear();
    if (t.type != TASK_TRIGGER_LOGON) t.userId.clear();
    if (t.type != TASK_TRIGGER_EVENT) t.subscription.clear();
    if (!calendar && t.type != TASK_TRIGGER_TIME) t.randomDelay.clear();
  }

  void Triggers(const xmlNode* n, std::vector<TaskTriggerData>& out) {
    ForEachChild(n, [&](const xmlNode* c) {
      TaskTriggerData t;
      if (Is(c, "TimeTrigger")) t.type = TASK_TRIGGER_TIME;
      else if (Is(c, "CalendarTrigger")) t.type = TASK_TRIGGER_DAILY;
      else if (Is(c, "IdleTrigger")) t.type = TASK_TRIGGER_IDLE;
      else if (Is(c, "BootTrigger")) t.type = TASK_TRIGGER_BOOT;
      else if (Is(c, "LogonTrigger")) t.type = TASK_TRIGGER_LOGON;
      else if (Is(c, "RegistrationTrigger")) t.type = TASK_TRIGGER_REGISTRATION;
      else if (Is(c, "EventTrigger")) t.type = TASK_TRIGGER_EVENT;
      else {
        Fail(SCHED_E_UNEXPECTEDNODE, "unknown trigger " + std::string(reinterpret_cast<const char*>(c->name)));
        return;
      }
      if (out.size() >= kMaxTaskTriggers) {
        Fail(SCHED_E_TOO_MANY_NODES, "more than 48 triggers");
        return;
      }
      Trigger(c, t);
      out.push_back(std::move(t));
    });
  }

  void Settings(const xmlNode* n, TaskSettingsData& s) {
    // Settings not written at all take the schema's defaults, which the members start with.
    s.idleDuration.clear();
    s.idleWaitTimeout.clear();
    s.executionTimeLimit.clear();
    ForEachChild(n, [&](const xmlNode* c) {
      if (Is(c, "MultipleInstancesPolicy")) s.multipleInstancesPolicy = Content(c);
      else if (Is(c, "DisallowStartIfOnBatteries")) s.disallowStartIfOnBatteries = BoolOf(c);
      else if (Is(c, "StopIfGoingOnBatteries")) s.stopIfGoingOnBatteries = BoolOf(c);
      else if (Is(c, "AllowHardTerminate")) s.allowHardTerminate = BoolOf(c);
      else if (Is(c, "StartWhenAvailable")) s.startWhenAvailable = BoolOf(c);
      else if (Is(c, "RunOnlyIfNetworkAvailable")) s.runOnlyIfNetworkAvailable = BoolOf(c);
      else if (Is(c, "IdleSettings"))
        ForEachChild(c, [&](const xmlNode* i) {
          if (Is(i, "Duration")) s.idleDuration = DurationOf(i);
          else if (Is(i, "WaitTimeout")) s.idleWaitTimeout = DurationOf(i);
          else if (Is(i, "StopOnIdleEnd")) s.stopOnIdleEnd = BoolOf(i);
          else if (Is(i, "RestartOnIdle")) s.restartOnIdle = BoolOf(i);
        });
      else if (Is(c, "AllowStartOnDemand")) s.allowStartOnDemand = BoolOf(c);
      else if (Is(c, "Enabled")) s.enabled = BoolOf(c);
      else if (Is(c, "Hidden")) s.hidden = BoolOf(c);
      else if (Is(c, "RunOnlyIfIdle")) s.runOnlyIfIdle = BoolOf(c);
      else if (Is(c, "WakeToRun")) s.wakeToRun = BoolOf(c);
      else if (Is(c, "ExecutionTimeLimit")) s.executionTimeLimit = DurationOf(c);
      else if (Is(c, "DeleteExpiredTaskAfter")) s.deleteExpiredTaskAfter = DurationOf(c);
      else if (Is(c, "Priority")) s.priority = static_cast<int>(NumberOf(c, 0, 10));
    });
  }

  void RunRecord(const xmlNode* n, TaskRunRecordData& r) {
    r.lastRunTime = Attribute(n, "LastRunTime");
    SYSTEMTIME st;
    if (!r.lastRunTime.empty() && !ParseTaskTime(r.lastRunTime, &st)) Fail(SCHED_E_INVALIDVALUE, "the last run time is not a date");
    auto number = [&](const char* name) -> DWORD {
      const std::string v = Attribute(n, name);
      DWORD value = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (!v.empty() && (ec != std::errc() || end != v.data() + v.size())) Fail(SCHED_E_INVALIDVALUE, std::string(name) + " is not a number");
      return value;
    };
    r.exitCode = number("ExitCode");
    r.v1Flags = number("Flags");
    r.startError = static_cast<HRESULT>(number("StartError"));
    r.running = Attribute(n, "Running") == "true";
  }

  void Task(const xmlNode* root, TaskDefinitionData& task) {
    bool actions = false;
    ForEachChild(root, [&](const xmlNode* c) {
      if (InNamespace(c, kRunNamespace)) {
        if (Is(c, "RunRecord")) RunRecord(c, task.runRecord);
        return;
      }
      if (!InNamespace(c, kTaskNamespace)) {
        Fail(SCHED_E_NAMESPACE, "an element outside the task namespace");
        return;
      }
      if (Is(c, "RegistrationInfo")) {
        auto& r = task.registrationInfo;
        ForEachChild(c, [&](const xmlNode* i) {
          if (Is(i, "Date")) r.date = Content(i);
          else if (Is(i, "Author")) r.author = Content(i);
          else if (Is(i, "Version")) r.version = Content(i);
          else if (Is(i, "Description")) r.description = Content(i);
          else if (Is(i, "Source")) r.source = Content(i);
          else if (Is(i, "Documentation")) r.documentation = Content(i);
          else if (Is(i, "URI")) r.uri = Content(i);
        });
      } else if (Is(c, "Triggers")) {
        Triggers(c, task.triggers);
      } else if (Is(c, "Principals")) {
        ForEachChild(c, [&](const xmlNode* p) {
          if (!Is(p, "Principal")) return;
          task.principal.id = Attribute(p, "id");
          ForEachChild(p, [&](const xmlNode* i) {
            if (Is(i, "UserId")) task.principal.userId = Content(i);
            else if (Is(i, "LogonType")) task.principal.logonType = Content(i);
            else if (Is(i, "RunLevel")) task.principal.runLevel = Content(i);
          });
        });
      } else if (Is(c, "Settings")) {
        Settings(c, task.settings);
      } else if (Is(c, "Actions")) {
        actions = true;
        ForEachChild(c, [&](const xmlNode* a) {
          if (!Is(a, "Exec")) {
            Fail(SCHED_E_UNEXPECTEDNODE, "an action other than Exec");
            return;
          }
          if (task.actions.size() >= kMaxTaskActions) {
            Fail(SCHED_E_TOO_MANY_NODES, "more than 32 actions");
            return;
          }
          TaskExecActionData action;
          ForEachChild(a, [&](const xmlNode* i) {
            if (Is(i, "Command")) action.path = Content(i);
            else if (Is(i, "Arguments")) action.arguments = Content(i);
            else if (Is(i, "WorkingDirectory")) action.workingDirectory = Content(i);
          });
          task.actions.push_back(std::move(action));
        });
      } else if (Is(c, "Data")) {
        task.data = Content(c);
      } else {
        Fail(SCHED_E_UNEXPECTEDNODE, "unknown element " + std::string(reinterpret_cast<const char*>(c->name)));
      }
    });
    if (!actions) Fail(SCHED_E_MISSINGNODE, "the task has no Actions");
  }
};

}  // namespace

HRESULT ParseTaskXml(std::string_view bytes, TaskDefinitionData* out, std::string* reason) {
  auto fail = [&](HRESULT code, std::string why) {
    if (reason) *reason = std::move(why);
    return code;
  };
  if (bytes.size() > kMaxTaskDocumentBytes) return fail(SCHED_E_MALFORMEDXML, "the document is larger than 1 MiB");
  xmlInitParser();
  // No network, no entity substitution, no DTD loading: the document stands alone.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "task.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS),
      &xmlFreeDoc);
  if (!doc) return fail(SCHED_E_MALFORMEDXML, "it is not a well-formed XML document");
  if (doc->intSubset || doc->extSubset) return fail(SCHED_E_MALFORMEDXML, "a task document has no DTD");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!Is(root, "Task")) return fail(SCHED_E_UNEXPECTEDNODE, "the document element is not Task");
  if (!InNamespace(root, kTaskNamespace)) return fail(SCHED_E_NAMESPACE, "the Task element is not in the task namespace");
  Reader reader;
  TaskDefinitionData task;
  reader.Task(root, task);
  if (reader.failure) return fail(reader.failure->code, reader.failure->reason);
  if (out) *out = std::move(task);
  return S_OK;
}

}  // namespace win
