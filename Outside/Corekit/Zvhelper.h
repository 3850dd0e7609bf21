#pragma once
#include <cstdint>
#include <string>

namespace Zvhelper {

// A byte count as a short size text: "512 Bytes", "1.5 KB", "12.3 MB", "2.0 GB".
std::string FormatSize(std::uint64_t bytes);

}  // namespace Zvhelper
