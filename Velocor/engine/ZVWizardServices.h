#pragma once
// The recommended start types of Windows services, as the services area reads them: an XML list in
// the protected data file ZVWizardServices.dat (the build makes it from data/ZVWizardServices.xml),
// for each Windows version a set of services with a start type, the questionnaire answer under
// which it is recommended, and the texts shown.
#include <cstdint>
#include <string>
#include <vector>

// Start-type codes of the list: 1 automatic, 2 automatic (delayed), 3 manual, 4 disabled, 0 unknown.
std::uint8_t WizardStartTypeCode(const std::string& text);
// Condition codes: 1 corporate, 2 printers, 3 multipleusers, 4 webdav, 5 peninput,
// 6 limitedaccounts, 0 a condition that never holds.
std::uint8_t WizardConditionCode(const std::string& text);

struct TWhiteListEntry {
  std::string ServiceName;  // lower case
  std::string DisplayName;
  std::string Description;  // may hold line breaks
  std::uint8_t DefaultStartType = 0;
  std::uint8_t OptimizedStartType = 0;
  std::uint8_t Condition = 0;
  bool ConditionValue = false;  // the recommendation holds when the answer is Yes (else No)
};

class TZVWizardServices {
 public:
  static constexpr const char* kFileName = "ZVWizardServices.dat";

  // Fills the list from the data file for the running Windows version (empty on versions after
  // Vista). A missing, unreadable or malformed file leaves the list empty and is logged, so the
  // services area simply finds nothing.
  void Load();
  // The same from the document's text, for Windows version code `currentOS` (6 XP, 7 Vista).
  // False with the reason when the document is malformed; the list is empty then.
  bool LoadFromText(const std::string& xml, int currentOS, std::string& reason);

  // The first entry named `ServiceName` (lower case), or none.
  const TWhiteListEntry* Find(const std::string& ServiceName) const;
  void Clear() { entries_.clear(); }
  const std::vector<TWhiteListEntry>& Entries() const { return entries_; }

 private:
  std::vector<TWhiteListEntry> entries_;
};
