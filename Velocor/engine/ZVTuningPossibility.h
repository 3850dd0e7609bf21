#pragma once
// The tuning possibility model: one recommendation about one setting, the areas that find them,
// the per-possibility Hidden and Ignore stores and the composition of a details page.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"

class TZVTuningPossibilityScanner;
class IZVTuningPossibilityAreaScan;

using TDateTime = Corekit::TDateTime;
using HICON = const void*;

// Kinds.
constexpr std::uint8_t kKindQuickOptimization = 0;
constexpr std::uint8_t kKindPerformanceAdvisor = 1;

// Categories.
inline constexpr const char* kCategoryStartup = "Performance\\Startup";
inline constexpr const char* kCategoryServices = "Performance\\Services";
inline constexpr const char* kCategoryInternet = "Performance\\Internet";
inline constexpr const char* kCategorySystemSettings = "Performance\\System settings";
inline constexpr const char* kCategoryVisualEffects = "Performance\\Visual effects";
inline constexpr const char* kCategoryPrograms = "Performance\\Programs";
inline constexpr const char* kCategoryPerformanceReducing = "Performance\\Performance-reducing functionality";
inline constexpr const char* kCategoryHardware = "Performance\\Hardware";

// Product-settings subkeys of the two stores.
inline constexpr const char* kHiddenStore = "Pacemoor\\Hidden";
inline constexpr const char* kIgnoreStore = "Pacemoor\\Ignore";

// "Ignored for good": the date 2147483647 of the time-stamp calendar, as a date-time.
constexpr TDateTime kIgnoredForGood = 2147483647.0 - 693594.0;

// Escapes & < > " ' for text that comes from the machine or a data file and enters a page.
std::string HtmlEscape(const std::string& text);
// The same for a text that may run over lines (names, descriptions, captions): each line break
// (CR LF, LF or CR) then becomes <br>.
std::string HtmlEscapeMultiline(const std::string& text);

// `Text` with its first occurrence of `Placeholder` ("%d", "%s") replaced by `Value`; the text
// unchanged when it holds none.
std::string FillPlaceholder(std::string Text, const std::string& Placeholder, const std::string& Value);

// The process-wide icon image list: icons that possibilities add while scanning, served by index
// to the details pages ("zelvo://bigicons/<n>"). Empty until somebody adds to it; safe from any
// thread. An entry is the Windows path of an icon or program file and the icon's index in it.
class TZVIconImageList {
 public:
  struct TEntry {
    std::string FileName;
    int IconIndex = 0;
  };
  // Appends an icon and returns its index (an icon already in the list keeps its index).
  int Add(const std::string& FileName, int IconIndex = 0);
  int Count() const;
  std::optional<TEntry> Get(int Index) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<TEntry> entries_;
};
TZVIconImageList& ZVBigIcons();

class IZVTuningPossibility {
 public:
  virtual ~IZVTuningPossibility() = default;
  virtual std::string GetCategory() = 0;
  virtual std::string GetTitle() = 0;
  virtual std::uint8_t GetKind() = 0;
  // 0 none, 1 the suite graphic ImageId, 2 the icon handle Icon.
  virtual std::uint8_t GetListIcon(int& ImageId, HICON& Icon) = 0;
  // See TZVTuningPossibilityBase::HeaderImageAddress for the results.
  virtual std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) = 0;
  virtual std::string GetHTML() = 0;
  // One page message; True when a setting generator of the possibility took it.
  virtual bool HandleMessage(const std::string& Msg) = 0;
  virtual bool IsHidden() = 0;
  virtual void SetHidden(bool Value) = 0;
  virtual bool IsIgnored() = 0;
  virtual void SetIgnored(bool Value, TDateTime Until) = 0;
  virtual bool IsWindowsDefault() = 0;
  virtual void SelectWindowsDefault() = 0;
  virtual bool IsRecommendedSelected() = 0;
  virtual void SelectRecommended() = 0;
  virtual bool IsModified() = 0;
  virtual bool IsOptimal() = 0;
  virtual bool IsCommitHidden() = 0;
  // Puts the pending value in force; True also when there was nothing to do, False when the
  // write failed (the value in force is then unchanged).
  virtual bool Apply() = 0;
};

// A second list line under the title.
class IZVTuningPossibilitySubTitle {
 public:
  virtual ~IZVTuningPossibilitySubTitle() = default;
  virtual std::string GetSubTitle() = 0;
};

