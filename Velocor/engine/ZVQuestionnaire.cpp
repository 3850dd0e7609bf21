// The questionnaire's stored answers and the detection of how the computer is used.
#include "Velocor/engine/ZVQuestionnaire.h"

#include <vector>

#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Tethkit/Tethkit.h"
#include "Platform/core/WinError.h"
#include "Platform/core/Strings.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/printing/Printing.h"
#include "Platform/ui/SystemMetrics.h"
#include "Units/ZVOSVersion.h"

namespace {

constexpr win::DWORD kBusinessEdition = 6;  // PRODUCT_BUSINESS
constexpr win::DWORD kPhoneBookRecords = 100;

std::optional<win::DWORD> Stored(const char* name) {
  win::DWORD v = 0;
  if (!Zvregistry::GetProductRegDWORDValue(kQuestionnaireStore, name, v)) return std::nullopt;
  return v;
}

// Writes create the subkey: the first answer ever given must be kept, too.
// A refused write is an error the caller shows: an answer the user gave must not vanish silently.
void Store(const char* name, win::DWORD value) {
  if (!Zvregistry::SetProductRegDWORDValue(kQuestionnaireStore, name, value, true, false, false))
    throw EZVQuestionnaireError("the answer " + std::string(name) + " could not be stored (error " +
                                std::to_string(win::GetLastError()) + ")");
}

// Detected answer when one was detected, else the stored one.
std::uint8_t DetectedElseStored(std::uint8_t detected, const char* name) {
  if (detected != 0) return detected;
  return static_cast<std::uint8_t>(Stored(name).value_or(0) & 0xFF);
}

bool DomainMember() {
  std::string name;
  win::NETSETUP_JOIN_STATUS status = win::NetSetupUnknownStatus;
  return win::NetGetJoinInformation("", &name, &status) == win::NERR_Success && status == win::NetSetupDomainName;
}

// Enabled local accounts of the given levels. A disabled account is nobody who uses the computer.
int CountAccounts(bool withAdministrators) {
  win::LPBYTE buf = nullptr;
  win::DWORD read = 0, total = 0, resume = 0;
  if (win::NetUserEnum("", 1, win::FILTER_NORMAL_ACCOUNT, &buf, win::MAX_PREFERRED_LENGTH, &read, &total, &resume) !=
      win::NERR_Success)
    return 0;
  int count = 0;
  const auto* users = reinterpret_cast<const win::USER_INFO_1*>(buf);
  for (win::DWORD i = 0; i < read; ++i) {
    const bool level = users[i].usri1_priv == win::USER_PRIV_USER ||
                       (withAdministrators && users[i].usri1_priv == win::USER_PRIV_ADMIN);
    if (level && !(users[i].usri1_flags & win::UF_ACCOUNTDISABLE)) ++count;
  }
  win::NetApiBufferFree(buf);
  return count;
}

bool PrinterOnPaper() {
  std::vector<win::PRINTER_INFO_2> printers;
  if (!win::EnumPrinters(win::PRINTER_ENUM_LOCAL | win::PRINTER_ENUM_CONNECTIONS, "", 2, &printers)) return false;
  for (const auto& p : printers) {
    if (p.pPortName.empty()) continue;
    const std::string port = win::UpcaseName(p.pPortName);
    if (port != "XPSPORT:" && port != "SHRFAX:") return true;
  }
  return false;
}

bool VpnInPhoneBook() {
  const auto enumEntries = Tethkit::RasEnumEntriesA();
  const auto getProperties = Tethkit::RasGetEntryPropertiesA();
  if (!enumEntries || !getProperties) return false;
  std::vector<win::RASENTRYNAME> names(kPhoneBookRecords);
  win::DWORD cb = kPhoneBookRecords * win::kRasEntryNameSize, count = 0;
  if (enumEntries("", "", &names, &cb, &count) != 0) return false;
  for (win::DWORD i = 0; i < count && i < names.size(); ++i) {
    win::RASENTRY entry;
    win::DWORD size = win::kRasEntrySize;
    if (getProperties("", names[i].szEntryName, &entry, &size) != 0) continue;
    if (win::UpcaseName(entry.szDeviceType) == "VPN") return true;
  }
  return false;
}

}  // namespace

