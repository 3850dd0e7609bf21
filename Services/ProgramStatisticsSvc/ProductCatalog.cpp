#include "Services/ProgramStatisticsSvc/ProductCatalog.h"

namespace zvprogst {

namespace {

std::string_view TrimTrailingBackslashes(std::string_view s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
  return s;
}

std::string WithoutSpaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

bool BeginsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

CProductCatalog::CProductCatalog(std::string systemFolder, std::vector<ProductRecord> products,
                                 DosDeviceQuery deviceQuery)
    : products_(std::move(products)), deviceQuery_(std::move(deviceQuery)) {
  // Without a known Windows folder nothing is taken for a system file (an empty folder would
  // make every folder one).
  if (!systemFolder.empty()) systemFolders_.push_back(LowerAscii(systemFolder));
}

void CProductCatalog::MergeShellEntries(std::vector<ProductRecord>& products,
                                        const std::vector<ProductRecord>& shellProducts) {
  for (const auto& shell : shellProducts) {
    for (auto& p : products) {
      if (p.displayName != shell.displayName) continue;
      for (auto field : {&ProductRecord::installLocation, &ProductRecord::installSource,
                         &ProductRecord::shellProductCode, &ProductRecord::publisher})
        if (!(shell.*field).empty() && shell.*field != p.*field) p.*field = shell.*field;
    }
  }
}

bool CProductCatalog::FindProductForExe(std::string_view devicePath, std::string& productId) const {
  std::string dosPath;
  if (!DevicePathToDosPath(devicePath, dosPath, deviceQuery_)) return false;
  std::string drive, folderPart, name, ext;
  if (!SplitPath(dosPath, drive, folderPart, name, ext)) return false;
  if (folderPart.size() <= 1) return false;
  std::string folder = drive + folderPart;
  if (IsInSystemFolder(folder)) {
    productId = kSystemProductId;
    return true;
  }
  if (FindByInstallLocation(folder, productId)) return true;
  std::string_view parts = TrimTrailingBackslashes(folderPart);
  auto cut = parts.find_last_of('\\');
  std::string_view last = cut == std::string_view::npos ? parts : parts.substr(cut + 1);
  if (LowerAscii(last) == "bin" && cut != std::string_view::npos && cut > 0) {
    std::string_view above = parts.substr(0, cut);
    auto cut2 = above.find_last_of('\\');
    last = cut2 == std::string_view::npos ? above : above.substr(cut2 + 1);
  }
  if (LowerAscii(last) == "windows") return false;
  return FindByName(last, productId);
}

bool CProductCatalog::IsInSystemFolder(std::string_view folder) const {
  for (const auto& system : systemFolders_)
    if (IsPathUnder(folder, system)) return true;
  return false;
}

bool CProductCatalog::FindByInstallLocation(std::string_view folder, std::string& productId) const {
  // The most specific location wins: a suite's folder must not take the executables of a
  // product installed inside it.
  const ProductRecord* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& p : products_) {
    if (p.installLocation.empty() || !IsPathUnder(folder, p.installLocation)) continue;
    std::size_t length = TrimTrailingBackslashes(p.installLocation).size();
    if (!best || length > bestLength) {
      best = &p;
      bestLength = length;
    }
  }
  if (!best) return false;
  productId = best->productId;
  return true;
}

bool CProductCatalog::FindByName(std::string_view text, std::string& productId) const {
  // An empty text would "begin" every display name and hand out the first product.
  if (text.empty()) return false;
  for (const auto& p : products_) {
    if (NameMatchScore(p.displayName, text) > 84) {
      productId = p.productId;
      return true;
    }
  }
  return false;
}

bool IsPathUnder(std::string_view folder, std::string_view location) {
  std::string f = LowerAscii(TrimTrailingBackslashes(folder));
  std::string l = LowerAscii(TrimTrailingBackslashes(location));
  for (auto* s : {&f, &l})
    for (char& c : *s)
      if (c == '/') c = '\\';
  if (l.empty() || f.size() < l.size() || f.compare(0, l.size(), l) != 0) return false;
  return f.size() == l.size() || f[l.size()] == '\\';
}

std::string StripTrademarkMarks(std::string_view text) {
  std::string s(text);
  for (std::string_view mark : {"(tm)", "(r)", "(c)"}) {
    for (auto pos = s.find(mark); pos != std::string::npos; pos = s.find(mark, pos)) s.erase(pos, mark.size());
  }
  return s;
}

int NameMatchScore(std::string_view displayName, std::string_view text) {
  std::string a = LowerAscii(text);
  std::string b = LowerAscii(displayName);
  std::string c = StripTrademarkMarks(b);
  std::string a2 = WithoutSpaces(a), c2 = WithoutSpaces(c);
  if (a == b) return 100;
  if ((a.size() < b.size() && BeginsWith(b, a)) || a == c) return 95;
  if ((a.size() < c.size() && BeginsWith(c, a)) || a2 == c2) return 90;
  if (a2.size() < c2.size() && BeginsWith(c2, a2)) return 85;
  return 0;
}

bool SplitPath(std::string_view path, std::string& drive, std::string& folder, std::string& name, std::string& ext) {
  drive.clear();
  folder.clear();
  name.clear();
  ext.clear();
  std::string_view rest = path;
  if (rest.size() >= 2 && rest[1] == ':') {
    drive = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  auto lastSep = rest.find_last_of("\\/");
  if (lastSep != std::string_view::npos) {
    folder = std::string(rest.substr(0, lastSep + 1));
    rest.remove_prefix(lastSep + 1);
  }
  auto dot = rest.find_last_of('.');
  if (dot != std::string_view::npos) {
    ext = std::string(rest.substr(dot));
    rest = rest.substr(0, dot);
  }
  name = std::string(rest);
  return drive.size() < 4 && folder.size() < 260 && name.size() < 260 && ext.size() < 32;
}

}  // namespace zvprogst
