#include "Units/uPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/security/Verifiers.h"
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

namespace {

constexpr std::string_view kSaltedPrefix = "pbkdf2-sha256$";
// About 50 ms a check on one core: nothing to a person at the dialog, slow for a guesser.
constexpr win::DWORD kIterations = 100000;
// A stored count above this would make each start of a program slow enough to stall it.
constexpr win::DWORD kMaxIterations = 10000000;
constexpr std::size_t kSaltBytes = 16;

std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0F];
  }
  return out;
}

std::optional<std::vector<unsigned char>> FromHex(std::string_view text) {
  if (text.empty() || text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return out;
}

// The salted form of `ansi` with this salt and count; empty when the library fails.
std::string SaltedForm(const std::string& ansi, const std::vector<unsigned char>& salt, win::DWORD iterations) {
  win::PasswordKeys keys;
  if (!win::DerivePasswordKeys(ansi, salt, iterations, &keys)) return {};
  std::string out = std::string(kSaltedPrefix) + std::to_string(iterations) + "$" + Hex(salt.data(), salt.size()) +
                    "$" + Hex(keys.storedKey.data(), keys.storedKey.size());
  OPENSSL_cleanse(&keys, sizeof keys);
  return out;
}

bool IsLegacyDigest(std::string_view stored) {
  return stored.size() == 32 && FromHex(stored).has_value();
}

// Whether `entered` gives the salted value `stored`; false for one that cannot be read.
bool MatchesSalted(const std::string& ansi, std::string_view stored) {
  if (!stored.starts_with(kSaltedPrefix)) return false;
  stored.remove_prefix(kSaltedPrefix.size());
  const auto d1 = stored.find('$');
  const auto d2 = d1 == std::string_view::npos ? d1 : stored.find('$', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  win::DWORD iterations = 0;
  const std::string_view count = stored.substr(0, d1);
  auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (ec != std::errc() || p != count.data() + count.size() || iterations == 0 || iterations > kMaxIterations)
    return false;
  const auto salt = FromHex(stored.substr(d1 + 1, d2 - d1 - 1));
  const auto key = FromHex(stored.substr(d2 + 1));
  if (!salt || !key || key->size() != 32) return false;
  const std::string made = SaltedForm(ansi, *salt, iterations);
  return made.size() == kSaltedPrefix.size() + stored.size() &&
         CRYPTO_memcmp(made.data() + kSaltedPrefix.size(), stored.data(), stored.size()) == 0;
}

}  // namespace

void HashPassword(const std::string& text, std::string& digest) {
  digest.clear();
  const auto ansi = win::Utf8ToAnsi(text);
  if (!ansi) return;
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return;
  digest = SaltedForm(*ansi, salt, kIterations);
}

void LegacyPasswordDigest(const std::string& text, std::string& digest) {
  digest.clear();
  const auto ansi = win::Utf8ToAnsi(text);
  if (!ansi) return;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(ansi->data(), ansi->size(), md, &size, EVP_md5(), nullptr) != 1 || size != 16) return;
  digest = Hex(md, size);
}

bool CheckPassword(const std::string& text) {
  std::string stored;
  GetPasswordHash(stored);
  const auto ansi = win::Utf8ToAnsi(text);
  if (stored.empty() || !ansi) return false;
  if (!IsLegacyDigest(stored)) return MatchesSalted(*ansi, stored);
  std::string entered;
  LegacyPasswordDigest(text, entered);
  if (entered.size() != stored.size() || CRYPTO_memcmp(entered.data(), stored.data(), stored.size()) != 0) return false;
  // The old digest gives the password to anyone who can read it: the right password replaces it.
  std::string salted;
  HashPassword(text, salted);
  if (salted.empty() || !Zvregistry::SetProductRegStringValue(Zvregistry::kProtectionSubKey,
                                                              Zvregistry::kProtectionPasswordHash, salted, true,
                                                              false, false))
    Corekit::Log("the program password's old digest could not be replaced: " +
                 win::FormatSystemMessage(win::GetLastError()));
  return true;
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
