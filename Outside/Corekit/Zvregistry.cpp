#include "Outside/Corekit/Zvregistry.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/power/Power.h"
#include "Platform/security/Token.h"
#include "Platform/services/Services.h"

using win::BYTE;
using win::LONG;
using win::REGSAM;

namespace Zvregistry {

const char* const kProductRegKey = "Software\\Zelvo\\Utilities";
const char* const kProtectionSubKey = "Protection";
const char* const kProtectionEnabled = "Enabled";
const char* const kProtectionPasswordHash = "PasswordHash";
const char* const kProtectionPasswordHint = "PasswordHint";

namespace {

// ---- views ----

std::vector<REGSAM> ViewSams(TRegViewSet views) {
  std::vector<REGSAM> sams;
  auto add = [&](REGSAM s) {
    for (REGSAM have : sams)
      if (have == s) return;
    sams.push_back(s);
  };
  if (views == 0 || (views & (1u << rvDefault))) add(0);
  if (views & (1u << rv64Bit)) add(win::KEY_WOW64_64KEY);
  if (views & (1u << rvNative)) add(win::machine::Is64BitMachine() ? win::KEY_WOW64_64KEY : 0);
  return sams;
}

struct RawValue {
  win::DWORD type = 0;
  std::vector<BYTE> data;
};

std::optional<RawValue> ReadRaw(HKEY root, const std::string& path, const std::string& name, REGSAM sam) {
  win::RegKey key;
  if (win::RegOpenKeyEx(root, path, 0, win::KEY_QUERY_VALUE | sam, key.put()) != win::ERROR_SUCCESS)
    return std::nullopt;
  RawValue v;
  if (win::RegQueryValueEx(key.get(), name, &v.type, &v.data) != win::ERROR_SUCCESS) return std::nullopt;
  return v;
}

std::optional<RawValue> ReadFirst(HKEY root, const std::string& path, const std::string& name, TRegViewSet views) {
  for (REGSAM sam : ViewSams(views))
    if (auto v = ReadRaw(root, path, name, sam)) return v;
  return std::nullopt;
}

std::optional<std::string> AsText(const RawValue& v) {
  if (v.type != win::REG_SZ && v.type != win::REG_EXPAND_SZ) return std::nullopt;
  return win::RegDataToString(v.data);
}

std::optional<DWORD> AsDword(const RawValue& v) {
  if (v.type != win::REG_DWORD || v.data.size() != 4) return std::nullopt;
  return win::ReadLe32(v.data.data());
}


// The levels of `path` that do not exist in the view `sam`, top first ("A\B", "A\B\C").
std::vector<std::string> MissingLevels(HKEY root, const std::string& path, REGSAM sam) {
  std::vector<std::string> missing;
  for (std::string level = path; !level.empty() && !win::RegKeyExists(root, level, sam);) {
    missing.insert(missing.begin(), level);
    const auto cut = level.rfind('\\');
    level = cut == std::string::npos ? std::string() : level.substr(0, cut);
  }
  return missing;
}

// Removes the keys a write made (top first in `made`), deepest first, each only while empty.
void RemoveMadeKeys(HKEY root, const std::vector<std::string>& made, REGSAM sam) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const auto cut = it->rfind('\\');
    win::RegKey parent;
    if (win::RegOpenKeyEx(root, cut == std::string::npos ? std::string() : it->substr(0, cut), 0,
                          win::KEY_SET_VALUE | sam, parent.put()) == win::ERROR_SUCCESS)
      win::RegDeleteKey(parent.get(), cut == std::string::npos ? *it : it->substr(cut + 1));
  }
}

