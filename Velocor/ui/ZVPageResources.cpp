#include "Velocor/ui/ZVPageResources.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <map>

namespace ZVPageResources {

namespace {

constexpr const char* kResourceFolder = ":/zelvo/velocor/pages";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// (TYPE, NAME) in upper case -> the file's path in the resource system. Built once; the compiled-in
// resources never change.
const std::map<std::pair<std::string, std::string>, QString>& Index() {
  static const auto* index = [] {
    auto* m = new std::map<std::pair<std::string, std::string>, QString>();
    const QStringList files = QDir(kResourceFolder).entryList(QDir::Files, QDir::Name);
    for (const QString& f : files) {
      std::string name, type;
      SplitResourceName(f.toStdString(), name, type);
      m->emplace(std::make_pair(Upper(type), Upper(name)), QString(kResourceFolder) + '/' + f);
    }
    return m;
  }();
  return *index;
}

}  // namespace

void SplitResourceName(const std::string& FileName, std::string& Name, std::string& Type) {
  const std::size_t dot = FileName.rfind('.');
  if (dot == std::string::npos) {
    Name = FileName;
    Type.clear();
    return;
  }
  Name = FileName.substr(0, dot);
  Type = FileName.substr(dot + 1);
}

bool FindResource(const std::string& Name, const std::string& Type, std::string& Content) {
  const auto& index = Index();
  const auto it = index.find({Upper(Type), Upper(Name)});
  if (it == index.end()) return false;
  QFile file(it->second);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.readAll();
  Content.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return true;
}

bool LoadNamedResource(const std::string& FileName, std::string& Content) {
  std::string name, type;
  SplitResourceName(FileName, name, type);
  if (!FindResource(name, type, Content)) return false;
  if (Content.compare(0, 3, "\xEF\xBB\xBF") == 0) Content.erase(0, 3);
  return true;
}

std::vector<std::string> ResourceFileNames() {
  std::vector<std::string> names;
  for (const auto& [key, path] : Index()) names.push_back(path.mid(static_cast<int>(std::char_traits<char>::length(kResourceFolder)) + 1).toStdString());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ZVPageResources
