// The trace plug-ins and the tracer: shared logic over the machine's registry, and host code
// for the one profile file (read without following a link, replaced atomically).
#include "Outside/Ravidoro/Tc_baseplugin.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Outside/Corekit/Stringhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Ravidoro/OpenOfficeProfile.h"
#include "Outside/Ravidoro/Zvtracecleaner.h"
#include "Platform/core/AtomicFile.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"

namespace Ravidoro {

namespace detail {
TTraceFoundEvent& CurrentHandler() {
  static TTraceFoundEvent handler;
  return handler;
}
}  // namespace detail

TTCPlugin::TTCPlugin(std::string name, std::vector<TTraceLocation> locations)
    : name_(std::move(name)), locations_(std::move(locations)) {}

TTraceLocation TTCPlugin::GetTraceLocation(int index) const {
  return index >= 0 && index < GetTraceLocationCount() ? locations_[static_cast<std::size_t>(index)] : TTraceLocation{};
}

bool TTCPlugin::DeleteEntry(const std::string&) { return false; }
bool TTCPlugin::PostClean() { return true; }
bool TTCPlugin::Save() { return true; }

void TTCPlugin::Report(std::uint8_t sourceType, const TTraceSourceData& source, std::uint8_t targetType,
                       TTraceFlags flags, const std::string& text) {
  if (auto& handler = detail::CurrentHandler()) handler(*this, sourceType, source, targetType, flags, text);
}

TZVMRU::~TZVMRU() {
  if (set_) detail::CurrentHandler() = nullptr;
}

void TZVMRU::SetOnScanTraceFound(TTraceFoundEvent handler) {
  detail::CurrentHandler() = std::move(handler);
  set_ = true;
}

namespace {

constexpr const char* kOffice = "Software\\Microsoft\\Office";

// The number after `prefix` in a value name ("Item 12" gives 12), or -1.
long NumberAfter(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || !win::StartsWithNoCase(name, prefix)) return -1;
  long n = -1;
  const char* first = name.data() + prefix.size();
  const char* last = name.data() + name.size();
  const auto [end, error] = std::from_chars(first, last, n);
  return error == std::errc() && end == last && n >= 0 && n < 100000 ? n : -1;
}

// A history kept as numbered values of one registry key ("Item 1", "Item 2", ... or "File0",
// ...), of the user's hive.
class TTCRegistryList : public TTCPlugin {
 public:
  struct Shape {
    std::string officeApp;        // non-empty: the key is Office\<version>\<app>\File MRU for each version
    std::string key;              // otherwise this key
    std::string prefix;           // value names: prefix and a number
    long firstNumber = 1;
    bool starList = false;        // Office's "[F...][T...]*C:\path" texts
    TTraceFlags flags = 0;          // of each entry
    TTraceFlags locationFlags = 0;  // of the location: what the plug-in can do there
    std::uint8_t locationKind = tlRegistryList;
  };
  TTCRegistryList(std::string name, Shape shape)
      : TTCPlugin(std::move(name), {{shape.locationKind, static_cast<TTraceFlags>(shape.flags | shape.locationFlags)}}),
        shape_(std::move(shape)) {}

  void Scan() override {
    lastError_.clear();
    scanned_.clear();
    if (shape_.locationKind != tlRegistryList) return;  // its traces are no history list
    const std::uint8_t sourceType = shape_.officeApp.empty() ? stRegistryValue : stRegistryVersioned;
    for (const std::string& key : Keys()) {
      std::vector<std::pair<std::string, std::string>> values;
      if (!Zvregistry::EnumRegValuesEx(win::HKEY_CURRENT_USER, key, values)) continue;
      scanned_.push_back(key);
      for (const auto& [name, data] : values) {
        if (NumberAfter(name, shape_.prefix) < 0 || data.empty()) continue;
        const std::string file = shape_.starList ? Stringhelper::ParamX(data, 2, "*") : data;
        Report(sourceType, {win::HKEY_CURRENT_USER, key, name, {}}, file.empty() ? ttOther : ttFile, shape_.flags, data);
      }
    }
  }

