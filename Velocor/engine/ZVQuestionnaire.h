#pragma once
// The questionnaire: how the computer is used, as the user answered (product settings
// "Pacemoor\Questionnaire") and as the machine shows it (TAutomaticDetection, run once when the
// questionnaire is made). Answer codes: 0 unanswered, 1 "Yes", 2 "Soon, perhaps", 3 "No".
//
// Detection finds: a pen (the tablet metric, or OneNote 2007's key), a printer on paper (a
// printer on any port but the XPS writer's and the fax's), several people (a domain member, or
// two or more enabled accounts of user or administrator level), company use (a domain member, a
// business edition, or a VPN entry in the phone book) and limited accounts (an enabled account of
// user level). Every call that fails counts as "not found".
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/ui/WindowMessages.h"
#include "Velocor/engine/ZVInternetOptimization.h"

inline constexpr const char* kQuestionnaireStore = "Pacemoor\\Questionnaire";

class EZVQuestionnaireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TAutomaticDetection {
 public:
  TAutomaticDetection() = default;
  // Pen, printers, multiple users, company, limited account, in this order.
  void Detect();

  std::uint8_t GetPenInputDetected() const { return PenInputDetected; }
  std::uint8_t GetPrintersDetected() const { return PrintersDetected; }
  std::uint8_t GetMultipleUsersDetected() const { return MultipleUsersDetected; }
  std::uint8_t GetCorporateDetected() const { return CorporateDetected; }
  std::uint8_t GetLimitedAccountDetected() const { return LimitedAccountDetected; }

 private:
  std::uint8_t PenInputDetected = 0;
  std::uint8_t PrintersDetected = 0;
  std::uint8_t MultipleUsersDetected = 3;
  std::uint8_t CorporateDetected = 0;
  std::uint8_t LimitedAccountDetected = 3;
};

class TZVQuestionnaire {
 public:
  // Runs the detection and loads the connection profiles (machine-speed figure 1500).
  TZVQuestionnaire();

  std::uint8_t GetCorporateUse() const;
  bool IsCorporateUseDetected() const { return Detection->GetCorporateDetected() != 0; }
  std::uint8_t GetPenInput() const;
  bool IsPenInputDetected() const { return Detection->GetPenInputDetected() != 0; }
  std::uint8_t GetPrinters() const;
  bool IsPrintersDetected() const { return Detection->GetPrintersDetected() != 0; }
  std::uint8_t GetMultipleUsers() const;
  std::uint8_t GetLimitedAccount() const;
  std::uint8_t GetWebDAVAnswer() const { return 3; }
  // The stored profile when it names one, else the detected one; -1 for none.
  int GetInternetProfileIndex() const;
  std::string GetInternetProfileId() const;
  // 1 to 6, else 0.
  std::uint8_t GetVisualEffects() const;
  // Days, -1 when nothing was chosen.
  int GetUnusedProgramsDayLimit() const;
  // The same without a questionnaire: the answer is stored, never detected, so an area that needs
  // only this reads it without running the detection and loading the connection profiles.
  static int StoredUnusedProgramsDayLimit();
  static std::uint8_t StoredVisualEffects();
  // GetInternetProfileIndex for an area that keeps its own profiles: the stored index, checked
  // against `Optimization`'s profiles, is read without a questionnaire; only when none is stored
  // does a questionnaire detect one.
  static int InternetProfileIndexFor(const TZVInternetOptimization& Optimization);
  bool IsComplete() const;

  // Each setter writes its value at once; a write the registry refuses throws EZVQuestionnaireError.
  void SetCorporateUse(std::uint8_t value);
  void SetPenInput(std::uint8_t value);
  void SetPrinters(std::uint8_t value);
  void SetVisualEffects(std::uint8_t value);
  void SetInternetProfileIndex(int value);
  void SetUnusedProgramsDayLimit(int value);
  // Stores the index of the first profile with that Id (case-sensitive); throws
  // EZVQuestionnaireError "there is no defined internet profile with id:<Id>" when none has it.
  void SetInternetProfileById(const std::string& id);
  // The index SetInternetProfileById would store, without storing it; throws as it does.
  int CheckInternetProfileId(const std::string& id) const;

  std::unique_ptr<TAutomaticDetection> Detection;
  std::unique_ptr<TZVInternetOptimization> InternetOptimization;
};

// Posts `message` to `window` with wParam = kind without its top bit and lParam = value.
bool PostUpdateMessage(win::HWND window, win::UINT message, std::uint8_t kind, int value);
