#pragma once
// Internet settings groups and connection profiles.
//
// A settings object holds one group per component (TCP/IP, Internet Explorer, Firefox, Opera), each group a
// list of named integer options. A group reads the values in force, fills targets for a bandwidth
// class and machine-speed figure, compares itself with another group by option name, and writes
// every option that differs from another group's. The connection profiles come from the data
// folder's "Pacemoor\connectionProfiles.xml"; each profile keeps one settings object with its
// TCP/IP targets.
//
// A profiles file that is missing, malformed or holds an entry that cannot be read (an unknown
// bandwidth class, a missing number) leaves the profile list empty and says why in Corekit's log
// and in LoadError(): the areas built on it then find nothing, and everything else still runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velocor/engine/ZVConnectionProfilesDataBinding.h"

namespace Corekit {
class TPrefsJSEditor;
}

// Bandwidth classes.
constexpr std::uint8_t kBandwidthSlow = 0;
constexpr std::uint8_t kBandwidthMedium = 1;
constexpr std::uint8_t kBandwidthFast = 2;

// Flags of ApplyDifferences.
using TZVApplyDifferencesResult = std::uint8_t;
constexpr TZVApplyDifferencesResult kTcpIpValuesWritten = 1u << 0;
// A value could not be written; the caller reports the change as failed.
constexpr TZVApplyDifferencesResult kApplyWriteFailed = 1u << 1;

class TZVInternetOptimizationSettingsGroupOption {
 public:
  static constexpr std::uint8_t kInteger = 0;
  static constexpr std::uint8_t kBoolean = 1;
  TZVInternetOptimizationSettingsGroupOption(std::string name, std::string caption, std::string changeText,
                                             std::uint8_t kind)
      : Name(std::move(name)), Caption(std::move(caption)), ChangeText(std::move(changeText)), Kind(kind) {}
  void SetValue(std::int32_t value) {
    Value = value;
    Assigned = true;
  }

  std::string Name;
  std::string Caption;
  std::string ChangeText;
  bool Enabled = true;
  std::int32_t Value = 0;
  bool Assigned = false;
  std::uint8_t Kind;
};
using TZVInternetOption = TZVInternetOptimizationSettingsGroupOption;

class TZVInternetOptimizationSettingsGroup {
 public:
  virtual ~TZVInternetOptimizationSettingsGroup() = default;

  int GetOptionCount() const { return static_cast<int>(Options.size()); }
  TZVInternetOption& GetOption(int index) { return *Options.at(static_cast<std::size_t>(index)); }
  // The first option named exactly `name`.
  bool FindOption(const std::string& name, TZVInternetOption*& option) const;

  virtual void GetCaption(std::string& text) const = 0;
  virtual void GetDescription(std::string& text) const = 0;
  virtual void GetIconFileName(std::string& fileName) const = 0;
  // Assigns targets to the options not yet Assigned.
  virtual void FillTargets() = 0;
  // False when an option that both groups hold has different values.
  virtual bool SameValues(const TZVInternetOptimizationSettingsGroup& other) const;
  virtual void ReadCurrent() = 0;
  // Writes every enabled option whose value differs from `other`'s.
  virtual TZVApplyDifferencesResult ApplyDifferences(const TZVInternetOptimizationSettingsGroup& other) = 0;
  // ApplyDifferences confined to the options named: the others are left out as if disabled.
  TZVApplyDifferencesResult ApplyDifferencesOf(const std::vector<std::string>& names,
                                               const TZVInternetOptimizationSettingsGroup& other);

  std::vector<std::unique_ptr<TZVInternetOption>> Options;

 protected:
  TZVInternetOption& AddOption(const std::string& name, const std::string& caption, const std::string& changeText,
                               std::uint8_t kind = TZVInternetOption::kInteger);
  // "http10" and "http11", the connection counts of every browser group.
  void AddHttpOptions();
  // "InitialPaintDelay", the first display delay of Firefox and Opera.
  void AddInitialPaintDelayOption();
  // Sets the option of that name unless it is already Assigned.
  void Fill(const std::string& name, std::int32_t value);
  // The value of `other`'s option of that name differs (or `other` lacks it, when `missingDiffers`).
  bool Differs(const TZVInternetOption& mine, const TZVInternetOptimizationSettingsGroup& other,
               bool missingDiffers) const;
};