  // Closes the gaps that deleted values left, so the program sees its list from its first slot.
  bool PostClean() override {
    bool ok = true;
    for (const std::string& key : scanned_) {
      std::vector<std::pair<std::string, std::string>> values;
      if (!Zvregistry::EnumRegValuesEx(win::HKEY_CURRENT_USER, key, values)) continue;
      std::map<long, std::pair<std::string, std::string>> numbered;
      for (auto& [name, data] : values)
        if (long n = NumberAfter(name, shape_.prefix); n >= 0) numbered[n] = {name, data};
      long want = shape_.firstNumber;
      for (const auto& [n, entry] : numbered) {
        const std::string name = shape_.prefix + std::to_string(want++);
        if (win::NamesEqual(name, entry.first)) continue;
        ok = Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, key, name, entry.second) &&
             Zvregistry::DeleteRegValue(win::HKEY_CURRENT_USER, key, entry.first) && ok;
      }
    }
    return ok;
  }

 private:
  std::vector<std::string> Keys() const {
    if (shape_.officeApp.empty()) return {shape_.key};
    std::vector<std::string> keys;
    for (const std::string& version : Zvregistry::EnumRegKeysEx(win::HKEY_CURRENT_USER, kOffice)) {
      double number = 0;
      const auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), number);
      if (error != std::errc() || end != version.data() + version.size()) continue;
      keys.push_back(std::string(kOffice) + "\\" + version + "\\" + shape_.officeApp + "\\File MRU");
    }
    return keys;
  }

  Shape shape_;
  std::vector<std::string> scanned_;
};

// The office suite's history, kept in its settings file of the user's profile.
class TTCOpenOffice : public TTCPlugin {
 public:
  TTCOpenOffice() : TTCPlugin("OpenOfficeOrg", {{tlProfileFile, tfDeleteValue}}) {}

  static std::string ProfilePath() {
    const std::string appData = Zvregistry::GetFolderLocStr(0x1a);
    if (appData.empty()) return {};
    return appData + "\\OpenOffice.org2\\user\\registry\\data\\org\\openoffice\\Office\\Common.xcu";
  }

  void Scan() override {
    lastError_.clear();
    path_ = ProfilePath();
    if (path_.empty() || !Zvregistry::ZVFileExists(path_)) return;
    std::string bytes;
    if (!Read(bytes)) return;
    if (!profile_.Parse(bytes)) {
      lastError_ = path_ + ": " + profile_.Error() + "; it was left as it is";
      return;
    }
    onDisk_ = std::move(bytes);
    for (const auto& item : profile_.Items()) {
      if (item.Entry.empty()) continue;
      const std::string file = win::StartsWithNoCase(item.Url, "file:") ? item.Entry : std::string();
      Report(stProfileFile, {nullptr, path_, item.List + "/" + item.Node, item.Entry}, ttFile, tfDeleteValue, file);
    }
  }

  bool DeleteEntry(const std::string& entry) override { return profile_.RemoveEntry(entry) > 0; }

