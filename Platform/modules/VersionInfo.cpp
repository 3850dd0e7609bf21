// Shared logic: version resources read through the image reader, and the walk of their blocks.
#include "Platform/modules/VersionInfo.h"

#include <optional>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/PeImage.h"

namespace win {

namespace {

constexpr DWORD kFixedSignature = 0xFEEF04BD;
constexpr std::size_t kFixedSize = 52;
// Version blocks nest four deep (root, StringFileInfo, table, string); more is damage.
constexpr int kMaxDepth = 8;

std::size_t Align4(std::size_t at) { return (at + 3) & ~std::size_t(3); }

// One node of a version block: its key, its value's place and its children's span.
struct Node {
  std::string key;
  WORD type = 0;  // 1 text, 0 binary
  std::size_t valueAt = 0;
  std::size_t valueSize = 0;  // in bytes
  std::size_t childrenAt = 0;
  std::size_t end = 0;
};

// The node at `at`, which must end by `limit`.
std::optional<Node> ReadNode(const std::vector<BYTE>& block, std::size_t at, std::size_t limit) {
  if (limit > block.size() || at > limit || limit - at < 6) return std::nullopt;
  std::size_t const length = ReadLe16(block.data() + at);
  std::size_t const valueLength = ReadLe16(block.data() + at + 2);
  Node n;
  n.type = ReadLe16(block.data() + at + 4);
  if (length < 6 || length > limit - at) return std::nullopt;
  n.end = at + length;
  std::size_t p = at + 6;
  std::u16string key;
  for (;; p += 2) {
    if (p + 2 > n.end) return std::nullopt;  // a key without its terminator
    char16_t const c = char16_t(ReadLe16(block.data() + p));
    if (c == 0) break;
    key.push_back(c);
  }
  n.key = Utf16ToUtf8(key);
  n.valueAt = std::min(Align4(p + 2), n.end);
  std::size_t const room = n.end - n.valueAt;
  if (n.type == 1) {
    // Text lengths count characters, and some tools count them loosely: the node's end bounds it.
    n.valueSize = std::min(valueLength * 2, room);
  } else {
    if (valueLength > room) return std::nullopt;
    n.valueSize = valueLength;
  }
  n.childrenAt = std::min(Align4(n.valueAt + n.valueSize), n.end);
  return n;
}

// The node the path names, from the root; nullopt when there is none or the block is damaged.
std::optional<Node> FindNode(const std::vector<BYTE>& block, std::string_view subBlock) {
  std::optional<Node> node = ReadNode(block, 0, block.size());
  if (!node || node->key != "VS_VERSION_INFO") return std::nullopt;
  int depth = 0;
  for (const std::string& part : SplitString(subBlock, '\\')) {
    if (part.empty()) continue;
    if (++depth > kMaxDepth) return std::nullopt;
    std::optional<Node> found;
    // Every child is at least 6 bytes long, so the walk ends.
    for (std::size_t at = node->childrenAt; at + 6 <= node->end;) {
      std::optional<Node> child = ReadNode(block, at, node->end);
      if (!child) return std::nullopt;
      if (NamesEqual(child->key, part)) {
        found = child;
        break;
      }
      at = Align4(child->end);
    }
    if (!found) return std::nullopt;
    node = found;
  }
  return node;
}

// The image's version resource; sets the last error when there is none.
std::optional<std::vector<BYTE>> ReadVersionResource(std::string_view fileName) {
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<modules::PeSource> source = modules::OpenPeFile(fileName, &error);
  if (!source) {
    SetLastError(error);
    return std::nullopt;
  }
  modules::PeHeaders headers;
  std::vector<BYTE> data;
  modules::PeResult r = modules::ReadPeHeaders(*source, headers);
  if (r) r = modules::FindPeResource(*source, headers, modules::RT_VERSION, 0, data);
  if (!r) {
    SetLastError(r.error == ERROR_RESOURCE_NAME_NOT_FOUND ? ERROR_RESOURCE_TYPE_NOT_FOUND : r.error);
    return std::nullopt;
  }
  return data;
}

}  // namespace

DWORD GetFileVersionInfoSize(std::string_view fileName, DWORD* handle) {
  if (handle) *handle = 0;
  std::optional<std::vector<BYTE>> data = ReadVersionResource(fileName);
  if (!data) return 0;
  if (data->empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return DWORD(data->size());
}

bool GetFileVersionInfo(std::string_view fileName, DWORD, DWORD length, std::vector<BYTE>& data) {
  if (length == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::optional<std::vector<BYTE>> resource = ReadVersionResource(fileName);
  if (!resource) return false;
  if (resource->size() > length) resource->resize(length);
  data = std::move(*resource);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool VerQueryValue(const std::vector<BYTE>& block, std::string_view subBlock, VS_FIXEDFILEINFO* info) {
  std::optional<Node> node = FindNode(block, subBlock);
  if (!node || node->valueSize < kFixedSize) return false;
  const BYTE* p = block.data() + node->valueAt;
  if (ReadLe32(p) != kFixedSignature) return false;
  DWORD* fields[] = {&info->dwSignature,     &info->dwStrucVersion,     &info->dwFileVersionMS, &info->dwFileVersionLS,
                     &info->dwProductVersionMS, &info->dwProductVersionLS, &info->dwFileFlagsMask, &info->dwFileFlags,
                     &info->dwFileOS,        &info->dwFileType,         &info->dwFileSubtype,   &info->dwFileDateMS,
                     &info->dwFileDateLS};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = ReadLe32(p + 4 * i);
  return true;
}

bool VerQueryValue(const std::vector<BYTE>& block, std::string_view subBlock, std::string* text) {
  std::optional<Node> node = FindNode(block, subBlock);
  if (!node || node->type != 1) return false;
  std::u16string value;
  for (std::size_t i = 0; i + 1 < node->valueSize; i += 2) {
    char16_t const c = char16_t(ReadLe16(block.data() + node->valueAt + i));
    if (c == 0) break;
    value.push_back(c);
  }
  *text = Utf16ToUtf8(value);
  return true;
}

bool VerQueryValue(const std::vector<BYTE>& block, std::string_view subBlock, std::vector<BYTE>* bytes) {
  std::optional<Node> node = FindNode(block, subBlock);
  if (!node) return false;
  bytes->assign(block.begin() + std::ptrdiff_t(node->valueAt),
                block.begin() + std::ptrdiff_t(node->valueAt + node->valueSize));
  return true;
}

}  // namespace win
