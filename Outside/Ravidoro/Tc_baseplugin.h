#pragma once
// The trace cleaner's plug-ins: each knows where one program keeps its traces (here, its list of
// recently used files) and reports every trace it finds, synchronously, to the handler that the
// running tracer (Zvtracecleaner.h) set. A caller that cleans through a plug-in calls its
// delete-entry, post-clean and save operations; each answers whether it took effect.
//
// The plug-ins read the account's own histories (its hive and its profile files), so they run
// as that account and trust nothing they read: every text they report is shown by the caller
// as plain text.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/registry/Registry.h"

namespace Ravidoro {

// Where a trace is stored.
enum : std::uint8_t {
  stRegistryValue = 1,      // a value of a fixed key
  stRegistryVersioned = 2,  // a value of a key below one of the program's version keys
  stProfileFile = 3,        // an entry of the program's own profile file
};
// What a trace names.
enum : std::uint8_t { ttFile = 1, ttOther = 2 };

// Trace flags, bits 0 to 7.
using TTraceFlags = std::uint8_t;
constexpr TTraceFlags tfBlankValue = 1 << 0;        // cleaned by writing an empty text to its value
constexpr TTraceFlags tfDeleteValue = 1 << 1;       // cleaned by deleting its value
constexpr TTraceFlags tfFinishAfterClean = 1 << 2;  // the plug-in must finish (post-clean) afterwards

// Kinds of trace location.
enum : std::uint8_t { tlFiles = 0, tlRegistryList = 1, tlProfileFile = 2, tlFolder = 3 };

struct TTraceLocation {
  std::uint8_t Kind = tlFiles;
  TTraceFlags Flags = 0;
};

// Where a reported trace lies: a registry value, or for a profile entry the profile file (as
// KeyPath), the entry's node (as ValueName) and the entry's file as a local path still
// percent-encoded as the profile's URL held it (Text).
struct TTraceSourceData {
  win::HKEY RootKey = nullptr;
  std::string KeyPath;
  std::string ValueName;
  std::string Text;
};

class TTCPlugin;
using TTraceFoundEvent = std::function<void(TTCPlugin& plugin, std::uint8_t sourceType, const TTraceSourceData& source,
                                            std::uint8_t targetType, TTraceFlags flags, const std::string& text)>;

class TTCPlugin {
 public:
  TTCPlugin(std::string name, std::vector<TTraceLocation> locations);
  virtual ~TTCPlugin() = default;
  TTCPlugin(const TTCPlugin&) = delete;
  TTCPlugin& operator=(const TTCPlugin&) = delete;

  const std::string& Name() const { return name_; }
  int GetTraceLocationCount() const { return static_cast<int>(locations_.size()); }
  // An index outside the list gives an empty location (kind 0, no flags).
  TTraceLocation GetTraceLocation(int index) const;

  // Reports every trace found to the running tracer's handler.
  virtual void Scan() = 0;
  // Drops the entry a profile plug-in reported with this fourth text; true when one was dropped.
  virtual bool DeleteEntry(const std::string& entry);
  // Tidies the lists after values were deleted; true when all went well.
  virtual bool PostClean();
  // Writes back what DeleteEntry changed; true when nothing needed writing or it was written.
  virtual bool Save();
  // Why the last scan or write of this plug-in failed; empty when it did not.
  const std::string& LastError() const { return lastError_; }

  bool Selected = false;

 protected:
  void Report(std::uint8_t sourceType, const TTraceSourceData& source, std::uint8_t targetType, TTraceFlags flags,
              const std::string& text);
  std::string lastError_;

 private:
  std::string name_;
  std::vector<TTraceLocation> locations_;
};

// The trace plug-ins, in their fixed order: the six Office programs, OpenOffice.org, Media
// Player and the burning program. Made on first use, alive until the process ends.
const std::vector<TTCPlugin*>& Plugins();
// A plug-in's number: its place in Plugins() counted from 1; 0 for anything else. The number
// stands for the plug-in wherever it must be written down (never its address).
int PluginNumber(const TTCPlugin* plugin);
// The plug-in with that number, or null for a number that names none.
TTCPlugin* PluginByNumber(long long number);

namespace detail {
// The handler of the running tracer; set by TZVMRU.
TTraceFoundEvent& CurrentHandler();
}  // namespace detail

}  // namespace Ravidoro