// Writes one raw value to every view of the set, recording each old value first.
bool WriteRaw(HKEY root, const std::string& path, const std::string& name, win::DWORD type,
              const std::vector<BYTE>& data, TRegViewSet views, bool record = true, bool createKey = true) {
  for (REGSAM sam : ViewSams(views)) {
    // The key is opened for writing before anything is recorded: a write the account may not
    // make leaves no record, so its session stays one it can put back whole. The keys that opening
    // makes are recorded as soon as they are there, or made no more.
    const std::vector<std::string> made =
        createKey && record && Backup_Running() ? MissingLevels(root, path, sam) : std::vector<std::string>{};
    win::RegKey key;
    LONG rc = createKey ? win::RegCreateKeyEx(root, path, 0, win::KEY_SET_VALUE | sam, key.put())
                        : win::RegOpenKeyEx(root, path, 0, win::KEY_SET_VALUE | sam, key.put());
    if (rc == win::ERROR_SUCCESS && !made.empty()) {
      for (const auto& level : made)
        if (!rc) rc = static_cast<LONG>(Corekit::detail::RecordKeyMade(root, level, sam));
      if (rc) RemoveMadeKeys(root, made, sam);
    }
    if (rc == win::ERROR_SUCCESS && record) rc = static_cast<LONG>(Corekit::detail::RecordRegistryValue(root, path, name, sam));
    if (rc == win::ERROR_SUCCESS)
      rc = win::RegSetValueEx(key.get(), name, type, data.data(), static_cast<win::DWORD>(data.size()));
    if (rc != win::ERROR_SUCCESS) return win::FailWith(static_cast<win::DWORD>(rc));
  }
  return true;
}

std::vector<BYTE> DwordData(DWORD v) {
  std::vector<BYTE> data;
  win::AppendLe32(data, v);
  return data;
}

std::optional<int> ParseDecimal(const std::string& text) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// ---- session state ----

struct SessionState {
  std::mutex mutex;
  int id = 0;
  bool recording = false;
  std::set<std::string> recorded;  // keys of what this session already holds
  std::string lastKey;             // the key the last RecordOnce added a record for, and the record
  UndoCenter::Record lastRecord;
  int journalNext = 0;
  int journalOpen = 0;
};
SessionState& State() {
  static SessionState s;
  return s;
}
std::atomic<bool> g_journalDiscard{false};

std::string RootName(HKEY root) {
  if (root == win::HKEY_LOCAL_MACHINE) return "HKLM";
  if (root == win::HKEY_CURRENT_USER) return "HKCU";
  if (root == win::HKEY_CLASSES_ROOT) return "HKCR";
  if (root == win::HKEY_USERS) return "HKU";
  return "";
}


}  // namespace
}  // namespace Zvregistry

