#pragma once
// Stand-in for the outside package ZVShell: loading a shell link (.lnk) as a shortcut object.
#include <memory>
#include <string>

namespace Madshell {

class IShortCut {
 public:
  virtual ~IShortCut() = default;
  // The target path ("" when the shortcut names no file-system target).
  virtual std::string Path() const = 0;
  virtual std::string Description() const = 0;
  // The shortcut's own file, as it was loaded.
  virtual std::string ShortCutFileName() const = 0;
};

// Reads a shortcut file (Windows path) through the machine's one shortcut reader; none when the
// file cannot be read or is no shell link. A file over 1 MiB is not read.
std::shared_ptr<IShortCut> LoadShortCut(const std::string& fileName);

}  // namespace Madshell
