#include "Components/winlayer/EventLog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "Components/winlayer/NTException.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/modules/Messages.h"
#include "Platform/registry/Registry.h"
#include "Platform/security/Accounts.h"
#include "Platform/ui/MessageBox.h"

namespace winlayer {

namespace {

constexpr const char* kEventLogBase = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
constexpr win::DWORD kReadBuffer = 16384;
constexpr win::DWORD kFormatBuffer = 16384;
constexpr win::DWORD kParameterBuffer = 2048;

const char* const kNotAvailable = "The event %d is not available at server any more.";

[[noreturn]] void RaiseNotAvailable(int index) {
  std::string text = kNotAvailable;
  text.replace(text.find("%d"), 2, std::to_string(index));
  RaiseException(text, kRefusalCode);
}

std::vector<std::string> SplitFiles(const std::string& value) {
  if (value.find(';') == std::string::npos) return {value};
  return win::SplitString(value, ';');
}

std::string ValueOf(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos && win::NamesEqual(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
  }
  return {};
}

bool NameLess(const std::string& a, const std::string& b) { return win::UpcaseName(a) < win::UpcaseName(b); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// A parameter is put into running text: the line break its message file ends it with goes.
void DropTrailingBreak(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

}  // namespace

win::WORD EventTypeToWord(TEventType type) {
  switch (type) {
    case EVT_SUCCESS: return win::EVENTLOG_SUCCESS;
    case EVT_ERROR: return win::EVENTLOG_ERROR_TYPE;
    case EVT_WARNING: return win::EVENTLOG_WARNING_TYPE;
    case EVT_INFORMATION: return win::EVENTLOG_INFORMATION_TYPE;
    case EVT_AUDIT_SUCCESS: return win::EVENTLOG_AUDIT_SUCCESS;
    case EVT_AUDIT_FAILURE: return win::EVENTLOG_AUDIT_FAILURE;
  }
  return win::EVENTLOG_SUCCESS;
}

TEventType WordToEventType(win::WORD word) {
  switch (word) {
    case win::EVENTLOG_ERROR_TYPE: return EVT_ERROR;
    case win::EVENTLOG_WARNING_TYPE: return EVT_WARNING;
    case win::EVENTLOG_INFORMATION_TYPE: return EVT_INFORMATION;
    case win::EVENTLOG_AUDIT_SUCCESS: return EVT_AUDIT_SUCCESS;
    case win::EVENTLOG_AUDIT_FAILURE: return EVT_AUDIT_FAILURE;
    default: return EVT_SUCCESS;
  }
}

// --- TByteList, TEventItem ------------------------------------------------------------------------

int TByteList::Count() const { return item_.DataLength(); }
win::BYTE TByteList::Items(int index) const { return item_.Data.at(static_cast<std::size_t>(index)); }
void TByteList::SetItems(int index, win::BYTE value) { item_.Data.at(static_cast<std::size_t>(index)) = value; }
void TByteList::Clear() { item_.Data.clear(); }
void TByteList::Add(win::BYTE value) { item_.Data.push_back(value); }

void TEventItem::LoadData(const win::EventLogRecord& record, win::DWORD oldestRecordNumber) {
  Clear();
  TimeGenerated = GetDateTimeFrom1970(record.timeGenerated);
  TimeWritten = GetDateTimeFrom1970(record.timeWritten);
  EventID = record.eventId;
  EventType = WordToEventType(record.eventType);
  Strings = record.strings;
  Category = record.eventCategory;
  SourceName = record.sourceName;
  ComputerName = record.computerName;
  if (owner_) CategoryName = owner_->GetCategoryName(SourceName, Category);
  Index = static_cast<int>(record.recordNumber - oldestRecordNumber);
  RecordNumber = record.recordNumber;
  SetSID(record.userSid.data(), record.userSid.size());
  SetData(record.data.data(), record.data.size());
}

std::string TEventItem::GetEventUserName() {
  if (SID.empty()) return "N/A";
  if (!userName_) {
    auto sid = win::Sid::FromBytes(SID);
    std::string name, domain;
    if (sid && GetAccountNameBySid(owner_ ? owner_->GetMachineName() : std::string(), *sid, name, domain))
      userName_ = domain + "\\" + name;
    else
      userName_ = "N/A";
  }
  return *userName_;
}

void TEventItem::SetSID(const win::BYTE* buffer, std::size_t length) {
  SID.assign(buffer, buffer + (buffer ? length : 0));
  userName_.reset();
}

void TEventItem::SetData(const win::BYTE* buffer, std::size_t length) { Data.assign(buffer, buffer + (buffer ? length : 0)); }

void TEventItem::Assign(const TEventItem& source) {
  if (&source == this) return;
  Index = source.Index;
  RecordNumber = source.RecordNumber;
  TimeGenerated = source.TimeGenerated;
  TimeWritten = source.TimeWritten;
  EventID = source.EventID;
  EventType = source.EventType;
  Strings = source.Strings;
  Category = source.Category;
  CategoryName = source.CategoryName;
  SourceName = source.SourceName;
  ComputerName = source.ComputerName;
  Data = source.Data;
  SID = source.SID;
  userName_.reset();
}

void TEventItem::Clear() {
  TimeGenerated = TimeWritten = 0;
  EventID = 0;
  EventType = EVT_SUCCESS;
  Strings.clear();
  Category = 0;
  SourceName.clear();
  ComputerName.clear();
  Data.clear();
  SID.clear();
  userName_.reset();
}

// --- Caches ---------------------------------------------------------------------------------------

TEventItem* TEventCache::addEvent(std::unique_ptr<TEventItem> item) {
  auto [it, added] = items_.try_emplace(item->RecordNumber, nullptr);
  if (added) it->second = std::move(item);
  return it->second.get();
}

TEventItem* TEventCache::GetEvent(win::DWORD recordNumber) const {
  auto it = items_.find(recordNumber);
  return it == items_.end() ? nullptr : it->second.get();
}

void TCategoryCache::Add(const std::string& source, win::WORD category, const std::string& name) {
  lines_.push_back(source + std::to_string(category) + "=" + name);
}

void TCategoryCache::GetCategoryName(const std::string& source, win::WORD category, std::string& name,
                                     bool& found) const {
  std::string const key = source + std::to_string(category) + "=";
  found = false;
  for (const std::string& line : lines_) {
    if (line.compare(0, key.size(), key) == 0) {
      name = line.substr(key.size());
      found = true;
      return;
    }
  }
}

// --- The wait thread ------------------------------------------------------------------------------

// Shared by the component, its thread and the notices queued for the main thread. `owner` is
// read and cleared on the main thread only, so a notice that runs after the component is gone
// finds it null.
struct TNTEventLog::WaitState {
  win::HANDLE change = nullptr;
  win::HANDLE stop = nullptr;
  TNTEventLog* owner = nullptr;
  std::atomic<bool> pending{false};
};

TNTEventLog::TNTEventLog(TComponent* owner) : TNTPersistent(owner), wait_(std::make_shared<WaitState>()) {
  registry_.SetRootKey(win::HKEY_LOCAL_MACHINE);
  registry_.SetAccessMask(win::KEY_READ);
  wait_->change = win::CreateEvent(nullptr, true, false);
  wait_->stop = win::CreateEvent(nullptr, false, false);
  if (!wait_->change || !wait_->stop) {
    if (wait_->change) win::CloseHandle(wait_->change);
    if (wait_->stop) win::CloseHandle(wait_->stop);
    RaiseLastFailure();
  }
  wait_->owner = this;
  waitThread_ = std::thread([state = wait_] {
    win::HANDLE const handles[2] = {state->change, state->stop};
    for (;;) {
      if (win::WaitForMultipleObjects(2, handles, false, win::INFINITE) != win::WAIT_OBJECT_0) return;
      win::ResetEvent(state->change);
      // One notice at a time: changes that come while one waits are told by it.
      if (state->pending.exchange(true)) continue;
      win::MainThreadDispatcher::Queue([state] {
        state->pending = false;
        if (state->owner) state->owner->LogChanged();
      });
    }
  });
}

TNTEventLog::~TNTEventLog() {
  std::exception_ptr held;
  if (Active()) {
    try {
      CloseEventLog();
    } catch (...) {
      held = std::current_exception();
    }
  }
  wait_->owner = nullptr;  // a notice still queued does nothing now
  win::SetEvent(wait_->stop);
  if (waitThread_.joinable()) waitThread_.join();
  win::ResetEvent(wait_->change);
  win::CloseHandle(wait_->change);
  win::CloseHandle(wait_->stop);
  eventCache_.Clear();
  categoryCache_.Clear();
  // A destructor cannot pass the failure of closing on; the handle is gone all the same.
  (void)held;
}

void TNTEventLog::LogChanged() {
  if (!OnChange) return;
  lastCount_ = -1;
  oldestRecordNumber_ = -1;
  ++noticesDelivered_;
  OnChange(*this);
}

// --- Properties -----------------------------------------------------------------------------------

void TNTEventLog::SetMachineName(const std::string& value) {
  if (value != GetMachineName()) categoryCache_.Clear();
  TNTPersistent::SetMachineName(value);
  registry_.RegistryDisconnect();
  if (!value.empty()) registry_.RegistryConnect(value);
}

void TNTEventLog::SetLogReadMode(TLogReadMode value) {
  if (Active() && !(ComponentState() & csLoading))
    RaiseException("Cannot change log access mode while active", 0);
  logReadMode_ = value;
}

void TNTEventLog::Loaded() {
  TNTPersistent::Loaded();
  if (activeRead_) {
    activeRead_ = false;
    SetActive(true);
  }
}

void TNTEventLog::SetActive(bool value) {
  if (ComponentState() & csReading) {
    activeRead_ = value;
    return;
  }
  if (value == Active()) return;
  lastCount_ = -1;
  oldestRecordNumber_ = -1;
  if (value) {
    std::string const backup(win::Trim(BackupFileName));
    if (!backup.empty()) OpenBackupEventLog();
    else OpenEventLog();
  } else {
    CloseEventLog();
  }
}

void TNTEventLog::CheckSourceName() const {
  if (SourceName.empty()) RaiseException("Unknown SourceName", kRefusalCode);
}

void TNTEventLog::OpenEventLog() {
  CheckSourceName();
  win::HANDLE h = win::OpenEventLog(GetMachineName(), SourceName);
  if (!h) RaiseLastFailure();
  logHandle_ = h;
  // Only this computer's live logs tell of changes.
  if (GetMachineName().empty() && !win::NotifyChangeEventLog(h, wait_->change)) {
    win::DWORD const error = win::GetLastError();
    logHandle_ = nullptr;
    win::CloseEventLog(h);
    RaiseException(GetLastErrorString(error), error);
  }
}

void TNTEventLog::OpenBackupEventLog() {
  win::HANDLE h = win::OpenBackupEventLog(GetMachineName(), BackupFileName);
  if (!h) RaiseLastFailure();
  logHandle_ = h;
}

void TNTEventLog::CloseEventLog() {
  eventCache_.Clear();
  direction_ = drNothing;
  win::HANDLE h = logHandle_;
  logHandle_ = nullptr;
  if (!win::CloseEventLog(h)) RaiseLastFailure();
}

// --- Reading --------------------------------------------------------------------------------------

int TNTEventLog::GetCount() {
  if (!Active()) return 0;
  win::DWORD count = 0, oldest = 0;
  if (!win::GetNumberOfEventLogRecords(logHandle_, &count)) RaiseLastFailure();
  if (!win::GetOldestEventLogRecord(logHandle_, &oldest)) RaiseLastFailure();
  lastCount_ = static_cast<int>(count);
  oldestRecordNumber_ = static_cast<int>(oldest);
  return lastCount_;
}

int TNTEventLog::GetLastCount() {
  if (lastCount_ == -1) GetCount();
  return lastCount_;
}

int TNTEventLog::GetOldestRecordNumber() {
  if (oldestRecordNumber_ == -1) GetCount();
  return oldestRecordNumber_;
}

bool TNTEventLog::ReadInto(win::DWORD flags, win::DWORD offset, win::DWORD wanted, bool goneIsMissing) {
  std::vector<win::BYTE> buffer(kReadBuffer);
  auto const oldest = static_cast<win::DWORD>(GetOldestRecordNumber());
  // Each successful read brings at least one record the handle had not given yet, so the loop
  // ends with the log.
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    win::DWORD read = 0, needed = 0;
    win::SetLastError(0);
    if (!win::ReadEventLog(logHandle_, flags, offset, buffer.data(), static_cast<win::DWORD>(buffer.size()), &read,
                           &needed)) {
      win::DWORD const error = win::GetLastError();
      if (error == win::ERROR_HANDLE_EOF) return false;
      // A seek to a record older than the oldest the log holds is refused as a bad parameter.
      if (error == win::ERROR_INVALID_PARAMETER && goneIsMissing && (flags & win::EVENTLOG_SEEK_READ)) return false;
      if (error != win::ERROR_INSUFFICIENT_BUFFER) RaiseException(GetLastErrorString(error), error);
      buffer.assign(needed, 0);
      read = needed = 0;
      if (!win::ReadEventLog(logHandle_, flags, offset, buffer.data(), static_cast<win::DWORD>(buffer.size()), &read,
                             &needed))
        RaiseLastFailure();
    }
    std::size_t pos = 0;
    read = std::min<win::DWORD>(read, static_cast<win::DWORD>(buffer.size()));
    while (pos + 4 <= read) {
      win::DWORD const length = win::ReadLe32(buffer.data() + pos);
      if (length == 0) break;
      std::vector<win::EventLogRecord> one;
      if (length > read - pos || win::DecodeEventLogRecords(buffer.data() + pos, length, &one) != win::ERROR_SUCCESS ||
          one.size() != 1)
        RaiseException(GetLastErrorString(win::ERROR_INVALID_DATA), win::ERROR_INVALID_DATA);
      auto item = std::make_unique<TEventItem>(this);
      item->LoadData(one.front(), oldest);
      eventCache_.addEvent(std::move(item));
      pos += length;
    }
    if (eventCache_.GetEvent(wanted)) return true;
    if (flags & win::EVENTLOG_SEEK_READ) return false;  // the record asked for was not there
  }
}

TEventItem* TNTEventLog::GetObjects(int index) {
  if (index < 0 || GetLastCount() < 0 || index >= GetLastCount()) RaiseNotAvailable(index);
  auto const wanted = static_cast<win::DWORD>(index) + static_cast<win::DWORD>(GetOldestRecordNumber());
  if (TEventItem* hit = eventCache_.GetEvent(wanted)) return hit;
  bool found;
  if (logReadMode_ == lrmSequential) {
    if (direction_ == drNothing) direction_ = index > lastCount_ / 2 ? drBackward : drForward;
    win::DWORD const flags = win::EVENTLOG_SEQUENTIAL_READ |
                             (direction_ == drForward ? win::EVENTLOG_FORWARDS_READ : win::EVENTLOG_BACKWARDS_READ);
    found = ReadInto(flags, 0, wanted);
    // Sequential reading passed it by (written after the read began, or behind the handle's
    // position): one seek read fetches it. One overwritten since it was counted is not
    // available any more.
    if (!found) found = ReadInto(win::EVENTLOG_SEEK_READ | win::EVENTLOG_FORWARDS_READ, wanted, wanted, true);
  } else {
    direction_ = drForward;
    eventCache_.Clear();
    found = ReadInto(win::EVENTLOG_SEEK_READ | win::EVENTLOG_FORWARDS_READ, wanted, wanted);
  }
  if (!found) RaiseNotAvailable(index);
  return eventCache_.GetEvent(wanted);
}

std::string TNTEventLog::GetItems(int index) {
  std::string result;
  TEventItem* item = GetObjects(index);
  bool found = false;
  if (!item->SourceName.empty()) {
    std::vector<std::string> properties;
    GetEventSourceProperties(item->SourceName, properties);
    found = FormatMessageFromLibrary(ValueOf(properties, "EventMessageFile"), item->EventID, result, &item->Strings);
    if (found && result.find("%%") != std::string::npos) {
      std::string replaced;
      std::vector<std::string> parameters;
      PrepareFormatParameters(result, ValueOf(properties, "ParameterMessageFile"), replaced, parameters);
      result = std::move(replaced);
    }
  }
  if (!found) {
    GetErrorMessage(*item, result);
    HandleDescriptionNotFoundEvent(result);
  }
  return result;
}

// --- Descriptions ---------------------------------------------------------------------------------

bool TNTEventLog::IsFileName(const std::string& valueName) {
  return win::NamesEqual(valueName, "EventMessageFile") || win::NamesEqual(valueName, "CategoryMessageFile") ||
         win::NamesEqual(valueName, "ParameterMessageFile");
}

void TNTEventLog::GetEventSourceProperties(const std::string& source, std::vector<std::string>& strings) {
  std::string base = kEventLogBase;
  if (win::UpcaseName(source) == "SECURITY") base += "Security\\";
  std::string const path = FindRegistryLocation(GetMachineName(), win::HKEY_LOCAL_MACHINE, base, source);
  if (path.empty()) return;
  if (registry_.OpenKey("\\" + path + "\\" + source) == 0) {
    std::vector<std::string> names;
    registry_.GetValueNames(names);
    strings.clear();
    for (const std::string& name : names) strings.push_back(name + "=" + registry_.ReadString(name));
    registry_.CloseKey();
  }
  std::string const machine = GetMachineName();
  for (std::string& line : strings) {
    std::size_t const eq = line.find('=');
    if (eq == std::string::npos || !IsFileName(line.substr(0, eq))) continue;
    std::string value = Lower(line.substr(eq + 1));
    if (value.find("%systemroot%") != std::string::npos) {
      std::string root;
      if (!machine.empty()) {
        win::LONG const status = registry_.OpenKey("\\Software\\Microsoft\\Windows NT\\CurrentVersion");
        if (status != 0) RaiseException(GetLastErrorString(static_cast<win::DWORD>(status)), static_cast<win::DWORD>(status));
        root = registry_.ReadString("SystemRoot");
        registry_.CloseKey();
      } else {
        std::string const system = win::modules::SystemDirectory();
        root = system.substr(0, system.rfind('\\'));
      }
      ReplaceAll(value, "%systemroot%", root);
    }
    if (!machine.empty()) {
      std::vector<std::string> files = SplitFiles(value);
      std::string const prefix = machine.rfind("\\", 0) == 0 ? machine : "\\\\" + machine;
      for (std::string& file : files) {
        // Only a path with a drive has an administrative share; anything else stays as it is.
        if (file.size() >= 2 && file[1] == ':' && std::isalpha(static_cast<unsigned char>(file[0])))
          file = prefix + "\\" + static_cast<char>(std::toupper(static_cast<unsigned char>(file[0]))) + "$" + file.substr(2);
      }
      value.clear();
      for (std::size_t i = 0; i < files.size(); ++i) value += (i ? ";" : "") + files[i];
    }
    line = line.substr(0, eq + 1) + value;
  }
}

std::string TNTEventLog::GetCategoryName(const std::string& source, win::WORD category) {
  if (category == 0) return "None";
  std::string name;
  bool found = false;
  categoryCache_.GetCategoryName(source, category, name, found);
  if (found) return name;
  try {
    std::vector<std::string> properties;
    GetEventSourceProperties(source, properties);
    std::string const files = ValueOf(properties, "CategoryMessageFile");
    if (!files.empty()) FormatMessageFromLibrary(files, category, name, nullptr);
  } catch (...) {
    categoryCache_.Add(source, category, name);
    throw;
  }
  categoryCache_.Add(source, category, name);
  return name;
}

bool TNTEventLog::FormatMessageFromLibrary(const std::string& files, win::DWORD messageId, std::string& text,
                                           const std::vector<std::string>* strings) {
  if (files.empty()) return false;
  std::vector<std::string> arguments;
  if (strings) arguments.assign(strings->begin(), strings->begin() + long(std::min(strings->size(), kMaxStrings)));
  for (const std::string& file : SplitFiles(files)) {
    win::modules::HMODULE module = win::modules::LoadLibraryEx(file, nullptr, win::modules::LOAD_LIBRARY_AS_DATAFILE);
    if (!module) continue;
    std::string out;
    win::DWORD const n =
        win::modules::FormatMessage(win::modules::FORMAT_MESSAGE_FROM_HMODULE | win::modules::FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                    module, {}, messageId, 0, out, kFormatBuffer, arguments);
    win::modules::FreeLibrary(module);
    if (n != 0) {
      text = std::move(out);
      return true;
    }
  }
  return false;
}

win::modules::HMODULE TNTEventLog::LoadLibrarys(const std::string& files, win::DWORD flags) {
  if (files.empty()) return nullptr;
  for (const std::string& file : SplitFiles(files))
    if (win::modules::HMODULE module = win::modules::LoadLibraryEx(file, nullptr, flags)) return module;
  return nullptr;
}

void TNTEventLog::PrepareFormatParameters(const std::string& text, const std::string& parameterFiles,
                                          std::string& result, std::vector<std::string>& parameters) {
  parameters.clear();
  if (text.find("%%") == std::string::npos) {
    result = text;
    return;
  }
  win::modules::HMODULE module = LoadLibrarys(parameterFiles, win::modules::LOAD_LIBRARY_AS_DATAFILE);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", pos)) {
    out.append(text, pos, at - pos);
    std::size_t digits = at + 2;
    while (digits < text.size() && digits - at - 2 < 10 && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    long long number = -1;
    if (digits > at + 2) number = std::stoll(text.substr(at + 2, digits - at - 2));
    std::string parameter;
    bool got = false;
    if (number >= 0 && number <= 0xFFFFFFFFLL) {
      auto const id = static_cast<win::DWORD>(number);
      if (module)
        got = win::modules::FormatMessage(win::modules::FORMAT_MESSAGE_FROM_HMODULE | win::modules::FORMAT_MESSAGE_IGNORE_INSERTS,
                                          module, {}, id, 0, parameter, kParameterBuffer, {}) != 0;
      if (!got)
        got = win::modules::FormatMessage(win::modules::FORMAT_MESSAGE_FROM_SYSTEM | win::modules::FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, {}, id, 0, parameter, kParameterBuffer, {}) != 0;
    }
    if (got) {
      DropTrailingBreak(parameter);
      parameters.push_back(parameter);
      out += parameter;
    } else {
      out.append(text, at + 1, digits - at - 1);  // the reference keeps a single "%"
    }
    pos = digits;
  }
  out.append(text, pos, std::string::npos);
  if (module) win::modules::FreeLibrary(module);
  result = std::move(out);
}

void TNTEventLog::GetErrorMessage(const TEventItem& item, std::string& text) {
  text = "The description for Event ID ( " + std::to_string(item.EventID & 0xFFFFu) + " ) in Source ( " +
         item.SourceName + " ) could not be found. It contains the following insertion string(s): .";
  for (const std::string& s : item.Strings) text += "\r\n" + s;
}

void TNTEventLog::HandleDescriptionNotFoundEvent(std::string& text) {
  if (!OnDescriptionNotFound) return;
  try {
    OnDescriptionNotFound(*this, text);
  } catch (const std::exception& e) {
    win::MessageBox(nullptr, e.what(), "Error", win::MB_OK | win::MB_ICONERROR);
  }
}

// --- Backup, clear, writing -----------------------------------------------------------------------

void TNTEventLog::BackupEventlog() {
  if (!win::BackupEventLog(logHandle_, BackupFileName)) RaiseLastFailure();
}

void TNTEventLog::Clear() {
  if (!win::ClearEventLog(logHandle_, "")) RaiseLastFailure();
}

void TNTEventLog::RegisterEventSource() {
  CheckSourceName();
  sourceHandle_ = win::RegisterEventSource(GetMachineName(), SourceName);
  if (!sourceHandle_) RaiseLastFailure();
}

void TNTEventLog::DeregisterEventSource() {
  win::HANDLE h = sourceHandle_;
  if (!win::DeregisterEventSource(h)) RaiseLastFailure();
  sourceHandle_ = nullptr;
}

std::optional<std::vector<win::BYTE>> TNTEventLog::GetLocalUserSid() {
  if (userSidFailed_) return std::nullopt;
  if (!userSid_) {
    std::string name;
    if (win::GetUserName(&name) && !name.empty()) {
      std::string domain;
      if (auto sid = AllocSID("", name, domain)) userSid_ = sid->ToBytes();
    }
    if (!userSid_) userSidFailed_ = true;
  }
  return userSid_;
}

void TNTEventLog::Report(win::WORD type, win::WORD category, win::DWORD eventId, const std::vector<std::string>& strings,
                         const std::vector<win::BYTE>& data) {
  RegisterEventSource();
  std::exception_ptr failure;
  try {
    std::optional<std::vector<win::BYTE>> sid;
    if (IncludeUserName) sid = GetLocalUserSid();
    if (!win::ReportEvent(sourceHandle_, type, category, eventId, sid ? &*sid : nullptr, strings, data))
      RaiseLastFailure();
  } catch (...) {
    failure = std::current_exception();
  }
  DeregisterEventSource();
  if (failure) std::rethrow_exception(failure);
}

void TNTEventLog::Add(TEventType eventType, const std::string& message) {
  if (win::Utf8ToUtf16(message).size() > kMaxMessage)
    RaiseException("The event message is longer than " + std::to_string(kMaxMessage) + " characters.", kRefusalCode);
  Report(EventTypeToWord(eventType), 0, 0, {message}, {});
}

void TNTEventLog::AddObject(const TEventItem& item) {
  if (item.Strings.size() > kMaxStrings)
    RaiseException("An event holds at most " + std::to_string(kMaxStrings) + " insertion strings.", kRefusalCode);
  Report(EventTypeToWord(item.EventType), item.Category, item.EventID, item.Strings, item.Data);
}

// --- Logs and sources -----------------------------------------------------------------------------

void TNTEventLog::GetEventLogs(std::vector<std::string>& strings) {
  strings.clear();
  TBrowseRegistry reg;
  reg.SetRootKey(win::HKEY_LOCAL_MACHINE);
  reg.SetAccessMask(win::KEY_READ);
  if (!GetMachineName().empty()) reg.RegistryConnect(GetMachineName());
  if (reg.OpenKey(std::string("\\") + kEventLogBase) == 0) reg.GetKeyNames(strings);
}

std::unique_ptr<std::vector<std::string>> TNTEventLog::GetEventSources() {
  auto result = std::make_unique<std::vector<std::string>>();
  TBrowseRegistry reg;
  reg.SetRootKey(win::HKEY_LOCAL_MACHINE);
  // Listing needs no more than reading, so a standard user sees the sources too.
  reg.SetAccessMask(win::KEY_READ);
  if (!GetMachineName().empty()) reg.RegistryConnect(GetMachineName());
  std::string const base = std::string("\\") + kEventLogBase;
  if (reg.OpenKey(base) != 0) return result;
  std::vector<std::string> logs;
  reg.GetKeyNames(logs);
  reg.CloseKey();
  std::sort(logs.begin(), logs.end(), NameLess);
  std::vector<std::string> sources;
  for (const std::string& log : logs) {
    if (reg.OpenKey(base + log) != 0) continue;
    std::vector<std::string> names;
    reg.GetKeyNames(names);
    reg.CloseKey();
    sources.insert(sources.end(), names.begin(), names.end());
  }
  std::sort(sources.begin(), sources.end(), NameLess);
  result->insert(result->end(), logs.begin(), logs.end());
  result->insert(result->end(), sources.begin(), sources.end());
  return result;
}

}  // namespace winlayer