namespace Corekit::detail {
std::string Hex(const std::vector<win::BYTE>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (win::BYTE b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool Recorded(const std::string& key) {
  auto& s = Zvregistry::State();
  std::lock_guard lock(s.mutex);
  return s.id && s.recorded.count(key);
}

win::DWORD RecordOnce(const std::string& key, const UndoCenter::Record& record) {
  auto& s = Zvregistry::State();
  std::lock_guard lock(s.mutex);
  if (!s.id || !s.recording || s.recorded.count(key)) {
    s.lastKey.clear();  // this call added nothing a caller could take back
    return win::ERROR_SUCCESS;
  }
  win::DWORD rc = UndoCenter::detail::Append(s.id, record);
  if (rc == win::ERROR_SUCCESS) {
    s.recorded.insert(key);
    s.lastKey = key;
    s.lastRecord = record;
  }
  return rc;
}

win::DWORD Withdraw(const std::string& key) {
  auto& s = Zvregistry::State();
  std::lock_guard lock(s.mutex);
  if (!s.id || !s.recorded.count(key)) return win::ERROR_SUCCESS;
  if (key != s.lastKey) return win::ERROR_INVALID_DATA;
  win::DWORD rc = UndoCenter::detail::RemoveLast(s.id, s.lastRecord);
  if (rc == win::ERROR_SUCCESS) {
    s.recorded.erase(key);
    s.lastKey.clear();
  }
  return rc;
}

win::REGSAM RecordedView(win::REGSAM sam) {
  if (!win::machine::Is64BitMachine()) return 0;
  if (const win::REGSAM view = sam & (win::KEY_WOW64_32KEY | win::KEY_WOW64_64KEY)) return view;
  return win::machine::ProgramIs32Bit() ? win::KEY_WOW64_32KEY : win::KEY_WOW64_64KEY;
}

win::DWORD Withdraw(const std::string& key, const std::function<bool(const UndoCenter::Record&)>& match,
                    UndoCenter::Record& removed) {
  auto& s = Zvregistry::State();
  std::lock_guard lock(s.mutex);
  if (!s.id || !s.recorded.count(key)) return win::ERROR_NOT_FOUND;
  win::DWORD rc = UndoCenter::detail::Withdraw(s.id, match, removed);
  if (rc == win::ERROR_SUCCESS) s.recorded.erase(key);
  return rc;
}
}  // namespace Corekit::detail

namespace Zvregistry {
namespace {

// The folder of the running program, as Windows names it.
std::string ProgramFolder() {
  std::string exe;
  if (win::GetModuleFileName(nullptr, exe) == 0) return {};
  return exe.substr(0, exe.rfind('\\'));
}

std::string WithBackslash(std::string p) {
  if (p.empty() || p.back() != '\\') p += '\\';
  return p;
}

}  // namespace

// ---- product settings ----------------------------------------------------------------------

namespace {
std::string ProductPath(const std::string& subKey) {
  return subKey.empty() ? kProductRegKey : std::string(kProductRegKey) + "\\" + subKey;
}
std::optional<RawValue> ReadProduct(const std::string& subKey, const std::string& name, TRegViewSet views) {
  if (auto v = ReadFirst(win::HKEY_CURRENT_USER, ProductPath(subKey), name, views)) return v;
  return ReadFirst(win::HKEY_LOCAL_MACHINE, ProductPath(subKey), name, views);
}
bool WriteProduct(const std::string& subKey, const std::string& name, win::DWORD type, const std::vector<BYTE>& data,
                  bool createKey, bool allUsers, bool record) {
  HKEY root = allUsers ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
  return WriteRaw(root, ProductPath(subKey), name, type, data, kDefaultView, record, createKey);
}
}  // namespace

bool GetProductRegDWORDValue(const std::string& subKey, const std::string& name, DWORD& value, TRegViewSet views) {
  auto raw = ReadProduct(subKey, name, views);
  auto v = raw ? AsDword(*raw) : std::nullopt;
  if (!v) return false;
  value = *v;
  return true;
}

bool GetProductRegDateTimeValue(const std::string& subKey, const std::string& name, Corekit::TDateTime& value,
                                TRegViewSet views) {
  auto raw = ReadProduct(subKey, name, views);
  if (!raw || raw->type != win::REG_BINARY || raw->data.size() != sizeof(double)) return false;
  const double d = std::bit_cast<double>(win::ReadLe64(raw->data.data()));
  if (d != d) return false;  // NaN is no date
  value = d;
  return true;
}

bool GetProductRegSetting(const std::string& subKey, const std::string& name, bool defaultValue, TRegViewSet views) {
  auto raw = ReadProduct(subKey, name, views);
  if (!raw) return defaultValue;
  if (auto d = AsDword(*raw)) return *d != 0;
  if (auto t = AsText(*raw)) {
    if (auto n = ParseDecimal(*t)) return *n != 0;
  }
  return defaultValue;
}

std::string GetProductRegStringValueDef(const std::string& subKey, const std::string& name,
                                        const std::string& defaultValue, TRegViewSet views) {
  auto raw = ReadProduct(subKey, name, views);
  auto t = raw ? AsText(*raw) : std::nullopt;
  return t ? *t : defaultValue;
}

bool SetProductRegDWORDValue(const std::string& subKey, const std::string& name, DWORD value, bool createKey,
                             bool allUsers, bool record) {
  return WriteProduct(subKey, name, win::REG_DWORD, DwordData(value), createKey, allUsers, record);
}

bool SetProductRegDateTimeValue(const std::string& subKey, const std::string& name, Corekit::TDateTime value,
                                bool createKey, bool allUsers, bool record) {
  std::vector<BYTE> data;
  win::AppendLe64(data, std::bit_cast<win::ULONGLONG>(static_cast<double>(value)));
  return WriteProduct(subKey, name, win::REG_BINARY, data, createKey, allUsers, record);
}

bool SetProductRegStringValue(const std::string& subKey, const std::string& name, const std::string& value,
                              bool createKey, bool allUsers, bool record) {
  return WriteProduct(subKey, name, win::REG_SZ, win::RegStringData(value), createKey, allUsers, record);
}

// ---- registry --------------------------------------------------------------------------------

bool GetRegDWORDValue(HKEY root, const std::string& path, const std::string& name, DWORD& value, TRegViewSet views) {
  auto raw = ReadFirst(root, path, name, views);
  auto v = raw ? AsDword(*raw) : std::nullopt;
  if (!v) return false;
  value = *v;
  return true;
}

int GetRegIntValue(HKEY root, const std::string& path, const std::string& name, int defaultValue, TRegViewSet views) {
  auto raw = ReadFirst(root, path, name, views);
  if (!raw) return defaultValue;
  if (auto d = AsDword(*raw)) return static_cast<int>(*d);
  if (auto t = AsText(*raw))
    if (auto n = ParseDecimal(*t)) return *n;
  return defaultValue;
}

std::string GetRegStringValueDef(HKEY root, const std::string& path, const std::string& name,
                                 const std::string& defaultValue, TRegViewSet views) {
  auto raw = ReadFirst(root, path, name, views);
  auto t = raw ? AsText(*raw) : std::nullopt;
  return t ? *t : defaultValue;
}

bool GetRegBinaryValue(HKEY root, const std::string& path, const std::string& name, std::vector<BYTE>& value,
                       TRegViewSet views) {
  auto raw = ReadFirst(root, path, name, views);
  if (!raw || raw->type != win::REG_BINARY) return false;
  value = raw->data;
  return true;
}

bool GetRegSettingEx(HKEY root, const std::string& path, const std::string& name, bool& value, TRegViewSet views) {
  auto raw = ReadFirst(root, path, name, views);
  if (!raw) return false;
  if (auto d = AsDword(*raw)) {
    value = *d != 0;
    return true;
  }
  if (auto t = AsText(*raw)) {
    const std::string u = win::UpcaseName(*t);
    if (auto n = ParseDecimal(u)) return value = *n != 0, true;
    if (u == "TRUE" || u == "YES") return value = true, true;
    if (u == "FALSE" || u == "NO") return value = false, true;
  }
  return false;
}

bool GetRegSetting(HKEY root, const std::string& path, const std::string& name, bool defaultValue,
                   TRegViewSet views) {
  bool v = defaultValue;
  return GetRegSettingEx(root, path, name, v, views) ? v : defaultValue;
}

bool SetRegDWORDValue(HKEY root, const std::string& path, const std::string& name, DWORD value, TRegViewSet views) {
  return WriteRaw(root, path, name, win::REG_DWORD, DwordData(value), views);
}

bool SetRegStringValue(HKEY root, const std::string& path, const std::string& name, const std::string& value,
                       TRegViewSet views) {
  return WriteRaw(root, path, name, win::REG_SZ, win::RegStringData(value), views);
}

bool SetRegBinaryValue(HKEY root, const std::string& path, const std::string& name, const std::vector<BYTE>& value,
                       TRegViewSet views) {
  return WriteRaw(root, path, name, win::REG_BINARY, value, views);
}

bool SetOneIfTrue(HKEY root, const std::string& path, const std::string& name, bool value, TRegViewSet views) {
  return SetRegDWORDValue(root, path, name, value ? 1 : 0, views);
}

bool DeleteRegValue(HKEY root, const std::string& path, const std::string& name, TRegViewSet views) {
  for (REGSAM sam : ViewSams(views)) {
    if (!ReadRaw(root, path, name, sam)) continue;
    win::RegKey key;
    LONG rc = win::RegOpenKeyEx(root, path, 0, win::KEY_SET_VALUE | sam, key.put());
    if (rc == win::ERROR_SUCCESS) rc = static_cast<LONG>(Corekit::detail::RecordRegistryValue(root, path, name, sam));
    if (rc == win::ERROR_SUCCESS) rc = win::RegDeleteValue(key.get(), name);
    if (rc != win::ERROR_SUCCESS) return win::FailWith(static_cast<win::DWORD>(rc));
  }
  return true;
}

bool KeyExist(HKEY root, const std::string& path, TRegViewSet views) {
  for (REGSAM sam : ViewSams(views))
    if (win::RegKeyExists(root, path, sam)) return true;
  return false;
}

bool RegValueExists(HKEY root, const std::string& path, const std::string& name, TRegViewSet views) {
  return ReadFirst(root, path, name, views).has_value();
}

win::LONG ForceRegKeyAccess(HKEY root, const std::string& path) {
  win::RegKey key;
  if (LONG e = win::RegCreateKeyEx(root, path, 0, win::KEY_READ | win::WRITE_DAC, key.put())) return e;
  std::vector<win::BYTE> bytes;
  if (LONG e = win::RegGetKeySecurity(key.get(), win::DACL_SECURITY_INFORMATION, &bytes)) return e;
  win::SecurityDescriptor sd;
  win::Sid users;
  if (!win::MakeAbsoluteSD(bytes, &sd) || !win::ConvertStringSidToSid("S-1-5-32-545", &users))
    return static_cast<LONG>(win::ERROR_INVALID_SECURITY_DESCR);
  if (!sd.Dacl) return win::ERROR_SUCCESS;  // no DACL: open to everybody already
  constexpr win::BYTE kInherited = win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE;
  for (const win::Ace& ace : sd.Dacl->Aces)
    if (ace.AceType == win::ACCESS_ALLOWED_ACE_TYPE && ace.Trustee == users && (ace.Mask & win::KEY_ALL_ACCESS) == win::KEY_ALL_ACCESS &&
        (ace.AceFlags & kInherited) == kInherited && !(ace.AceFlags & win::INHERIT_ONLY_ACE))
      return win::ERROR_SUCCESS;
  win::Ace full;
  full.AceFlags = kInherited;
  full.Mask = win::KEY_ALL_ACCESS;
  full.Trustee = users;
  sd.Dacl->Aces.push_back(full);
  sd.Dacl->AclSize = static_cast<win::WORD>(sd.Dacl->BytesInUse());
  if (!win::MakeSelfRelativeSD(sd, &bytes)) return static_cast<LONG>(win::ERROR_INVALID_SECURITY_DESCR);
  return win::RegSetKeySecurity(key.get(), win::DACL_SECURITY_INFORMATION, bytes);
}

std::vector<std::string> EnumRegKeysEx(HKEY root, const std::string& path, TRegViewSet views) {
  std::vector<std::string> names;
  for (REGSAM sam : ViewSams(views)) {
    win::RegKey key;
    if (win::RegOpenKeyEx(root, path, 0, win::KEY_ENUMERATE_SUB_KEYS | sam, key.put()) != win::ERROR_SUCCESS)
      continue;
    std::string name;
    for (win::DWORD i = 0; win::RegEnumKeyEx(key.get(), i, &name) == win::ERROR_SUCCESS; ++i) {
      bool seen = false;
      for (const auto& n : names) seen = seen || win::NamesEqual(n, name);
      if (!seen) names.push_back(name);
    }
  }
  return names;
}

bool EnumRegValuesEx(HKEY root, const std::string& path, std::vector<std::pair<std::string, std::string>>& values,
                     TRegViewSet views) {
  values.clear();
  bool opened = false;
  for (REGSAM sam : ViewSams(views)) {
    win::RegKey key;
    if (win::RegOpenKeyEx(root, path, 0, win::KEY_QUERY_VALUE | sam, key.put()) != win::ERROR_SUCCESS) continue;
    opened = true;
    std::string name;
    RawValue raw;
    for (win::DWORD i = 0; win::RegEnumValue(key.get(), i, &name, &raw.type, &raw.data) == win::ERROR_SUCCESS; ++i) {
      const auto text = AsText(raw);
      if (!text) continue;
      bool seen = false;
      for (const auto& v : values) seen = seen || win::NamesEqual(v.first, name);
      if (!seen) values.emplace_back(name, *text);
    }
  }
  return opened;
}

namespace {
struct MainKeyName {
  const char* longName;
  const char* shortName;
  HKEY key;
};
const MainKeyName kMainKeys[] = {
    {"HKEY_CLASSES_ROOT", "HKCR", win::HKEY_CLASSES_ROOT},     {"HKEY_CURRENT_USER", "HKCU", win::HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", "HKLM", win::HKEY_LOCAL_MACHINE},   {"HKEY_USERS", "HKU", win::HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", "HKCC", win::HKEY_CURRENT_CONFIG},
};
}  // namespace

HKEY GetMainKeyFromString(std::string_view name) {
  const std::string_view trimmed = win::Trim(name);
  for (const auto& k : kMainKeys)
    if (win::NamesEqual(trimmed, k.longName) || win::NamesEqual(trimmed, k.shortName)) return k.key;
  return nullptr;
}

std::string GetMainKeyString(HKEY root) {
  for (const auto& k : kMainKeys)
    if (k.key == root) return k.longName;
  return {};
}

// ---- backup session --------------------------------------------------------------------------

bool BackupStart(int kind, const std::string& text) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  if (s.id) return win::FailWith(win::ERROR_BUSY);
  int id = 0;
  if (win::DWORD rc = UndoCenter::detail::Open(kind, text, id)) return win::FailWith(rc);
  s.id = id;
  s.recording = true;
  s.recorded.clear();
  return true;
}

void BackupEnd() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.id) return;
  if (win::DWORD rc = UndoCenter::detail::Close(s.id))
    Corekit::Log("backup session " + std::to_string(s.id) + " could not be closed: " + win::FormatSystemMessage(rc));
  s.id = 0;
  s.recording = false;
  s.recorded.clear();
}

