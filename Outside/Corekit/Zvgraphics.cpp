#include "Outside/Corekit/Zvgraphics.h"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"

namespace Zvgraphics {

namespace {

// Far more than a catalogue of the suite's graphics holds.
constexpr std::size_t kMaxCatalogueBytes = std::size_t{1} << 20;

struct Catalogue {
  std::mutex mutex;
  bool loaded = false;
  std::map<std::pair<int, int>, std::string> files;
};
Catalogue& Cat() {
  static Catalogue c;
  return c;
}

std::optional<int> Number(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool SafeRelativeName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find(':') != std::string::npos)
    return false;
  for (const auto& part : win::SplitString(name, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20) return false;
  return true;
}

// Reads the whole catalogue or nothing: a malformed line makes it empty, with the reason logged.
void Load(Catalogue& c) {
  c.loaded = true;
  c.files.clear();
  // The machine hands the data folder out as a host folder; the file is read by its Windows name.
  const std::string file = win::WinPathFromHostPath(win::machine::DataFolder() / "Graphics" / "catalogue.tsv");
  std::string text;
  if (win::DWORD rc = Zvhelper::ReadWholeFile(file, kMaxCatalogueBytes, text)) {
    Corekit::Log("graphics catalogue missing: " + file + " (error " + std::to_string(rc) + ")");
    return;
  }
  std::map<std::pair<int, int>, std::string> files;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto parts = win::SplitString(line, '\t');
    std::optional<int> cat, id;
    if (parts.size() == 3) {
      cat = Number(parts[0]);
      id = Number(parts[1]);
    }
    if (!cat || !id || !SafeRelativeName(parts[2]) || !win::IsValidUtf8(parts[2])) {
      Corekit::Log("graphics catalogue malformed at line " + std::to_string(lineNo) + ": " + file);
      return;
    }
    files[{*cat, *id}] = parts[2];
  }
  c.files = std::move(files);
}

}  // namespace

std::string FileNameByID(int id, int category) {
  auto& c = Cat();
  std::lock_guard lock(c.mutex);
  if (!c.loaded) Load(c);
  auto it = c.files.find({category, id});
  return it == c.files.end() ? std::string() : it->second;
}

void Reload() {
  auto& c = Cat();
  std::lock_guard lock(c.mutex);
  c.loaded = false;
  c.files.clear();
}

}  // namespace Zvgraphics
