#include "Components/winlayer/UserTerminalInfo.h"

#include <cstring>

#include "Components/winlayer/NTException.h"
#include "Components/winlayer/wtsapi32.h"

namespace winlayer {

namespace {

bool Blank(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

TNTUserTerminalInfo::TNTUserTerminalInfo(TNTPersistent* owner, std::function<std::string()> userName)
    : owner_(owner), userName_(std::move(userName)) {}

void TNTUserTerminalInfo::Clear() { slots_ = {}; }

void TNTUserTerminalInfo::GetUserTerminalInfoProperty(win::WTS_CONFIG_CLASS c, char** buffer, win::DWORD* bytes) {
  *buffer = nullptr;
  std::string server = owner_->GetMachineName();
  if (server.empty()) server = TNTPersistent::GetLocalComputer();
  std::string user = userName_();
  if (server.empty() || user.empty()) return;
  if (!WTSQueryUserConfigW(server, user, c, buffer, bytes)) RaiseLastFailure();
}

void TNTUserTerminalInfo::SetUserTerminalInfoProperty(win::WTS_CONFIG_CLASS c, const char* data, win::DWORD size) {
  if (!WTSSetUserConfigW(owner_->GetMachineName(), userName_(), c, data, size)) RaiseLastFailure();
}

TNTUserTerminalInfo::Slot& TNTUserTerminalInfo::Read(win::WTS_CONFIG_CLASS c, bool text) {
  Slot& slot = slots_.at(static_cast<std::size_t>(c));
  if (slot.read || Blank(userName_())) return slot;
  char* buffer = nullptr;
  win::DWORD bytes = 0;
  try {
    GetUserTerminalInfoProperty(c, &buffer, &bytes);
  } catch (const ENTException&) {
    if (owner_->IsRunTime()) throw;
    buffer = nullptr;  // a designer shows the value empty
  }
  slot.text.clear();
  slot.number = 0;
  if (buffer) {
    // The buffer is the machine's: a text ends at its zero or at the bytes given, a number is
    // taken only when whole.
    if (text)
      slot.text.assign(buffer, strnlen(buffer, bytes));
    else if (bytes >= 4)
      std::memcpy(&slot.number, buffer, 4);
    WTSFreeMemory(buffer);
  }
  slot.read = true;
  return slot;
}

std::string TNTUserTerminalInfo::Text(win::WTS_CONFIG_CLASS c) { return Read(c, true).text; }
win::DWORD TNTUserTerminalInfo::Number(win::WTS_CONFIG_CLASS c) { return Read(c, false).number; }

void TNTUserTerminalInfo::SetText(win::WTS_CONFIG_CLASS c, const std::string& value) {
  // The text goes with its terminating zero.
  SetUserTerminalInfoProperty(c, value.c_str(), static_cast<win::DWORD>(value.size() + 1));
  slots_.at(static_cast<std::size_t>(c)).text = value;
}

void TNTUserTerminalInfo::SetNumber(win::WTS_CONFIG_CLASS c, win::DWORD value) {
  char data[4];
  std::memcpy(data, &value, 4);
  SetUserTerminalInfoProperty(c, data, 4);
  slots_.at(static_cast<std::size_t>(c)).number = value;
}

}  // namespace winlayer