bool Backup_Running() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.id != 0 && s.recording;
}

void SetBackup_Running(bool running) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.recording = running && s.id != 0;
}

int CurrentBackupSessionId() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.id;
}

bool BackupService(const std::string& serviceName, int startTypeCode, int action) {
  if (serviceName.empty() || startTypeCode < 1 || startTypeCode > 4) return win::FailWith(win::ERROR_INVALID_PARAMETER);
  // Only an administrator changes a service; another account's change is refused, and a record of
  // it would leave a session its account can never put back whole.
  if (!win::IsUserAnAdmin()) return true;
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
  auto text = [&](const char* value) {
    auto v = win::RegGetDword(win::HKEY_LOCAL_MACHINE, key, value);
    return v ? std::to_string(*v) : std::string("-");
  };
  UndoCenter::Record r{"service",
                       {serviceName, std::to_string(startTypeCode), std::to_string(action), text("Start"),
                        text("DelayedAutostart")}};
  win::DWORD rc = Corekit::detail::RecordOnce("service:" + win::UpcaseName(serviceName), r);
  return rc ? win::FailWith(rc) : true;
}

bool BackupTheme(const std::string& displayName) {
  // The values the theme manager keeps the selection in go first, so that reversing (newest
  // record first) selects the theme by name and then gives those values back exactly as they were.
  constexpr const char* kThemeStore = "Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
  win::DWORD rc = win::ERROR_SUCCESS;
  for (const char* value : {"ThemeActive", "DllName"})
    if (!rc) rc = Corekit::detail::RecordRegistryValue(win::HKEY_CURRENT_USER, kThemeStore, value, 0);
  if (!rc) rc = Corekit::detail::RecordOnce("theme", UndoCenter::Record{"theme", {displayName}});
  return rc ? win::FailWith(rc) : true;
}

