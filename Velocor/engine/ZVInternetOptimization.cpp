// Internet settings groups and connection profiles.
#include "Velocor/engine/ZVInternetOptimization.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "Components/ZVOpera/ZVOpera.h"
#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/PrefsJSEditor.h"
#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Minikit/Smallmozillastuff.h"
#include "Platform/core/Strings.h"

namespace {

using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

constexpr int kGraphicsCategory = 33;
constexpr const char* kBrowserDescription =
    "You can configure special settings in this browser to reduce the time needed to load web pages.";
constexpr const char* kParameters = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kInterfaces = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::int32_t kDefaultRWin = 17520;

std::string Graphic(int id) { return Zvgraphics::FileNameByID(id, kGraphicsCategory); }

// A value of a table with one column per bandwidth class, `other` for any class above 2.
std::int32_t ByClass(std::uint8_t cls, std::int32_t slow, std::int32_t medium, std::int32_t fast, std::int32_t other) {
  switch (cls) {
    case kBandwidthSlow: return slow;
    case kBandwidthMedium: return medium;
    case kBandwidthFast: return fast;
    default: return other;
  }
}

std::vector<std::string> InterfaceKeys() {
  std::vector<std::string> keys;
  for (const auto& name : Zvregistry::EnumRegKeysEx(HKEY_LOCAL_MACHINE, kInterfaces))
    keys.push_back(std::string(kInterfaces) + "\\" + name);
  return keys;
}

}  // namespace

// ---- Group base ------------------------------------------------------------------------------

bool TZVInternetOptimizationSettingsGroup::FindOption(const std::string& name, TZVInternetOption*& option) const {
  for (const auto& o : Options)
    if (o->Name == name) {
      option = o.get();
      return true;
    }
  option = nullptr;
  return false;
}

bool TZVInternetOptimizationSettingsGroup::SameValues(const TZVInternetOptimizationSettingsGroup& other) const {
  for (const auto& o : Options)
    if (Differs(*o, other, false)) return false;
  return true;
}

TZVApplyDifferencesResult TZVInternetOptimizationSettingsGroup::ApplyDifferencesOf(
    const std::vector<std::string>& names, const TZVInternetOptimizationSettingsGroup& other) {
  std::vector<bool> enabled;
  for (auto& o : Options) {
    enabled.push_back(o->Enabled);
    if (std::find(names.begin(), names.end(), o->Name) == names.end()) o->Enabled = false;
  }
  struct Restore {
    TZVInternetOptimizationSettingsGroup& group;
    std::vector<bool>& enabled;
    ~Restore() {
      for (std::size_t i = 0; i < enabled.size(); ++i) group.Options[i]->Enabled = enabled[i];
    }
  } restore{*this, enabled};
  return ApplyDifferences(other);
}

TZVInternetOption& TZVInternetOptimizationSettingsGroup::AddOption(const std::string& name, const std::string& caption,
                                                                   const std::string& changeText, std::uint8_t kind) {
  Options.push_back(std::make_unique<TZVInternetOption>(name, caption, changeText, kind));
  return *Options.back();
}

void TZVInternetOptimizationSettingsGroup::AddHttpOptions() {
  AddOption("http10", "Number of simultaneous HTTP 1.0 connections",
            "The maximum number of simultaneous HTTP 1.0 connections to the web server will be changed from %d to "
            "%d.");
  AddOption("http11", "Number of simultaneous HTTP 1.1 connections",
            "The maximum number of simultaneous HTTP 1.1 connections to the web server will be changed from %d to "
            "%d.");
}

void TZVInternetOptimizationSettingsGroup::AddInitialPaintDelayOption() {
  AddOption("InitialPaintDelay", "First attempt to display page",
            "The time the browser will wait until it tries to display the page with the elements that have already "
            "been downloaded will be changed from %d to %d milliseconds.");
}

void TZVInternetOptimizationSettingsGroup::Fill(const std::string& name, std::int32_t value) {
  TZVInternetOption* o = nullptr;
  if (FindOption(name, o) && !o->Assigned) o->SetValue(value);
}

