// libFuzzer entry for the image reader: headers, sections, the resource directory and the version
// block found there; the bytes are also walked as a version block of their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/modules/PeImage.h"
#include "Platform/modules/VersionInfo.h"

namespace {

void QueryBlock(const std::vector<win::BYTE>& block) {
  win::VS_FIXEDFILEINFO fixed;
  std::string text;
  std::vector<win::BYTE> bytes;
  win::VerQueryValue(block, "\\", &fixed);
  win::VerQueryValue(block, "\\StringFileInfo\\040904B0\\FileVersion", &text);
  win::VerQueryValue(block, "\\VarFileInfo\\Translation", &bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  win::modules::PeBytes source(data, size);
  win::modules::PeHeaders headers;
  if (win::modules::ReadPeHeaders(source, headers)) {
    std::vector<win::BYTE> resource;
    if (win::modules::FindPeResource(source, headers, win::modules::RT_VERSION, 0, resource)) QueryBlock(resource);
  }
  QueryBlock(std::vector<win::BYTE>(data, data + size));
  return 0;
}
