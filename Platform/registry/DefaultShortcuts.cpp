// Shared logic: the Default profile's shortcuts and the machine's further drives, at build time.
#include "Platform/registry/DefaultShortcuts.h"

#include <string>
#include <vector>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"
#include "Platform/shell/ShellLink.h"

namespace fs = std::filesystem;

namespace win::machine::detail {

namespace {

constexpr const char* kDefault = "Users/Default/";
constexpr const char* kRoaming = "Users/Default/AppData/Roaming/";
constexpr const char* kQuillpad = "C:\\Program Files (x86)\\Quillpad Notes\\quillpad.exe";
constexpr const char* kKiwi = "C:\\Program Files (x86)\\Kiwi Sketch\\kiwi.exe";

struct Item {
  std::string place;  // below drive_c
  std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> Link(std::string_view target, std::string_view arguments = {}) {
  ShellLink link;
  link.driveType = 3;  // DRIVE_FIXED
  link.localPath = std::string(target);
  link.idListPath = std::string(target);
  if (!arguments.empty()) link.arguments = std::string(arguments);
  return MakeShellLink(link);
}

std::vector<Item> Items() {
  const std::string desktop = std::string(kDefault) + "Desktop/";
  const std::string programs = std::string(kRoaming) + "Microsoft/Windows/Start Menu/Programs/";
  const std::string quickLaunch = std::string(kRoaming) + "Microsoft/Internet Explorer/Quick Launch/";
  const std::string recent = std::string(kRoaming) + "Microsoft/Windows/Recent/";
  ShellLink removable;
  removable.driveType = 2;  // DRIVE_REMOVABLE
  removable.localPath = "F:\\Photos\\Holiday";
  ShellLink network;
  network.networkShare = "\\\\fileserver\\team";
  network.networkPath = "\\\\fileserver\\team\\plan.xls";
  network.deviceName = "N:";
  // An advertised shortcut names its program through the installer's descriptor; its path is
  // the program the installer put in place.
  ShellLink advertised;
  advertised.flags = SLDF_HAS_DARWINID;
  advertised.installerId = "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}QuillpadNotes>Main";
  advertised.driveType = 3;
  advertised.localPath = kQuillpad;
  ShellLink environment;
  environment.environmentTarget = "%ProgramFiles%\\Chartwell\\chartwell.exe";
  return {
      // Working.
      {desktop + "Quillpad Notes.lnk", Link(kQuillpad)},
      {desktop + "Quillpad Notes 3.lnk", MakeShellLink(advertised)},
      {quickLaunch + "Kiwi Sketch.lnk", Link(kKiwi)},
      {recent + "Readme.lnk", Link("C:\\Users\\Default\\Documents\\Readme.txt")},
      {desktop + "Holiday Photos.lnk", MakeShellLink(removable)},  // the stick is away, the link is fine
      {desktop + "Team Plan.lnk", MakeShellLink(network)},
      // Broken.
      {desktop + "Starfall.lnk", Link("C:\\Games\\Starfall\\starfall.exe")},
      {desktop + "Budget 2007.lnk", Link(kQuillpad, "\"C:\\Users\\Default\\Documents\\Budget 2007.txt\"")},
      {desktop + "Old Editor.pif", MakePif({"Old Editor", "C:\\DOS\\EDIT.COM", "C:\\DOS", ""})},
      {programs + "Lumen Software/Lumen Paint Help.lnk", Link("C:\\Program Files (x86)\\Lumen Paint\\help\\lumen.chm")},
      {quickLaunch + "Chartwell.lnk", MakeShellLink(environment)},
      {recent + "Quarterly Report.lnk", Link("C:\\Users\\Default\\Documents\\Quarterly Report.doc")},
  };
}

}  // namespace

DWORD MakeDefaultShortcuts(const fs::path& driveC) {
  for (const Item& item : Items()) {
    const fs::path target = driveC / item.place;
    // Each folder on the way as the machine's copy makes its folders.
    fs::path folder = driveC;
    for (const auto& part : fs::path(item.place).parent_path()) {
      folder /= part;
      if (DWORD e = EnsureOwnedFolder(folder, 0755, CurrentAccount())) return e;
    }
    if (DWORD e = ReplaceFileAtomically(
            target, std::string_view(reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size()), 0644))
      return e;
  }
  return ERROR_SUCCESS;
}

DWORD WriteDefaultDrives(const fs::path& tmp, const fs::path& folder) {
  const std::string table = "# letter\ttype (2 removable, 4 network)\thost folder\n"
                            "F\t2\t" + (folder / "media" / "removable").string() + "\n"
                            "N\t4\t" + (folder / "media" / "network").string() + "\n";
  return ReplaceFileAtomically(tmp / "drives.tsv", table, 0644);
}

}  // namespace win::machine::detail