// The facts shown in the page header. Captions and values may hold markup and are inserted as
// they are: whoever adds a text from the machine escapes it with HtmlEscape.
class TZVInfoBoxGenerator {
 public:
  struct TEntry {
    std::string Caption;
    std::string Value;
  };
  void AddRow(const std::string& Caption, const std::string& Value);
  int Count() const { return static_cast<int>(entries_.size()); }
  // Appends the box markup.
  void GetHTML(std::string& Html) const;

 private:
  std::vector<TEntry> entries_;
};

class TZVTuningPossibilityBase : public IZVTuningPossibility {
 public:
  TZVTuningPossibilityBase(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, std::string Id, std::string SubId,
                           std::string Category, std::uint8_t Kind);

  std::string GetCategory() final { return Category_; }
  std::uint8_t GetKind() final { return Kind_; }
  const std::string& Id() const { return Id_; }
  const std::string& SubId() const { return SubId_; }

  // Area name, ":", Id, ":", SubId: the value name in the Hidden and Ignore stores.
  std::string GetRegistryValueName();

  // The parts of the details page, reachable only through the class.
  virtual std::string GetRecommendationHTML() = 0;
  virtual std::string GetDescriptionHTML() = 0;
  virtual std::string GetSettingsHTML() = 0;
  virtual bool IsRecommendationHidden() { return false; }
  virtual bool IsSettingsHidden() { return false; }

  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::string GetHTML() override;
  bool IsHidden() override;
  void SetHidden(bool Value) override;
  bool IsIgnored() override;
  void SetIgnored(bool Value, TDateTime Until) override;
  bool IsOptimal() override { return IsRecommendedSelected(); }
  bool IsCommitHidden() override { return Kind_ != kKindQuickOptimization; }

  // The image address of a header picture result (0 the default graphic, 1 a suite graphic by
  // number, 3 an address, 4 a file path, 5 a graphic served by number; others give nothing).
  static std::string HeaderImageAddress(std::uint8_t result, const std::string& Source, int ImageId);

 protected:
  std::shared_ptr<IZVTuningPossibilityAreaScan> Area;
  TZVInfoBoxGenerator InfoBox;

 private:
  std::string Id_, SubId_, Category_;
  std::uint8_t Kind_;
};

class IZVTuningPossibilityAreaScan {
 public:
  virtual ~IZVTuningPossibilityAreaScan() = default;
  virtual TZVTuningPossibilityScanner* GetScanner() = 0;
  virtual void SetScanner(TZVTuningPossibilityScanner* Scanner) = 0;
  virtual std::string GetName() = 0;
  virtual bool Scan() = 0;
  virtual int GetCount() = 0;
  virtual std::shared_ptr<IZVTuningPossibility> GetItem(int Index) = 0;
  virtual void Clear() = 0;
};

class TZVTuningPossibilityAreaScanBase : public IZVTuningPossibilityAreaScan,
                                         public std::enable_shared_from_this<TZVTuningPossibilityAreaScanBase> {
 public:
  explicit TZVTuningPossibilityAreaScanBase(std::string Name) : Name_(std::move(Name)) {}

  TZVTuningPossibilityScanner* GetScanner() override { return Scanner_; }
  void SetScanner(TZVTuningPossibilityScanner* Scanner) override { Scanner_ = Scanner; }
  std::string GetName() override { return Name_; }
  // Runs DoScan; True whatever DoScan answered.
  bool Scan() override;
  int GetCount() override { return static_cast<int>(Possibilities_.size()); }
  std::shared_ptr<IZVTuningPossibility> GetItem(int Index) override;
  void Clear() override { Possibilities_.clear(); }

 protected:
  virtual bool DoScan() = 0;
  void AddPossibility(std::shared_ptr<IZVTuningPossibility> Possibility);
  bool IsStopRequested();
  // The area as its possibilities hold it.
  std::shared_ptr<IZVTuningPossibilityAreaScan> Self();

  // Reads a data file of the suite's data folder (a path relative to it, '/' separated). A file
  // that is missing, unreadable, empty or not UTF-8 gives nullopt and a log line naming the area
  // and the reason; an area then yields nothing. DataFileMalformed logs a parser's reason.
  std::optional<std::string> LoadDataFile(const std::string& relativePath);
  void DataFileMalformed(const std::string& relativePath, const std::string& reason);

 private:
  TZVTuningPossibilityScanner* Scanner_ = nullptr;
  std::string Name_;
  std::vector<std::shared_ptr<IZVTuningPossibility>> Possibilities_;
};