void TAutomaticDetection::Detect() {
  PenInputDetected = win::GetSystemMetrics(win::SM_TABLETPC) != 0 ||
                             Zvregistry::KeyExist(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Office\\12.0\\OneNote")
                         ? 1
                         : 0;
  PrintersDetected = PrinterOnPaper() ? 1 : 0;
  const bool domain = DomainMember();
  MultipleUsersDetected = domain || CountAccounts(true) >= 2 ? 1 : 3;
  CorporateDetected = 0;
  Units::TZVOSVersionInfo os;
  if (domain || (Units::ZVGetOSVersionInfo(os) && os.dwSKU == kBusinessEdition) || VpnInPhoneBook())
    CorporateDetected = 1;
  LimitedAccountDetected = CountAccounts(false) >= 1 ? 1 : 3;
}

TZVQuestionnaire::TZVQuestionnaire()
    : Detection(std::make_unique<TAutomaticDetection>()) {
  Detection->Detect();
  InternetOptimization = std::make_unique<TZVInternetOptimization>(1500);
}

std::uint8_t TZVQuestionnaire::GetCorporateUse() const {
  return DetectedElseStored(Detection->GetCorporateDetected(), "CorporateUse");
}
std::uint8_t TZVQuestionnaire::GetPenInput() const {
  return DetectedElseStored(Detection->GetPenInputDetected(), "PenInput");
}
std::uint8_t TZVQuestionnaire::GetPrinters() const {
  return DetectedElseStored(Detection->GetPrintersDetected(), "Printers");
}
std::uint8_t TZVQuestionnaire::GetMultipleUsers() const {
  if (auto v = Stored("MultipleUsers")) return static_cast<std::uint8_t>(*v & 0xFF);
  return Detection->GetMultipleUsersDetected();
}
std::uint8_t TZVQuestionnaire::GetLimitedAccount() const {
  if (auto v = Stored("LimitedAccount")) return static_cast<std::uint8_t>(*v & 0xFF);
  return Detection->GetLimitedAccountDetected();
}

int TZVQuestionnaire::GetInternetProfileIndex() const {
  if (auto v = Stored("Internet_Profile")) {
    const int count = InternetOptimization->GetProfileCount();
    return count >= 0 && *v < static_cast<win::DWORD>(count) ? static_cast<int>(*v) : -1;
  }
  return InternetOptimization->DetectCurrentProfile();
}

std::string TZVQuestionnaire::GetInternetProfileId() const {
  const int i = GetInternetProfileIndex();
  return i < 0 ? std::string() : InternetOptimization->GetProfile(i).Id;
}

std::uint8_t TZVQuestionnaire::GetVisualEffects() const { return StoredVisualEffects(); }

std::uint8_t TZVQuestionnaire::StoredVisualEffects() {
  const win::DWORD v = Stored("VisualEffects").value_or(0);
  return v >= 1 && v <= 6 ? static_cast<std::uint8_t>(v) : 0;
}

int TZVQuestionnaire::InternetProfileIndexFor(const TZVInternetOptimization& Optimization) {
  if (auto v = Stored("Internet_Profile")) {
    const int count = Optimization.GetProfileCount();
    return count >= 0 && *v < static_cast<win::DWORD>(count) ? static_cast<int>(*v) : -1;
  }
  return TZVQuestionnaire().GetInternetProfileIndex();
}

int TZVQuestionnaire::GetUnusedProgramsDayLimit() const { return StoredUnusedProgramsDayLimit(); }

int TZVQuestionnaire::StoredUnusedProgramsDayLimit() {
  auto v = Stored("UnusedProgramsDayLimit");
  return v ? static_cast<int>(*v) : -1;
}

bool TZVQuestionnaire::IsComplete() const {
  return GetInternetProfileIndex() >= 0 && GetVisualEffects() != 0 && GetPenInput() != 0 && GetPrinters() != 0 &&
         GetCorporateUse() != 0 && GetMultipleUsers() != 0 && GetLimitedAccount() != 0;
}

void TZVQuestionnaire::SetCorporateUse(std::uint8_t value) { Store("CorporateUse", value); }
void TZVQuestionnaire::SetPenInput(std::uint8_t value) { Store("PenInput", value); }
void TZVQuestionnaire::SetPrinters(std::uint8_t value) { Store("Printers", value); }
void TZVQuestionnaire::SetVisualEffects(std::uint8_t value) { Store("VisualEffects", value); }
void TZVQuestionnaire::SetInternetProfileIndex(int value) { Store("Internet_Profile", static_cast<win::DWORD>(value)); }
void TZVQuestionnaire::SetUnusedProgramsDayLimit(int value) {
  Store("UnusedProgramsDayLimit", static_cast<win::DWORD>(value));
}

int TZVQuestionnaire::CheckInternetProfileId(const std::string& id) const {
  for (int i = 0; i < InternetOptimization->GetProfileCount(); ++i)
    if (InternetOptimization->GetProfile(i).Id == id) return i;
  throw EZVQuestionnaireError("there is no defined internet profile with id:" + id);
}

void TZVQuestionnaire::SetInternetProfileById(const std::string& id) { SetInternetProfileIndex(CheckInternetProfileId(id)); }

bool PostUpdateMessage(win::HWND window, win::UINT message, std::uint8_t kind, int value) {
  return win::PostMessage(window, message, kind & 127u, value);
}