bool BackupPowerScheme() {
  if (CurrentBackupSessionId() == 0) return true;
  win::GUID* active = nullptr;
  if (const win::DWORD rc = win::PowerGetActiveScheme(nullptr, &active)) return win::FailWith(rc);
  const std::string guid = win::GuidToString(*active);
  win::LocalFree(active);
  win::DWORD rc = Corekit::detail::RecordOnce("power", UndoCenter::Record{"power", {guid}});
  return rc ? win::FailWith(rc) : true;
}

// ---- change journal --------------------------------------------------------------------------

int JournalStart() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.journalOpen = ++s.journalNext;
  return s.journalOpen;
}

void JournalCommit(int id) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  if (id != s.journalOpen) Corekit::Log("journal commit for a bracket that is not open: " + std::to_string(id));
}

void JournalEnd() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.journalOpen = 0;
}

void JournalSetFlag(DWORD flag) {
  if (g_journalDiscard) return;
  if (win::DWORD rc = Corekit::detail::RecordOnce("flag:" + std::to_string(flag), UndoCenter::Record{"flag", {std::to_string(flag)}}))
    Corekit::Log("journal flag not recorded: " + win::FormatSystemMessage(rc));
}

bool Journal_Discard() { return g_journalDiscard; }
void SetJournal_Discard(bool discard) { g_journalDiscard = discard; }

