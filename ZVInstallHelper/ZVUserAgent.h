#pragma once
// The browser's user-agent settings for one account and the machine, and the install helper's
// clean-up of two foreign tokens that other programs left in the current user's "Post Platform"
// list: a whole user-agent string stored as a token, and the token of an embedded browser
// component. A token is removed only when it shows in the string the browser sends (urlmon's
// ObtainUserAgentString, read whole however long) and the current user's "Post Platform" key
// has a value named exactly so; the machine's tokens, "Pre Platform" and the "5.0" keys are
// left alone.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinTypes.h"

namespace ZVUserAgent {

inline constexpr const char* kUserAgentKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\5.0\\User Agent";
inline constexpr const char* kTokenListsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\User Agent";

// The foreign tokens, tested in this order. The second is the text the embedded browser
// component adds, its maker's address included.
inline constexpr std::array<const char*, 2> kForeignTokens{
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1) ",
    " Embedded Web Browser from: http://bsalsa.com/",
};

// A user-agent string taken apart.
struct TIE7UserAgentSettings {
  std::string product;
  std::string compatible;
  std::string platform;
  std::string version;
};
// "Mozilla/4.0 (compatible; MSIE 6.0; Win32)" gives "Mozilla/4.0", "compatible", "MSIE 6.0" and
// "Win32". Any text parses; what is missing stays empty.
TIE7UserAgentSettings ParseUserAgent(std::string_view text);

// One value of the "5.0\User Agent" key.
class TZVUserAgentSetting {
 public:
  TZVUserAgentSetting(win::HKEY root, Zvregistry::TRegViewSet view, std::string name, std::string defaultText);
  // Reads whether the value exists and its text (empty when missing); clears the changed flag.
  bool Load();
  void SetValue(const std::string& text);

  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  const std::string& DefaultText() const { return defaultText_; }
  bool Changed() const { return changed_; }
  bool Exists() const { return exists_; }

 private:
  win::HKEY root_;
  Zvregistry::TRegViewSet view_;
  std::string name_;
  std::string value_;
  bool changed_ = false;
  std::string defaultText_;
  bool exists_ = false;
};

// The settings under one root key: the product, "Compatible", "Version" and "Platform" values,
// and the names of the "Post Platform" and "Pre Platform" tokens.
class TZVUserAgentSettings {
 public:
  TZVUserAgentSettings(win::HKEY rootKey, bool load, bool wow64Flag);
  // False when a setting could not be read (it is then left empty).
  bool Load();

  TZVUserAgentSetting& Product() { return settings_[0]; }
  TZVUserAgentSetting& Compatible() { return settings_[1]; }
  TZVUserAgentSetting& Version() { return settings_[2]; }
  TZVUserAgentSetting& Platform() { return settings_[3]; }
  const std::vector<std::string>& PostPlatformTokens() const { return post_; }
  const std::vector<std::string>& PrePlatformTokens() const { return pre_; }
  Zvregistry::TRegViewSet View() const { return view_; }
  // Internet Explorer 5 or later, found once and kept.
  bool IsIE5OrLater();

 private:
  std::vector<TZVUserAgentSetting> settings_;
  std::vector<std::string> post_;
  std::vector<std::string> pre_;
  win::HKEY root_;
  Zvregistry::TRegViewSet view_;
  int ie5_ = -1;
};

class TZVUserAgent {
 public:
  TZVUserAgent(bool wow64Flag, bool load);
  TZVUserAgentSettings& Machine() { return *machine_; }
  TZVUserAgentSettings& User() { return *user_; }
  // The string the browser sends; empty when it cannot be had.
  std::string UserAgent() const;

 private:
  std::unique_ptr<TZVUserAgentSettings> machine_;
  std::unique_ptr<TZVUserAgentSettings> user_;
};

// urlmon's ObtainUserAgentString through the module table: a 260-byte buffer first and, when
// the string is longer, once more with the size urlmon asked for. Empty on failure.
std::string ObtainUserAgent();

// How many tokens were removed.
int RemoveForeignTokens(bool wow64Flag);

}  // namespace ZVUserAgent
