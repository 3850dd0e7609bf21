// Emulated store: the terminal-server settings of accounts. An account the computer keeps itself
// (Administrator, Guest, a machine-only user) has them on its record in the account store, so
// they live and go with the account the LAN Manager calls show; a host user has no record there,
// so its settings stay in the account database key (HKLM\SAM, LocalSystem's alone), one key per
// account SID and one value per setting. Settings a kept account had in that key before its
// record held them are moved onto the record the first time they are needed.
#include <charconv>
#include <functional>
#include <optional>

#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SamStore.h"
#include "Platform/wts/WtsInternal.h"

namespace win::wts_detail {

namespace {

constexpr char kRoot[] = "SAM\\SAM\\Domains\\Account\\TerminalServer\\";

std::string KeyOf(const Sid& user) { return kRoot + SidToString(user); }
std::string ValueOf(WTS_CONFIG_CLASS configClass) { return std::to_string(static_cast<DWORD>(configClass)); }

bool Vista() { return machine::GetWindowsVersion() == machine::WindowsVersion::Vista; }

// --- the account database key --------------------------------------------------------------------

std::optional<TerminalSetting> KeySetting(const Sid& user, WTS_CONFIG_CLASS configClass) {
  if (IsTextSetting(configClass)) {
    if (auto text = RegGetString(HKEY_LOCAL_MACHINE, KeyOf(user), ValueOf(configClass))) return TerminalSetting{*text, 0};
  } else if (auto number = RegGetDword(HKEY_LOCAL_MACHINE, KeyOf(user), ValueOf(configClass))) {
    return TerminalSetting{{}, *number};
  }
  return std::nullopt;
}

bool SaveKeySetting(const Sid& user, WTS_CONFIG_CLASS configClass, const TerminalSetting& value) {
  LONG status = IsTextSetting(configClass) ? RegSetString(HKEY_LOCAL_MACHINE, KeyOf(user), ValueOf(configClass), value.text)
                                           : RegSetDword(HKEY_LOCAL_MACHINE, KeyOf(user), ValueOf(configClass), value.number);
  if (status != 0) {
    SetLastError(static_cast<DWORD>(status));
    return false;
  }
  return true;
}

// --- the account record -----------------------------------------------------------------------------

// The record fields hold each setting as text: a number in decimal.
std::string RecordText(WTS_CONFIG_CLASS configClass, const TerminalSetting& value) {
  return IsTextSetting(configClass) ? value.text : std::to_string(value.number);
}

std::optional<TerminalSetting> FromRecordText(WTS_CONFIG_CLASS configClass, const std::string& text) {
  if (IsTextSetting(configClass)) return TerminalSetting{text, 0};
  DWORD number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // A field that is no number reads as never set.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return TerminalSetting{{}, number};
}

// The computer's own account `user` keeps a record: its machine folder and RID.
struct KeptAccount {
  std::string folder;
  DWORD rid = 0;
};

std::optional<KeptAccount> FindKept(const Sid& user, sam::Database* db) {
  machine::NetworkComputer computer;
  if (machine::ComputerForServer("", &computer) != ERROR_SUCCESS || user.SubAuthority.empty()) return std::nullopt;
  Sid domain = user;
  domain.SubAuthority.pop_back();
  auto machineSid = SidFromString(machine::MachineSid());
  if (!machineSid || !(domain == *machineSid)) return std::nullopt;
  // Host users share the computer's domain; only the store's own accounts have a record.
  if (sam::LoadDatabase(computer.folder.string(), db) != ERROR_SUCCESS) return std::nullopt;
  DWORD const rid = user.SubAuthority.back();
  for (auto const& u : sam::KeptUsers(*db, Vista()))
    if (u.rid == rid) return KeptAccount{computer.folder.string(), rid};
  return std::nullopt;
}

// Moves what the account database key holds for a kept account onto its record (a setting the
// record already has wins) along with `change`, then drops the key. The record is written first:
// a crash between the two leaves the same settings in both places, and the record is read first.
DWORD UpdateRecord(const KeptAccount& kept, const Sid& user, const std::function<void(sam::UserRecord&)>& change) {
  bool const hadKey = RegKeyExists(HKEY_LOCAL_MACHINE, KeyOf(user));
  DWORD e = sam::Update(kept.folder, [&](sam::Database& db, sam::VerifierTable&) -> DWORD {
    sam::UserRecord& record = sam::StoredUser(db, kept.rid, Vista());
    if (hadKey) {
      for (DWORD c = WTSUserConfigInitialProgram; c <= WTSUserConfigTerminalServerHomeDirDrive; ++c) {
        auto const configClass = static_cast<WTS_CONFIG_CLASS>(c);
        if (record.terminal.count(c)) continue;
        if (auto old = KeySetting(user, configClass)) record.terminal[c] = RecordText(configClass, *old);
      }
    }
    change(record);
    return ERROR_SUCCESS;
  });
  if (e == ERROR_SUCCESS && hadKey) RegDeleteTree(HKEY_LOCAL_MACHINE, KeyOf(user));
  return e;
}

}  // namespace

bool LoadTerminalSetting(const Sid& user, WTS_CONFIG_CLASS configClass, std::optional<TerminalSetting>* value) {
  value->reset();
  sam::Database db;
  auto kept = FindKept(user, &db);
  if (!kept) {
    *value = KeySetting(user, configClass);
    return true;
  }
  for (auto const& u : sam::KeptUsers(db, Vista())) {
    if (u.rid != kept->rid) continue;
    if (auto it = u.terminal.find(static_cast<DWORD>(configClass)); it != u.terminal.end()) {
      *value = FromRecordText(configClass, it->second);
      return true;
    }
  }
  // Not on the record (yet): a setting made before the record held them is moved there now. A
  // reader who may not write the store still reads it where it is.
  *value = KeySetting(user, configClass);
  if (*value) UpdateRecord(*kept, user, [](sam::UserRecord&) {});
  return true;
}

bool SaveTerminalSetting(const Sid& user, WTS_CONFIG_CLASS configClass, const TerminalSetting& value) {
  sam::Database db;
  auto kept = FindKept(user, &db);
  if (!kept) return SaveKeySetting(user, configClass, value);
  DWORD e = UpdateRecord(*kept, user, [&](sam::UserRecord& record) {
    record.terminal[static_cast<DWORD>(configClass)] = RecordText(configClass, value);
  });
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return false;
  }
  return true;
}

}  // namespace win::wts_detail