// ---- usage, version, folders, rights --------------------------------------------------------

void IncreaseUsageData() {
  DWORD n = UsageDataCount();
  if (!SetProductRegDWORDValue("UsageData", "AppliedChanges", n + 1, true, false, false))
    Corekit::Log("usage count not written: " + win::FormatSystemMessage(win::GetLastError()));
}

DWORD UsageDataCount() {
  DWORD n = 0;
  return GetProductRegDWORDValue("UsageData", "AppliedChanges", n) ? n : 0;
}

namespace {
thread_local TCurrentOSScope* tCurrentOSScope = nullptr;

int ReadCurrentOS() { return win::machine::GetWindowsVersion() == win::machine::WindowsVersion::XP ? 6 : 7; }
}  // namespace

TCurrentOSScope::TCurrentOSScope() : outer_(tCurrentOSScope) { tCurrentOSScope = this; }
TCurrentOSScope::~TCurrentOSScope() { tCurrentOSScope = outer_; }

int CurrentOS() {
  TCurrentOSScope* scope = tCurrentOSScope;
  if (!scope) return ReadCurrentOS();
  if (!scope->os_) scope->os_ = ReadCurrentOS();
  return scope->os_;
}

std::string CurAppDataDir() { return WithBackslash(win::WinPathFromHostPath(win::machine::DataFolder())); }
std::string CurAppDir() { return WithBackslash(ProgramFolder()); }
std::string AppNameLong() { return "Zelvo Utilities"; }
std::string AppNameShort() { return "Zelvo"; }
std::string SuiteToolList() { return GetProductRegStringValueDef("Suite", "Tools", ""); }
std::string SuiteHelperList() { return GetProductRegStringValueDef("Suite", "Helpers", ""); }

