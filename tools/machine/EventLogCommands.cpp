// zelvo-machine eventlog: the records of one log through the event log API, oldest first, and
// with --follow the records written after them as they come.
#include <cstdio>
#include <optional>
#include <string>

#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/kernel/Synch.h"
#include "Platform/security/Sid.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

// One record is never larger than this in Windows' own logs; anything asking for more is
// damage, not a record.
constexpr win::DWORD kMaxRecordBytes = 0x80000;

bool Digits(const std::string& s, std::size_t at, std::size_t count, win::WORD* out) {
  if (at + count > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + unsigned(s[i] - '0');
  }
  *out = static_cast<win::WORD>(v);
  return true;
}

// "YYYY-MM-DD[ HH:MM[:SS]]" in local time (a 'T' may stand for the space) to seconds since 1970.
std::optional<std::int64_t> ParseLocalTime(const std::string& s) {
  win::SYSTEMTIME local;
  if (!Digits(s, 0, 4, &local.wYear) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &local.wMonth) ||
      s[7] != '-' || !Digits(s, 8, 2, &local.wDay))
    return std::nullopt;
  if (s.size() > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || s.size() < 16 || !Digits(s, 11, 2, &local.wHour) || s[13] != ':' ||
        !Digits(s, 14, 2, &local.wMinute))
      return std::nullopt;
    if (s.size() > 16 && (s.size() != 19 || s[16] != ':' || !Digits(s, 17, 2, &local.wSecond))) return std::nullopt;
  }
  if (local.wHour > 23 || local.wMinute > 59 || local.wSecond > 59) return std::nullopt;
  win::FILETIME check;
  if (!win::SystemTimeToFileTime(local, check)) return std::nullopt;  // no such day
  win::SYSTEMTIME utc;
  win::FILETIME ft;
  if (!win::TzSpecificLocalTimeToSystemTime(local, utc) || !win::SystemTimeToFileTime(utc, ft)) return std::nullopt;
  return win::UnixSecondsFromFileTime(ft);
}

std::string LocalTimeText(win::DWORD unixSeconds) {
  win::SYSTEMTIME utc, local;
  if (!win::FileTimeToSystemTime(win::FileTimeFromUnixSeconds(unixSeconds), utc) ||
      !win::SystemTimeToTzSpecificLocalTime(utc, local))
    return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
                local.wMinute, local.wSecond);
  return buf;
}

const char* TypeText(win::WORD type) {
  switch (type) {
    case win::EVENTLOG_SUCCESS: return "Success";
    case win::EVENTLOG_ERROR_TYPE: return "Error";
    case win::EVENTLOG_WARNING_TYPE: return "Warning";
    case win::EVENTLOG_INFORMATION_TYPE: return "Information";
    case win::EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case win::EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
  }
  return "Unknown";
}

// Records come from whoever wrote to the log: control characters are shown, never sent to
// the terminal.
std::string Escaped(const std::string& s, bool quote) {
  std::string out = quote ? "\"" : "";
  for (unsigned char c : s) {
    if (c == '\\' || (quote && c == '"')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (quote) out += '"';
  return out;
}

void PrintRecord(const win::EventLogRecord& r) {
  std::string sid = "-";
  if (!r.userSid.empty()) {
    auto parsed = win::Sid::FromBytes(r.userSid);
    sid = parsed ? win::SidToString(*parsed) : "?";
  }
  // The event id as the event viewer shows it: the code without its severity and facility bits.
  std::string line = LocalTimeText(r.timeGenerated) + "  " + TypeText(r.eventType) + "  " +
                     Escaped(r.sourceName, false) + "  " + std::to_string(r.eventId & 0xFFFF) + "  " + sid;
  for (const auto& s : r.strings) line += "  " + Escaped(s, true);
  std::printf("%s\n", line.c_str());
}

// Prints every record not read yet on this handle. 0 or an error.
win::DWORD PrintNewRecords(win::HANDLE log, std::optional<std::int64_t> since) {
  std::vector<win::BYTE> buffer(64 * 1024);
  for (;;) {
    win::DWORD read = 0, needed = 0;
    if (!win::ReadEventLog(log, win::EVENTLOG_SEQUENTIAL_READ | win::EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<win::DWORD>(buffer.size()), &read, &needed)) {
      win::DWORD e = win::GetLastError();
      if (e == win::ERROR_HANDLE_EOF) break;
      if (e == win::ERROR_INSUFFICIENT_BUFFER && needed > buffer.size() && needed <= kMaxRecordBytes) {
        buffer.resize(needed);
        continue;
      }
      if (e == win::ERROR_EVENTLOG_FILE_CHANGED) {
        // Cleared since the last read: the next read starts with the log's first record.
        std::printf("-- the log was cleared --\n");
        continue;
      }
      if (e == win::ERROR_INSUFFICIENT_BUFFER) e = win::ERROR_INVALID_DATA;
      return e;
    }
    std::vector<win::EventLogRecord> records;
    win::DWORD decoded = win::DecodeEventLogRecords(buffer.data(), read, &records);
    for (const auto& r : records)
      if (!since || std::int64_t(r.timeGenerated) >= *since) PrintRecord(r);
    if (decoded != win::ERROR_SUCCESS) return decoded;
  }
  std::fflush(stdout);
  return win::ERROR_SUCCESS;
}

}  // namespace

int EventLogCommand(const Args& args) {
  constexpr const char* kUsageLine = "usage: zelvo-machine eventlog <log> [--since YYYY-MM-DD[ HH:MM[:SS]]] [--follow]";
  std::string logName;
  bool follow = false;
  std::optional<std::int64_t> since;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--follow" || a == "-f") {
      follow = true;
    } else if (a == "--since" || a.rfind("--since=", 0) == 0) {
      std::string text;
      if (a == "--since") {
        if (i + 1 >= args.size()) return UsageError("--since needs a time");
        text = args[++i];
        // The time may come as its own word after the day.
        if (text.size() == 10 && i + 1 < args.size() && args[i + 1].size() >= 5 && args[i + 1][2] == ':')
          text += " " + args[++i];
      } else {
        text = a.substr(8);
      }
      since = ParseLocalTime(text);
      if (!since) return UsageError("not a local time: '" + text + "' (YYYY-MM-DD[ HH:MM[:SS]])");
    } else if (!a.empty() && a[0] == '-') {
      return UsageError("unknown option '" + a + "'");
    } else if (logName.empty()) {
      logName = a;
    } else {
      return UsageError(kUsageLine);
    }
  }
  if (logName.empty()) return UsageError(kUsageLine);

  win::HANDLE log = win::OpenEventLog("", logName);
  if (!log) return Failed("cannot open the " + logName + " log", win::GetLastError());
  win::HANDLE changed = nullptr;
  int rc = 0;
  // The notice is asked for before the first read, so nothing written in between is missed.
  if (follow) {
    changed = win::CreateEvent(nullptr, false, false);
    if (!changed || !win::NotifyChangeEventLog(log, changed)) rc = Failed("cannot follow the " + logName + " log", win::GetLastError());
  }
  while (rc == 0) {
    if (win::DWORD e = PrintNewRecords(log, since)) {
      std::fflush(stdout);
      rc = Failed("cannot read the " + logName + " log", e);
      break;
    }
    if (!follow) break;
    if (win::WaitForSingleObject(changed, win::INFINITE) != win::WAIT_OBJECT_0) {
      rc = Failed("cannot follow the " + logName + " log", win::GetLastError());
      break;
    }
  }
  if (changed) win::CloseHandle(changed);
  win::CloseEventLog(log);
  return rc;
}

}  // namespace zelvo::machinetool