// The Windows TCP/IP stack; its options ("mtu", "rwin", "ttl") exist only before Vista.
class TZVInternetOptimizationSettingsGroupTcpIp : public TZVInternetOptimizationSettingsGroup {
 public:
  TZVInternetOptimizationSettingsGroupTcpIp();
  void GetCaption(std::string& text) const override;
  void GetDescription(std::string& text) const override;
  void GetIconFileName(std::string& fileName) const override;
  void FillTargets() override {}
  void ReadCurrent() override;
  TZVApplyDifferencesResult ApplyDifferences(const TZVInternetOptimizationSettingsGroup& other) override;
};

class TZVInternetOptimizationSettingsGroupInternetExplorer : public TZVInternetOptimizationSettingsGroup {
 public:
  explicit TZVInternetOptimizationSettingsGroupInternetExplorer(std::uint8_t bandwidthClass);
  void GetCaption(std::string& text) const override;
  void GetDescription(std::string& text) const override;
  void GetIconFileName(std::string& fileName) const override;
  void FillTargets() override;
  void ReadCurrent() override;
  TZVApplyDifferencesResult ApplyDifferences(const TZVInternetOptimizationSettingsGroup& other) override;

 private:
  std::uint8_t bandwidthClass_;
};

// The browsers' preference files read once: while one lives on a thread, the Firefox and Opera
// groups of that thread take their values in force from it instead of opening the files again, so
// a scan that pairs several groups with the same browser reads its files once. Each file is read
// when first asked for. Made at the start of a scan and gone at its end: the values in force are
// never carried from one scan to the next, and nothing that writes runs under one.
class TZVBrowserFilesSnapshot {
 public:
  TZVBrowserFilesSnapshot();
  ~TZVBrowserFilesSnapshot();
  TZVBrowserFilesSnapshot(const TZVBrowserFilesSnapshot&) = delete;
  TZVBrowserFilesSnapshot& operator=(const TZVBrowserFilesSnapshot&) = delete;

  struct TOperaValues {
    std::int32_t MaxConnectionsTotal, MaxConnectionsServer, FirstUpdateDelay;
  };
  // The snapshot of the calling thread, null outside one.
  static TZVBrowserFilesSnapshot* Active();
  // The default Firefox profile's preferences; null when none loads.
  const Corekit::TPrefsJSEditor* FirefoxPrefs();
  const TOperaValues& Opera();

 private:
  TZVBrowserFilesSnapshot* outer_;
  std::unique_ptr<Corekit::TPrefsJSEditor> firefox_;
  bool firefoxRead_ = false, firefoxLoaded_ = false;
  std::optional<TOperaValues> opera_;
};

// Firefox's user preferences in the default profile's prefs.js.
class TZVInternetOptimizationSettingsGroupFireFox : public TZVInternetOptimizationSettingsGroup {
 public:
  TZVInternetOptimizationSettingsGroupFireFox(std::uint32_t machineSpeed, std::uint8_t bandwidthClass);
  void GetCaption(std::string& text) const override;
  void GetDescription(std::string& text) const override;
  void GetIconFileName(std::string& fileName) const override;
  void FillTargets() override;
  void ReadCurrent() override;
  // Also writes an option `other` lacks. Without a profile that loads nothing is written, and
  // that is a failed write when something differs.
  TZVApplyDifferencesResult ApplyDifferences(const TZVInternetOptimizationSettingsGroup& other) override;
  // Whether the account has a Firefox profile whose preferences load: without one there is
  // nothing to change.
  static bool HasProfile();

 private:
  std::uint32_t machineSpeed_;
  std::uint8_t bandwidthClass_;
};