std::string GetTempDir() {
  const std::string dir = "C:\\Windows\\Temp\\";
  win::CreateDirectory(dir);  // there on every Windows; made again where someone removed it
  return dir;
}

std::string ZVExpandEnvStrings(const std::string& text) {
  std::string out;
  win::ExpandEnvironmentStrings(text, out);
  return out;
}

bool IsAdmin() { return win::IsUserAnAdmin(); }

bool IsPowerUser() {
  bool member = false;
  return IsAdmin() ||
         (win::CheckTokenMembership(nullptr, win::WellKnownSid(win::WinBuiltinPowerUsersSid), &member) && member);
}

bool IsUserLimited() { return !IsAdmin(); }
bool RunningInIDE() { return false; }

DWORD GetServiceState(const std::string& serviceName) {
  // Only the rights to ask: every user may know whether a service runs.
  win::SC_HANDLE manager = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  if (!manager) return 0;
  DWORD state = 0;
  if (win::SC_HANDLE service = win::OpenService(manager, serviceName, win::SERVICE_QUERY_STATUS)) {
    win::SERVICE_STATUS status;
    if (win::QueryServiceStatus(service, &status)) state = status.dwCurrentState;
    win::CloseServiceHandle(service);
  }
  win::CloseServiceHandle(manager);
  return state;
}

}  // namespace Zvregistry

