#include "Units/uPassword.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Units/ufrmPasswordLogin.h"

namespace uPassword {

namespace {

bool DefaultPrompt();

struct PromptState {
  std::mutex mutex;
  TPasswordPrompt prompt;
};
PromptState& Prompt() {
  static PromptState s;
  return s;
}
std::atomic<bool> g_promptShown{false};

TPasswordPrompt CurrentPrompt() {
  auto& s = Prompt();
  std::lock_guard lock(s.mutex);
  return s.prompt ? s.prompt : TPasswordPrompt(DefaultPrompt);
}

}  // namespace

bool IsPasswordProtectionEnabled() {
  return Zvregistry::GetProductRegSetting(Zvregistry::kProtectionSubKey, Zvregistry::kProtectionEnabled, false);
}

void GetPasswordHash(std::string& text) {
  text = Zvregistry::GetProductRegStringValueDef(Zvregistry::kProtectionSubKey, Zvregistry::kProtectionPasswordHash, "");
}

void GetPasswordHint(std::string& text) {
  text = Zvregistry::GetProductRegStringValueDef(Zvregistry::kProtectionSubKey, Zvregistry::kProtectionPasswordHint, "");
}

void HashPassword(const std::string& text, std::string& digest) {
  digest.clear();
  const auto ansi = win::Utf8ToAnsi(text);
  if (!ansi) return;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(ansi->data(), ansi->size(), md, &size, EVP_md5(), nullptr) != 1 || size != 16) return;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    digest += kHex[md[i] >> 4];
    digest += kHex[md[i] & 0x0F];
  }
}

bool CheckPassword(const std::string& text) {
  std::string stored, entered;
  GetPasswordHash(stored);
  HashPassword(text, entered);
  return !stored.empty() && !entered.empty() && entered == stored;
}

bool PasswordGate(bool exitOnFailure) {
  if (!IsPasswordProtectionEnabled()) return true;
  // Only one prompt at a time; a second gate that may fail quietly does.
  bool wasShown = g_promptShown.exchange(true);
  if (wasShown && !exitOnFailure) return false;
  const bool confirmed = CurrentPrompt()();
  g_promptShown = wasShown;
  if (confirmed || !exitOnFailure) return confirmed;
  std::exit(0);
}

void SetPasswordPrompt(TPasswordPrompt prompt) {
  auto& s = Prompt();
  std::lock_guard lock(s.mutex);
  s.prompt = std::move(prompt);
}

bool PasswordPromptShown() { return g_promptShown; }

namespace {
bool DefaultPrompt() { return Units::ShowPasswordLogin(); }
}  // namespace

}  // namespace uPassword
