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

// The MD5 digest of the text's ANSI bytes (Windows-1252), 32 lower-case hexadecimal digits; empty
// when the digest cannot be made (text that is not UTF-8, or the digest library failing).
void HashPassword(const std::string& text, std::string& digest);
// True only when the text's digest equals the stored one; an empty stored digest or a digest
// that could not be made never matches.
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