bool TZVInternetOptimizationSettingsGroup::Differs(const TZVInternetOption& mine,
                                                   const TZVInternetOptimizationSettingsGroup& other,
                                                   bool missingDiffers) const {
  TZVInternetOption* theirs = nullptr;
  if (!other.FindOption(mine.Name, theirs)) return missingDiffers;
  return theirs->Value != mine.Value;
}

// ---- TCP/IP ----------------------------------------------------------------------------------

TZVInternetOptimizationSettingsGroupTcpIp::TZVInternetOptimizationSettingsGroupTcpIp() {
  // Vista and later tune their receive window themselves; there is nothing here to set.
  if (Zvregistry::CurrentOS() >= Zvregistry::kOsWindowsVista) return;
  AddOption("mtu", "Maximum packet size (MTU)",
            "The maximum data packet size will be changed from %d bytes to %d bytes.");
  AddOption("rwin", "Receiving window (RWIN)",
            "The size of the receiving window will be changed from %d bytes to %d bytes.");
  AddOption("ttl", "Time to Live (TTL)", "The Time to Live will be changed from %d to %d hops.");
}

void TZVInternetOptimizationSettingsGroupTcpIp::GetCaption(std::string& text) const {
  text = "TCP/IP Internet protocol";
}
void TZVInternetOptimizationSettingsGroupTcpIp::GetDescription(std::string& text) const {
  text = "The TCP/IP protocol settings affect the speed of downloads.";
}
void TZVInternetOptimizationSettingsGroupTcpIp::GetIconFileName(std::string& fileName) const { fileName = Graphic(14); }

void TZVInternetOptimizationSettingsGroupTcpIp::ReadCurrent() {
  if (Options.empty()) return;
  const std::vector<std::string> interfaces = InterfaceKeys();
  std::int32_t mtu = 0;
  for (const auto& key : interfaces) {
    win::DWORD v = 0;
    if (Zvregistry::GetRegDWORDValue(HKEY_LOCAL_MACHINE, key, "MTU", v) && v >= 1 && v <= 65535) {
      mtu = static_cast<std::int32_t>(v);
      break;
    }
  }
  if (mtu == 0) mtu = Zvregistry::GetRegSetting(HKEY_LOCAL_MACHINE, kParameters, "EnablePMTUDiscovery", true) ? 1500 : 576;

  win::DWORD rwin = 0;
  for (const auto& key : interfaces)
    if (Zvregistry::GetRegDWORDValue(HKEY_LOCAL_MACHINE, key, "TcpWindowSize", rwin)) break;
  if (rwin == 0 && !Zvregistry::GetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "GlobalMaxTcpWindowSize", rwin))
    rwin = 0;
  if (rwin == 0) rwin = kDefaultRWin;

  win::DWORD ttl = 128;
  if (!Zvregistry::GetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL", ttl) || ttl == 0 || ttl > 255)
    ttl = 128;

  TZVInternetOption* o = nullptr;
  if (FindOption("mtu", o)) o->SetValue(mtu);
  if (FindOption("rwin", o)) o->SetValue(static_cast<std::int32_t>(rwin));
  if (FindOption("ttl", o)) o->SetValue(static_cast<std::int32_t>(ttl));
}

TZVApplyDifferencesResult TZVInternetOptimizationSettingsGroupTcpIp::ApplyDifferences(
    const TZVInternetOptimizationSettingsGroup& other) {
  if (Options.empty()) return 0;
  TZVApplyDifferencesResult result = 0;
  auto set = [&](const std::string& key, const char* name, std::int32_t value) {
    if (!Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, key, name, static_cast<win::DWORD>(value)))
      result |= kApplyWriteFailed;
  };
  set(kParameters, "EnablePMTUDiscovery", 1);
  set(kParameters, "SackOpts", 1);
  const std::vector<std::string> interfaces = InterfaceKeys();
  for (const auto& o : Options) {
    TZVInternetOption* theirs = nullptr;
    if (!o->Enabled || !other.FindOption(o->Name, theirs) || theirs->Value == o->Value) continue;
    if (o->Name == "mtu") {
      for (const auto& key : interfaces) {
        if (o->Value != 0)
          set(key, "MTU", o->Value);
        else if (Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, key, "MTU") &&
                 !Zvregistry::DeleteRegValue(HKEY_LOCAL_MACHINE, key, "MTU"))
          result |= kApplyWriteFailed;
      }
    } else if (o->Name == "rwin") {
      set(kParameters, "TcpWindowSize", o->Value);
      for (const auto& key : interfaces) set(key, "TcpWindowSize", o->Value);
    } else if (o->Name == "ttl") {
      set(kParameters, "DefaultTTL", o->Value);
    }
    result |= kTcpIpValuesWritten;
  }
  return result;
}

