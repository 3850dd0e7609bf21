#pragma once
// TPrefsJSEditor: Firefox's user preferences (prefs.js of a profile that profiles.ini names).
//
// The file is a script of lines `user_pref("name", value);` where value is a string literal
// ("..." or '...' with backslash escapes), an integer or true/false; everything else (comments,
// blank lines, other statements, lines this editor cannot read) is kept byte for byte, and so
// is every pref line that is not changed. A later line for the same name wins, as in Firefox; a
// new pref is a line of its own at the end (at the start when the file ends inside a comment).
// Save replaces the file atomically; each change made while a backup session runs is recorded
// in it first (the pref's text as the file held it), so reversing the session puts it back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Corekit {

class TPrefsJSEditor {
 public:
  // Finds the profile in %APPDATA%\Mozilla\Firefox\profiles.ini (ProfileName empty: the default
  // profile, else the first one) and loads its prefs.js; a profile without one loads empty and
  // Save makes it. False when there is no such profile or the file cannot be read.
  bool Load(const std::string& ProfileName);
  // Loads a prefs.js by its Windows path (a missing file loads empty).
  bool LoadFile(const std::string& FileName);
  // Parses text held in memory; Save is then refused.
  void LoadText(std::string Text);

  // The file as it stands with the changes made.
  std::string Text() const;
  const std::string& FileName() const { return fileName_; }

  bool HasUserPref(const std::string& Name) const;
  // The value's text as written (`42`, `true`, `"a\"b"`), none when the pref is missing.
  std::optional<std::string> GetUserPrefRaw(const std::string& Name) const;
  std::int64_t GetUserPrefIntegerValueDef(const std::string& Name, std::int64_t Default) const;
  bool GetUserPrefBooleanValueDef(const std::string& Name, bool Default) const;
  std::string GetUserPrefStringValueDef(const std::string& Name, const std::string& Default) const;

  // With Create False a missing pref is left missing (False). False also when the change could
  // not be recorded in the running backup session; nothing changes then.
  bool SetUserPrefIntegerValue(const std::string& Name, std::int64_t Value, bool Create);
  bool SetUserPrefBooleanValue(const std::string& Name, bool Value, bool Create);
  bool SetUserPrefStringValue(const std::string& Name, const std::string& Value, bool Create);
  // Sets the value's text as written, or removes every line of the pref (none).
  bool SetUserPrefRaw(const std::string& Name, const std::optional<std::string>& Raw, bool Create);

  // Writes the file when it was loaded from one (atomically: a failure leaves the old file).
  bool Save();

  // A string literal in the file's form ("..." with \\, \", control characters escaped).
  static std::string Quote(const std::string& Text);

 private:
  struct TLine {
    std::string text;          // without its line end
    std::string end;           // "\r\n", "\n" or "" (the last line)
    std::string name;          // the pref's name; empty for a line that is no pref
    std::size_t valueAt = 0;   // where the value's text starts in `text`
    std::size_t valueLen = 0;
  };
  const TLine* Find(const std::string& Name) const;
  bool Record(const std::string& Name);
  std::string LineEnd() const;

  std::vector<TLine> lines_;
  bool commentOpenAtEnd_ = false;
  std::string fileName_;
  bool fromFile_ = false;
};

// Used by the undo centre: puts one pref of a prefs.js back (none removes it).
unsigned long RestorePrefValue(const std::string& FileName, const std::string& Name,
                               const std::optional<std::string>& Raw);

}  // namespace Corekit
