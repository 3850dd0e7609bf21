#include "Components/ZVVolumeScanner/SaveTarget.h"

#include "Platform/ui/MessageBox.h"

namespace ZVVolScan {

std::string SafeComponent(const std::string& name) {
  std::string s = name;
  for (char& c : s)
    if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
  if (s.empty() || s == "." || s == "..") s = "_" + s;
  return s;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() != '\\') return folder + "\\" + name;
  return folder + name;
}

void SaveWarning(const std::string& text, win::UINT icon) { win::MessageBox(nullptr, text, "Saving", icon | win::MB_OK); }

void SaveWarning(const std::string& text) { SaveWarning(text, win::MB_ICONWARNING); }

}  // namespace ZVVolScan