// ---- Internet Explorer -----------------------------------------------------------------------

TZVInternetOptimizationSettingsGroupInternetExplorer::TZVInternetOptimizationSettingsGroupInternetExplorer(
    std::uint8_t bandwidthClass)
    : bandwidthClass_(bandwidthClass) {
  AddHttpOptions();
}

void TZVInternetOptimizationSettingsGroupInternetExplorer::GetCaption(std::string& text) const {
  text = "Internet Explorer";
}
void TZVInternetOptimizationSettingsGroupInternetExplorer::GetDescription(std::string& text) const {
  text = kBrowserDescription;
}
void TZVInternetOptimizationSettingsGroupInternetExplorer::GetIconFileName(std::string& fileName) const {
  fileName = Graphic(15);
}

void TZVInternetOptimizationSettingsGroupInternetExplorer::FillTargets() {
  Fill("http10", ByClass(bandwidthClass_, 4, 6, 8, 4));
  Fill("http11", ByClass(bandwidthClass_, 2, 3, 4, 2));
}

void TZVInternetOptimizationSettingsGroupInternetExplorer::ReadCurrent() {
  TZVInternetOption* o = nullptr;
  win::DWORD v = 4;
  if (!Zvregistry::GetRegDWORDValue(HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPer1_0Server", v)) v = 4;
  if (FindOption("http10", o)) o->SetValue(static_cast<std::int32_t>(v));
  v = 2;
  if (!Zvregistry::GetRegDWORDValue(HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPerServer", v)) v = 2;
  if (FindOption("http11", o)) o->SetValue(static_cast<std::int32_t>(v));
}

TZVApplyDifferencesResult TZVInternetOptimizationSettingsGroupInternetExplorer::ApplyDifferences(
    const TZVInternetOptimizationSettingsGroup& other) {
  TZVApplyDifferencesResult result = 0;
  for (const auto& o : Options) {
    TZVInternetOption* theirs = nullptr;
    if (!o->Enabled || !other.FindOption(o->Name, theirs) || theirs->Value == o->Value) continue;
    const char* value = o->Name == "http10" ? "MaxConnectionsPer1_0Server" : "MaxConnectionsPerServer";
    if (!Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kInternetSettings, value, static_cast<win::DWORD>(o->Value)))
      result |= kApplyWriteFailed;
  }
  return result;
}

// ---- Firefox ---------------------------------------------------------------------------------

namespace {

struct TFireFoxPref {
  const char* option;
  const char* pref;
  std::int32_t def;
};
// Option, preference and the value Firefox uses when the preference is not set.
constexpr TFireFoxPref kFireFoxPrefs[] = {
    {"http10", "network.http.max-connections-per-server", 8},
    {"http11", "network.http.max-persistent-connections-per-server", 2},
    {"InitialPaintDelay", "nglayout.initialpaint.delay", 250},
    {"ContentNotifyInterval", "content.notify.interval", 120000},
    {"ContentInterruptParsing", "content.interrupt.parsing", 1},
    {"ContentMaxTokenizingTime", "content.max.tokenizing.time", 360000},
    {"ContentSwitchThreshold", "content.switch.threshold", 750000},
};

const TFireFoxPref* FireFoxPref(const std::string& option) {
  for (const auto& p : kFireFoxPrefs)
    if (option == p.option) return &p;
  return nullptr;
}

}  // namespace

TZVInternetOptimizationSettingsGroupFireFox::TZVInternetOptimizationSettingsGroupFireFox(std::uint32_t machineSpeed,
                                                                                         std::uint8_t bandwidthClass)
    : machineSpeed_(machineSpeed), bandwidthClass_(bandwidthClass) {
  AddHttpOptions();
  AddInitialPaintDelayOption();
  AddOption("ContentNotifyInterval", "Page display update interval",
            "The interval in which an attempt will be made to display downloaded elements of a web page during "
            "loading will be changed from %d to %d milliseconds.");
  AddOption("ContentInterruptParsing", "Interruption of code interpretation",
            "The periodic interruption of web site code interpretation will be changed from %s to %s.",
            TZVInternetOption::kBoolean);
  AddOption("ContentMaxTokenizingTime", "Code interpretation interrupt interval",
            "The interval after which the interpretation of web site code will be interrupted briefly for improved "
            "display in the browser window will be changed from %d to %d milliseconds.");
  AddOption("ContentSwitchThreshold", "Length of time to wait for user input",
            "The time that the computer will wait for user input via the mouse or keyboard before going into standby "
            "mode will be changed from %d to %d milliseconds.");
}

void TZVInternetOptimizationSettingsGroupFireFox::GetCaption(std::string& text) const { text = "Mozilla Firefox"; }
void TZVInternetOptimizationSettingsGroupFireFox::GetDescription(std::string& text) const {
  text = kBrowserDescription;
}
void TZVInternetOptimizationSettingsGroupFireFox::GetIconFileName(std::string& fileName) const {
  fileName = Graphic(13);
}

void TZVInternetOptimizationSettingsGroupFireFox::FillTargets() {
  Fill("ContentInterruptParsing", 1);
  if (bandwidthClass_ > kBandwidthFast) return;
  const bool fast = machineSpeed_ >= 1500;
  const bool high = bandwidthClass_ == kBandwidthFast;
  Fill("http10", ByClass(bandwidthClass_, 4, 6, 8, 0));
  Fill("http11", ByClass(bandwidthClass_, 2, 3, 4, 0));
  Fill("InitialPaintDelay", high ? (fast ? 300 : 600) : (fast ? 100 : 750));
  Fill("ContentNotifyInterval", high ? (fast ? 100000 : 600000) : 750000);
  Fill("ContentMaxTokenizingTime", high ? (fast ? 1200000 : 1800000) : (fast ? 1500000 : 2250000));
  Fill("ContentSwitchThreshold", high ? (fast ? 650000 : 600000) : 750000);
}

void TZVInternetOptimizationSettingsGroupFireFox::ReadCurrent() {
  Corekit::TPrefsJSEditor own;
  const Corekit::TPrefsJSEditor* snapshot =
      TZVBrowserFilesSnapshot::Active() ? TZVBrowserFilesSnapshot::Active()->FirefoxPrefs() : nullptr;
  const bool loaded = snapshot != nullptr || (!TZVBrowserFilesSnapshot::Active() && own.Load(""));
  const Corekit::TPrefsJSEditor& editor = snapshot ? *snapshot : own;
  for (const auto& o : Options) {
    const TFireFoxPref* p = FireFoxPref(o->Name);
    if (p == nullptr) continue;
    std::int32_t v = p->def;
    if (loaded && o->Kind == TZVInternetOption::kBoolean)
      v = editor.GetUserPrefBooleanValueDef(p->pref, p->def != 0) ? 1 : 0;
    else if (loaded)
      // A number outside the option's range reads as the default rather than wrapping.
      if (const std::int64_t r = editor.GetUserPrefIntegerValueDef(p->pref, p->def); r >= INT32_MIN && r <= INT32_MAX)
        v = static_cast<std::int32_t>(r);
    o->SetValue(v);
  }
}

TZVApplyDifferencesResult TZVInternetOptimizationSettingsGroupFireFox::ApplyDifferences(
    const TZVInternetOptimizationSettingsGroup& other) {
  auto wanted = [&](const TZVInternetOption& o) { return FireFoxPref(o.Name) && o.Enabled && Differs(o, other, true); };
  if (std::none_of(Options.begin(), Options.end(), [&](const auto& o) { return wanted(*o); })) return 0;
  Corekit::TPrefsJSEditor editor;
  if (!editor.Load("")) {
    Corekit::Log("Firefox: no profile's preferences could be loaded; nothing was changed");
    return kApplyWriteFailed;
  }
  TZVApplyDifferencesResult result = 0;
  for (const auto& o : Options) {
    if (!wanted(*o)) continue;
    const TFireFoxPref* p = FireFoxPref(o->Name);
    const bool ok = o->Kind == TZVInternetOption::kBoolean
                        ? editor.SetUserPrefBooleanValue(p->pref, o->Value != 0, true)
                        : editor.SetUserPrefIntegerValue(p->pref, o->Value, true);
    if (!ok) result |= kApplyWriteFailed;
  }
  if (!editor.Save()) result |= kApplyWriteFailed;
  return result;
}

bool TZVInternetOptimizationSettingsGroupFireFox::HasProfile() {
  if (auto* snapshot = TZVBrowserFilesSnapshot::Active()) return snapshot->FirefoxPrefs() != nullptr;
  return Corekit::TPrefsJSEditor().Load("");
}

// ---- Opera -----------------------------------------------------------------------------------

TZVInternetOptimizationSettingsGroupOpera::TZVInternetOptimizationSettingsGroupOpera(std::uint32_t machineSpeed,
                                                                                     std::uint8_t bandwidthClass)
    : machineSpeed_(machineSpeed), bandwidthClass_(bandwidthClass) {
  AddHttpOptions();
  AddInitialPaintDelayOption();
}

void TZVInternetOptimizationSettingsGroupOpera::GetCaption(std::string& text) const { text = "Opera"; }
void TZVInternetOptimizationSettingsGroupOpera::GetDescription(std::string& text) const { text = kBrowserDescription; }
void TZVInternetOptimizationSettingsGroupOpera::GetIconFileName(std::string& fileName) const { fileName = Graphic(12); }

void TZVInternetOptimizationSettingsGroupOpera::FillTargets() {
  const bool fast = machineSpeed_ >= 1500;
  Fill("http10", ByClass(bandwidthClass_, 4, 6, 8, 4));
  Fill("http11", ByClass(bandwidthClass_, 2, 3, 4, 2));
  Fill("InitialPaintDelay", ByClass(bandwidthClass_, fast ? 150 : 300, fast ? 150 : 250, fast ? 75 : 100, 300));
}

namespace {

// Only the preferences are read (no cache, search or speed-dial objects), from the one file found
// once for the three values.
TZVBrowserFilesSnapshot::TOperaValues ReadOperaValues() {
  ZVOpera::TZVOpera_Prefs prefs;
  prefs.Load();
  prefs.PinPreferencesFileName();
  return {prefs.Performance->GetMaxConnectionsTotal(), prefs.Performance->GetMaxConnectionsServer(),
          prefs.UserPrefs->GetFirstUpdateDelay()};
}

}  // namespace

void TZVInternetOptimizationSettingsGroupOpera::ReadCurrent() {
  auto* snapshot = TZVBrowserFilesSnapshot::Active();
  const TZVBrowserFilesSnapshot::TOperaValues values = snapshot ? snapshot->Opera() : ReadOperaValues();
  TZVInternetOption* o = nullptr;
  if (FindOption("http10", o)) o->SetValue(values.MaxConnectionsTotal);
  if (FindOption("http11", o)) o->SetValue(values.MaxConnectionsServer);
  if (FindOption("InitialPaintDelay", o)) o->SetValue(values.FirstUpdateDelay);
}

// ---- the files read once ---------------------------------------------------------------------

namespace {
thread_local TZVBrowserFilesSnapshot* tActiveSnapshot = nullptr;
}

TZVBrowserFilesSnapshot::TZVBrowserFilesSnapshot() : outer_(tActiveSnapshot) { tActiveSnapshot = this; }
TZVBrowserFilesSnapshot::~TZVBrowserFilesSnapshot() { tActiveSnapshot = outer_; }

TZVBrowserFilesSnapshot* TZVBrowserFilesSnapshot::Active() { return tActiveSnapshot; }

const Corekit::TPrefsJSEditor* TZVBrowserFilesSnapshot::FirefoxPrefs() {
  if (!firefoxRead_) {
    firefoxRead_ = true;
    firefox_ = std::make_unique<Corekit::TPrefsJSEditor>();
    firefoxLoaded_ = firefox_->Load("");
  }
  return firefoxLoaded_ ? firefox_.get() : nullptr;
}

const TZVBrowserFilesSnapshot::TOperaValues& TZVBrowserFilesSnapshot::Opera() {
  if (!opera_) opera_ = ReadOperaValues();
  return *opera_;
}

TZVApplyDifferencesResult TZVInternetOptimizationSettingsGroupOpera::ApplyDifferences(
    const TZVInternetOptimizationSettingsGroup& other) {
  ZVOpera::TZVOpera opera;
  opera.Init();
  TZVApplyDifferencesResult result = 0;
  for (const auto& o : Options) {
    TZVInternetOption* theirs = nullptr;
    if (!o->Enabled || !other.FindOption(o->Name, theirs) || theirs->Value == o->Value) continue;
    bool ok = true;
    if (o->Name == "http10")
      ok = opera.Prefs->Performance->SetMaxConnectionsTotal(o->Value);
    else if (o->Name == "http11")
      ok = opera.Prefs->Performance->SetMaxConnectionsServer(o->Value);
    else if (o->Name == "InitialPaintDelay")
      ok = opera.Prefs->UserPrefs->SetFirstUpdateDelay(o->Value);
    if (!ok) result |= kApplyWriteFailed;
  }
  return result;
}

// ---- Settings --------------------------------------------------------------------------------

TZVInternetOptimizationSettings::TZVInternetOptimizationSettings(std::uint32_t machineSpeed,
                                                                 std::uint8_t bandwidthClass) {
  Groups.push_back(std::make_unique<TZVInternetOptimizationSettingsGroupTcpIp>());
  Groups.push_back(std::make_unique<TZVInternetOptimizationSettingsGroupInternetExplorer>(bandwidthClass));
  if (Smallmozillastuff::IsFirefoxInstalled())
    Groups.push_back(std::make_unique<TZVInternetOptimizationSettingsGroupFireFox>(machineSpeed, bandwidthClass));
  if (ZVOpera_Helper::IsOperaInstalled())
    Groups.push_back(std::make_unique<TZVInternetOptimizationSettingsGroupOpera>(machineSpeed, bandwidthClass));
}

bool TZVInternetOptimizationSettings::SameValues(const TZVInternetOptimizationSettings& other) const {
  for (std::size_t i = 0; i < Groups.size(); ++i) {
    // A pair needs both sides; a group the other object lacks has nothing to compare with.
    if (i >= other.Groups.size()) break;
    if (!Groups[i]->SameValues(*other.Groups[i])) return false;
  }
  return true;
}

void TZVInternetOptimizationSettings::ReadCurrent() {
  for (auto& g : Groups) g->ReadCurrent();
}

// ---- Profiles --------------------------------------------------------------------------------

std::int32_t ConnectionRWin(std::int32_t mtu, const std::string& factorText) {
  std::string text = factorText;
  const std::size_t x = text.find_first_of("xX");
  if (x != std::string::npos) text.erase(x, 1);
  std::int32_t factor = 44;
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int32_t parsed = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
  if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) factor = parsed;
  // 32-bit arithmetic as the stored values have it: the product wraps instead of overflowing.
  const auto product = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::int64_t>(mtu) - 40) * static_cast<std::uint32_t>(factor));
  return product == 0 ? kDefaultRWin : product;
}