  // Replaces the file atomically, its old bytes kept in the running backup session first; no
  // session, no write.
  // A write that fails leaves the file as it was, and the entries as the file holds them, so a
  // later clean tries them again.
  bool Save() override {
    if (!profile_.Modified()) return true;
    const std::string text = profile_.Serialize();
    const auto host = win::HostPathFromWinPath(path_);
    lastError_.clear();
    struct stat st {};
    if (text.empty() || !host) {
      lastError_ = path_ + ": cannot be written";
    } else if (!Zvregistry::BackupFileBeforeReplace(path_)) {
      lastError_ = path_ + ": its copy could not be kept, so it was left as it is";
    } else if (win::DWORD rc = win::ReplaceFileAtomically(
                   *host, text, ::stat(host->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600)) {
      lastError_ = path_ + ": cannot be written (error " + std::to_string(rc) + "), so it was left as it is";
    } else {
      onDisk_ = text;
    }
    profile_.Parse(onDisk_);
    return lastError_.empty();
  }

 private:
  // The file itself, never through a link, and only up to the reader's bound.
  bool Read(std::string& bytes) {
    bytes.clear();
    const auto host = win::HostPathFromWinPath(path_);
    const int fd = host ? ::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      lastError_ = path_ + ": cannot be read";
      return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxProfileBytes) {
      ::close(fd);
      lastError_ = path_ + ": the settings file is larger than 16 MB; it was left as it is";
      return false;
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) lastError_ = path_ + ": cannot be read";
      if (n <= 0) break;
      if (bytes.size() + static_cast<std::size_t>(n) > kMaxProfileBytes) {
        lastError_ = path_ + ": the settings file is larger than 16 MB; it was left as it is";
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return lastError_.empty();
  }

  std::string path_;
  std::string onDisk_;  // the file's bytes as last read or written
  TOpenOfficeProfile profile_;
};

std::vector<std::unique_ptr<TTCPlugin>> MakePlugins() {
  std::vector<std::unique_ptr<TTCPlugin>> list;
  constexpr TTraceFlags kDeleteAndFinish = tfDeleteValue | tfFinishAfterClean;
  for (const auto& [name, app] : std::vector<std::pair<std::string, std::string>>{
           {"Microsoft Office Word", "Word"},
           {"Microsoft Office Excel", "Excel"},
           {"Microsoft Office Access", "Access"},
           {"Microsoft Office PowerPoint", "PowerPoint"},
           {"Microsoft Office Imaging", "MODI"}}) {
    TTCRegistryList::Shape shape;
    shape.officeApp = app;
    shape.prefix = "Item ";
    shape.starList = true;
    shape.flags = kDeleteAndFinish;
    list.push_back(std::make_unique<TTCRegistryList>(name, shape));
  }
  {
    // The mail program's traces are its attachment folder, no history list.
    TTCRegistryList::Shape shape;
    shape.locationKind = tlFolder;
    shape.flags = tfDeleteValue;
    list.push_back(std::make_unique<TTCRegistryList>("Microsoft Office Outlook", shape));
  }
  list.push_back(std::make_unique<TTCOpenOffice>());
  {
    TTCRegistryList::Shape shape;
    shape.key = "Software\\Microsoft\\MediaPlayer\\Player\\RecentFileList";
    shape.prefix = "File";
    shape.firstNumber = 0;
    shape.flags = kDeleteAndFinish;
    list.push_back(std::make_unique<TTCRegistryList>("Windows Media Player", shape));
  }
  {
    // The burning program keeps fixed slots: an entry is blanked, never deleted.
    TTCRegistryList::Shape shape;
    shape.key = "Software\\Ahead\\Nero - Burning Rom\\Recent File List";
    shape.prefix = "File";
    shape.flags = tfBlankValue;
    shape.locationFlags = tfDeleteValue;  // the whole list may go, one entry may not
    list.push_back(std::make_unique<TTCRegistryList>("Nero Burning Rom", shape));
  }
  return list;
}

}  // namespace

const std::vector<TTCPlugin*>& Plugins() {
  static const std::vector<std::unique_ptr<TTCPlugin>> owned = MakePlugins();
  static const std::vector<TTCPlugin*> list = [] {
    std::vector<TTCPlugin*> out;
    for (const auto& p : owned) out.push_back(p.get());
    return out;
  }();
  return list;
}

int PluginNumber(const TTCPlugin* plugin) {
  const auto& list = Plugins();
  const auto at = std::find(list.begin(), list.end(), plugin);
  return plugin && at != list.end() ? static_cast<int>(at - list.begin()) + 1 : 0;
}

TTCPlugin* PluginByNumber(long long number) {
  const auto& list = Plugins();
  return number >= 1 && number <= static_cast<long long>(list.size()) ? list[static_cast<std::size_t>(number - 1)]
                                                                       : nullptr;
}

}  // namespace Ravidoro
