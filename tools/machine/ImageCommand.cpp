// zelvo-machine image: what the machine's image reader makes of a Windows program or module
// file (its kind, machine, sections) and of its version resource.
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/modules/PeImage.h"
#include "Platform/modules/VersionInfo.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

int ImageCommand(const Args& args) {
  if (args.size() != 1) return UsageError("image takes one file (a Windows path or a host path)");
  namespace m = win::modules;
  win::DWORD error = win::ERROR_SUCCESS;
  std::unique_ptr<m::PeSource> source = m::OpenPeFile(args[0], &error);
  if (!source) return Failed("image " + args[0], error);
  m::PeHeaders h;
  if (m::PeResult r = m::ReadPeHeaders(*source, h); !r) {
    std::fprintf(stderr, "zelvo-machine: image %s: %s (error %u)\n", args[0].c_str(), r.message.c_str(), r.error);
    return kFailed;
  }
  std::printf("%s %s, machine 0x%04X\n", h.kind == m::PeKind::Image64 ? "PE32+ (64-bit)" : "PE32 (32-bit)",
              (h.characteristics & m::IMAGE_FILE_DLL) ? "library" : "program", h.machine);
  std::string sections;
  for (const m::PeSection& s : h.sections) sections += " " + s.name;
  std::printf("sections:%s\n", sections.c_str());
  win::DWORD handle = 0;
  win::DWORD const size = win::GetFileVersionInfoSize(args[0], &handle);
  std::vector<win::BYTE> block;
  win::VS_FIXEDFILEINFO fixed;
  if (size == 0 || !win::GetFileVersionInfo(args[0], handle, size, block) || !win::VerQueryValue(block, "\\", &fixed)) {
    std::printf("no version resource (error %u)\n", win::GetLastError());
    return 0;
  }
  std::printf("file version %u.%u.%u.%u\n", fixed.dwFileVersionMS >> 16, fixed.dwFileVersionMS & 0xFFFF,
              fixed.dwFileVersionLS >> 16, fixed.dwFileVersionLS & 0xFFFF);
  std::vector<win::BYTE> translation;
  if (win::VerQueryValue(block, "\\VarFileInfo\\Translation", &translation) && translation.size() >= 4) {
    char table[9];
    std::snprintf(table, sizeof table, "%02X%02X%02X%02X", translation[1], translation[0], translation[3],
                  translation[2]);
    for (const char* name : {"FileDescription", "FileVersion", "ProductName", "ProductVersion"}) {
      std::string text;
      if (win::VerQueryValue(block, std::string("\\StringFileInfo\\") + table + "\\" + name, &text))
        std::printf("%s: %s\n", name, text.c_str());
    }
  }
  return 0;
}

}  // namespace zelvo::machinetool