int BandwidthClassOf(const std::string& text) {
  if (win::NamesEqual(text, "slow")) return kBandwidthSlow;
  if (win::NamesEqual(text, "medium")) return kBandwidthMedium;
  if (win::NamesEqual(text, "fast")) return kBandwidthFast;
  return -1;
}

bool ReadConnectionProfileEntries(const TXMLConnectionProfiles& doc, bool withTcpIp,
                                  std::vector<TZVConnectionProfileEntry>& entries, std::string& error) {
  entries.clear();
  auto fail = [&](const std::string& why) {
    entries.clear();
    error = why;
    return false;
  };
  auto number = [](const TXMLIntegerAttribute& a, const char* name, const std::string& id, std::int32_t& out,
                   std::string& why) {
    const auto v = a.Value();
    if (!v) {
      why = "connection type \"" + id + "\": attribute " + name + (a.Text ? " is not a whole number" : " is missing");
      return false;
    }
    out = *v;
    return true;
  };
  for (const auto& t : doc.connectionTypes) {
    std::string why;
    std::int32_t smallIcon = 0, mtu = 0, ttl = 0;
    if (!number(t.smallIconId, "smallIconId", t.id, smallIcon, why)) return fail(why);
    if (withTcpIp && (!number(t.MTU, "MTU", t.id, mtu, why) || !number(t.TTL, "TTL", t.id, ttl, why)))
      return fail(why);
    const std::string typeCaption = doc.ResolveResourceString(t.rsCaption);
    auto add = [&](const std::string& id, const std::string& caption, const std::string& cls,
                   const std::string& factor) {
      const int c = BandwidthClassOf(cls);
      if (c < 0) return fail("unknown bandwidth class :" + cls);
      TZVConnectionProfileEntry e;
      e.Id = id;
      e.Caption = caption;
      e.TypeCaption = typeCaption;
      e.SmallIconId = smallIcon;
      e.BandwidthClass = static_cast<std::uint8_t>(c);
      if (withTcpIp) {
        e.HasTcpIp = true;
        e.MTU = mtu;
        e.TTL = ttl;
        e.RWIN = ConnectionRWin(mtu, factor);
      }
      entries.push_back(std::move(e));
      return true;
    };
    if (t.connectionSpeeds.Items.empty()) {
      if (!add(t.id, typeCaption, t.bandwidthClass, t.RWinFactor)) return false;
    } else {
      for (const auto& s : t.connectionSpeeds.Items)
        if (!add(s.id, doc.ResolveResourceString(s.rsCaption), s.bandwidthClass, s.RWinFactor)) return false;
    }
  }
  return true;
}