// ---- recording hooks -------------------------------------------------------------------------

namespace Corekit::detail {

namespace {

// The key as records name it: root, view and path.
std::string KeyName(const std::string& rootName, win::REGSAM view, const std::string& path) {
  return rootName + ":" + std::to_string(view) + ":" + win::UpcaseName(path);
}

// The order of the key's values, once per session before its first change: a value taken out
// and put back would otherwise come back last.
win::DWORD RecordValueOrder(win::HKEY root, const std::string& rootName, const std::string& path, win::REGSAM view) {
  const std::string key = "order:" + KeyName(rootName, view, path);
  if (Recorded(key)) return win::ERROR_SUCCESS;
  win::RegKey k;
  if (win::RegOpenKeyEx(root, path, 0, win::KEY_QUERY_VALUE | view, k.put()) != win::ERROR_SUCCESS)
    return win::ERROR_SUCCESS;  // no key, no order: one made anew goes with its own record
  UndoCenter::Record r{"order", {rootName, std::to_string(view), path}};
  std::string name;
  for (win::DWORD i = 0; win::RegEnumValue(k.get(), i, &name) == win::ERROR_SUCCESS; ++i) r.fields.push_back(name);
  if (r.fields.size() < 5) return win::ERROR_SUCCESS;  // one value or none has no order to lose
  return RecordOnce(key, r);
}

}  // namespace

win::DWORD RecordRegistryValue(win::HKEY root, const std::string& path, const std::string& name, win::REGSAM sam) {
  if (!Zvregistry::Backup_Running()) return win::ERROR_SUCCESS;
  const std::string rootName = Zvregistry::RootName(root);
  if (rootName.empty()) return win::ERROR_INVALID_PARAMETER;
  const win::REGSAM view = RecordedView(sam);
  if (win::DWORD rc = RecordValueOrder(root, rootName, path, view)) return rc;
  auto old = Zvregistry::ReadRaw(root, path, name, view);
  UndoCenter::Record r{"reg",
                       {rootName, std::to_string(view), path, name, old ? "1" : "0",
                        std::to_string(old ? old->type : 0), old ? Corekit::detail::Hex(old->data) : ""}};
  return RecordOnce("reg:" + KeyName(rootName, view, path) + ":" + win::UpcaseName(name), r);
}

win::DWORD RecordKeyMade(win::HKEY root, const std::string& path, win::REGSAM sam) {
  if (!Zvregistry::Backup_Running()) return win::ERROR_SUCCESS;
  const std::string rootName = Zvregistry::RootName(root);
  if (rootName.empty()) return win::ERROR_INVALID_PARAMETER;
  const win::REGSAM view = RecordedView(sam);
  return RecordOnce("newkey:" + KeyName(rootName, view, path),
                    UndoCenter::Record{"newkey", {rootName, std::to_string(view), path}});
}

bool WriteRegistryValue(win::HKEY root, const std::string& path, const std::string& name, win::DWORD type,
                        const std::vector<win::BYTE>& data) {
  return Zvregistry::WriteRaw(root, path, name, type, data, Zvregistry::kDefaultView);
}

win::DWORD RecordIniValue(const std::string& iniFile, const std::string& section, const std::string& key,
                          const std::optional<std::string>& value) {
  if (!Zvregistry::Backup_Running()) return win::ERROR_SUCCESS;
  UndoCenter::Record r{"ini", {iniFile, section, key, value ? "1" : "0", value ? *value : ""}};
  return RecordOnce("ini:" + win::UpcaseName(iniFile) + ":" + win::UpcaseName(section) + ":" + win::UpcaseName(key),
                    r);
}

}  // namespace Corekit::detail
