#pragma once
// The content of Velocor's zelvo:// URLs: the main window's ProvideContent and GetInfoBoxField
// delegate here. The URL's host picks the source:
//
//   res         the overview handler's resources (through the host)
//   bigicons    icon n of the process-wide icon list, as a 48-pixel PNG
//   imageid     the suite graphic n (catalogue category 34) from the data folder
//   iconloader  a PNG of the data folder, or the icon of any other file (never its bytes),
//               "?<size>" pixels (48 by default)
//   any other   the file <program folder>\<host>\<path>; pqm_infobox.htm filled from the counts
//
// Paths are decoded, canonicalised and kept inside their root (program folder + host, or the
// data folder for iconloader's PNGs): "..", absolute paths, hosts that are not plain folder
// names and links leading out are not found. Runs on the main thread (the protocol handler
// hands every request over); a non-numeric bigicons or imageid number, a missing icon in the
// list or a missing picture raises, which fails the request. A missing file of another host is
// not found, and a message box with its name shows once the answer has gone to the browser.
#include <cstdint>
#include <functional>
#include <string>

#include "Units/ZVPluggableHTTPHandler.h"

class QByteArray;

// The quick optimization (5) and performance advisor (3) categories, as the main window counts them.
constexpr int kQuickCategoryCount = 5;
constexpr int kAdvisorCategoryCount = 3;

// What the provider needs of the main window, which implements it.
class IPageProviderHost {
 public:
  virtual ~IPageProviderHost() = default;
  // 0 overview tab, 1 Quick optimization, 2 Performance advisor.
  virtual std::uint8_t ListMode() const = 0;
  // Open recommendations of a category: `List` 1 quick (0..4), 2 advisor (0..2).
  virtual int OpenCount(std::uint8_t List, int Category) const = 0;
  // The suite's operating-system level (6 XP, 7 Vista); Corekit's by default.
  virtual int CurrentOS() const;
  // The overview handler's resource lookup ("res" host); nothing until there is one.
  virtual bool GetResource(const std::string& Name, Units::TMemoryStream& Stream);
};

class TZVPageProvider {
 public:
  explicit TZVPageProvider(IPageProviderHost& Host);

  // The protocol handler's OnGetContent.
  void ProvideContent(Units::TZVPluggableHTTPHandler* Sender, const std::string& URL, bool& Found,
                      Units::TMemoryStream& Stream);
  // The info box template's field callback: the five fields, names without regard to case.
  bool GetInfoBoxField(const std::string& Name, std::string& Value) const;

  // Windows folders with a trailing back slash; Corekit's CurAppDir and CurAppDataDir at first.
  std::string ProgramFolder;
  std::string DataFolder;
  // Runs its function on the main thread after the current request is answered: the event
  // loop's next turn in a Qt program, else the machine's main-thread queue.
  std::function<void(std::function<void()>)> PostToMainThread;

  // A PNG of the icon of `FileName` (a Windows path) at `Size` pixels: an ".ico" file's own
  // picture nearest that size, a ".png" as it is scaled, any other existing file the suite's
  // default program icon (the machine's programs carry no icon resources). False when the file
  // is missing or cannot be read as a picture.
  bool GetPngFromIconFile(const std::string& FileName, int Size, QByteArray& Png) const;

 private:
  bool ProvideFile(const std::string& Host, const std::string& UrlPath, Units::TMemoryStream& Stream);
  bool ProvideImageId(const std::string& Number, Units::TMemoryStream& Stream);
  bool ProvideIcon(const std::string& UrlPath, const std::string& ExtraInfo, Units::TMemoryStream& Stream);
  IPageProviderHost& host_;
};
