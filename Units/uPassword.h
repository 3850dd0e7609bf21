#pragma once
// The suite's program password: the protection settings (Corekit's product key, subkey
// "Protection"), the check of an entered password against the stored digest, and the gate that
// asks for it before a program starts.
#include <functional>
#include <string>

namespace uPassword {

bool IsPasswordProtectionEnabled();
void GetPasswordHash(std::string& text);
void GetPasswordHint(std::string& text);

// The stored form of a password: PBKDF2-HMAC-SHA-256 of the text's ANSI bytes (Windows-1252)
// with a fresh random salt, the same derivation as the machine's account verifiers, written
// "pbkdf2-sha256$<iterations>$<salt hex>$<StoredKey hex>". The setting is readable by other
// accounts where HKCU is LocalSystem's (HKU\.DEFAULT), so it must not give the password away to
// an offline guess; two calls for one password give different texts. Empty when it cannot be made
// (text that is not UTF-8, or the library failing).
void HashPassword(const std::string& text, std::string& digest);
// The digest settings made before the salted form: MD5 of the ANSI bytes, 32 lower-case
// hexadecimal digits; empty when it cannot be made.
void LegacyPasswordDigest(const std::string& text, std::string& digest);
// True only when the text gives the stored value: the salted form, or an old MD5 digest, which
// a right password replaces at once with the salted form in the account's own settings, so it is
// accepted once. An empty or unreadable stored value, or text that cannot be hashed, never matches.
bool CheckPassword(const std::string& text);

// Asks for the password when protection is on. True: protection is off or the password was
// given. False: not given, or (without exitOnFailure) a prompt is already open. With exitOnFailure
// a password not given ends the process at once with exit code 0.
bool PasswordGate(bool exitOnFailure);

// What PasswordGate shows: a modal prompt that answers whether the password was confirmed. The
// default is the login dialog (not confirmed in a program without a Qt application); tests and the start-up sequence's tests script their own. An empty
// function restores the default.
using TPasswordPrompt = std::function<bool()>;
void SetPasswordPrompt(TPasswordPrompt prompt);
// True while the gate's prompt is open.
bool PasswordPromptShown();

}  // namespace uPassword