// Opera: "http10" is its total of connections, "http11" its connections per server.
class TZVInternetOptimizationSettingsGroupOpera : public TZVInternetOptimizationSettingsGroup {
 public:
  TZVInternetOptimizationSettingsGroupOpera(std::uint32_t machineSpeed, std::uint8_t bandwidthClass);
  void GetCaption(std::string& text) const override;
  void GetDescription(std::string& text) const override;
  void GetIconFileName(std::string& fileName) const override;
  void FillTargets() override;
  void ReadCurrent() override;
  TZVApplyDifferencesResult ApplyDifferences(const TZVInternetOptimizationSettingsGroup& other) override;

 private:
  std::uint32_t machineSpeed_;
  std::uint8_t bandwidthClass_;
};

class TZVInternetOptimizationSettings {
 public:
  // TCP/IP, Internet Explorer, then Firefox and Opera when they are installed.
  TZVInternetOptimizationSettings(std::uint32_t machineSpeed, std::uint8_t bandwidthClass);
  int GetGroupCount() const { return static_cast<int>(Groups.size()); }
  TZVInternetOptimizationSettingsGroup& GetGroup(int index) { return *Groups.at(static_cast<std::size_t>(index)); }
  // Groups paired by position.
  bool SameValues(const TZVInternetOptimizationSettings& other) const;
  void ReadCurrent();

  std::vector<std::unique_ptr<TZVInternetOptimizationSettingsGroup>> Groups;
};

// ---- Connection profiles ---------------------------------------------------------------------

// Receive window for an MTU and a factor text ("44", "x44", "44x"): (MTU - 40) * factor, the
// factor 44 when the text is no whole number, 17520 when the product is 0.
std::int32_t ConnectionRWin(std::int32_t mtu, const std::string& factorText);
// "slow" 0, "medium" 1, "fast" 2 in any letter case; -1 for any other text.
int BandwidthClassOf(const std::string& text);

// One profile as the file gives it.
struct TZVConnectionProfileEntry {
  std::string Id, Caption, TypeCaption;
  std::int32_t SmallIconId = 0;
  std::uint8_t BandwidthClass = 0;
  bool HasTcpIp = false;  // MTU, RWIN and TTL read (only when `withTcpIp`)
  std::int32_t MTU = 0, RWIN = 0, TTL = 0;
};
// Flattens the types and speeds in profile order. False with `error` at the first entry that
// cannot be read; `entries` is then empty.
bool ReadConnectionProfileEntries(const TXMLConnectionProfiles& doc, bool withTcpIp,
                                  std::vector<TZVConnectionProfileEntry>& entries, std::string& error);

class TZVInternetOptimizationProfile {
 public:
  TZVInternetOptimizationProfile(std::string id, std::string caption, std::string typeCaption,
                                 std::int32_t smallIconId, std::uint8_t bandwidthClass, std::uint32_t machineSpeed);
  std::string Id, Caption, TypeCaption;
  std::int32_t SmallIconId;
  std::unique_ptr<TZVInternetOptimizationSettings> Settings;
  std::uint8_t BandwidthClass;
};

class TZVInternetOptimization {
 public:
  explicit TZVInternetOptimization(std::uint32_t machineSpeed);
  int GetProfileCount() const { return static_cast<int>(Profiles.size()); }
  // Throws std::out_of_range outside 0 .. count - 1; callers check the index first.
  TZVInternetOptimizationProfile& GetProfile(int index) const { return *Profiles.at(static_cast<std::size_t>(index)); }
  TZVInternetOptimizationSettings& GetCurrentSettings() const { return *Current->Settings; }
  // The one profile whose values equal those in force; among several, the stored tie-break when it
  // is one of them; else -1.
  int DetectCurrentProfile() const;
  // Product setting "Pacemoor\Questionnaire\InternetProfile", -1 when absent.
  int GetTieBreakProfileIndex() const;
  // Why the profile list is empty; empty when the file loaded.
  const std::string& LoadError() const { return loadError_; }

  std::vector<std::unique_ptr<TZVInternetOptimizationProfile>> Profiles;
  std::uint32_t MachineSpeed;
  std::unique_ptr<TZVInternetOptimizationProfile> Current;

 private:
  std::string loadError_;
};