TZVInternetOptimizationProfile::TZVInternetOptimizationProfile(std::string id, std::string caption,
                                                               std::string typeCaption, std::int32_t smallIconId,
                                                               std::uint8_t bandwidthClass,
                                                               std::uint32_t machineSpeed)
    : Id(std::move(id)),
      Caption(std::move(caption)),
      TypeCaption(std::move(typeCaption)),
      SmallIconId(smallIconId),
      Settings(std::make_unique<TZVInternetOptimizationSettings>(machineSpeed, bandwidthClass)),
      BandwidthClass(bandwidthClass) {}

TZVInternetOptimization::TZVInternetOptimization(std::uint32_t machineSpeed) : MachineSpeed(machineSpeed) {
  Current = std::make_unique<TZVInternetOptimizationProfile>("", "", "", 0, 0, 0);
  Current->Settings->ReadCurrent();

  const std::string file = Zvregistry::CurAppDataDir() + "Pacemoor\\connectionProfiles.xml";
  TXMLConnectionProfiles doc;
  std::vector<TZVConnectionProfileEntry> entries;
  // The TCP/IP values are read only where the TCP/IP group has options to take them.
  const bool withTcpIp = TZVInternetOptimizationSettingsGroupTcpIp().GetOptionCount() > 0;
  if (!LoadConnectionProfilesFile(file, doc, loadError_) ||
      !ReadConnectionProfileEntries(doc, withTcpIp, entries, loadError_)) {
    Corekit::Log("connection profiles: none offered, " + loadError_);
    return;
  }
  for (const auto& e : entries) {
    auto p = std::make_unique<TZVInternetOptimizationProfile>(e.Id, e.Caption, e.TypeCaption, e.SmallIconId,
                                                              e.BandwidthClass, machineSpeed);
    for (auto& g : p->Settings->Groups) {
      TZVInternetOption* o = nullptr;
      if (g->FindOption("mtu", o)) o->SetValue(e.MTU);
      if (g->FindOption("rwin", o)) o->SetValue(e.RWIN);
      if (g->FindOption("ttl", o)) o->SetValue(e.TTL);
    }
    Profiles.push_back(std::move(p));
  }
}

int TZVInternetOptimization::DetectCurrentProfile() const {
  std::vector<int> matches;
  for (int i = 0; i < GetProfileCount(); ++i)
    if (GetProfile(i).Settings->SameValues(*Current->Settings)) matches.push_back(i);
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    const int tie = GetTieBreakProfileIndex();
    for (int m : matches)
      if (tie != -1 && m == tie) return m;
  }
  return -1;
}

int TZVInternetOptimization::GetTieBreakProfileIndex() const {
  win::DWORD v = 0;
  if (!Zvregistry::GetProductRegDWORDValue("Pacemoor\\Questionnaire", "InternetProfile", v)) return -1;
  return static_cast<int>(v);
}
