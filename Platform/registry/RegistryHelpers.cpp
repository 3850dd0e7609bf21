// Typed access to registry values over the Reg* calls.
#include "Platform/registry/RegistryHelpers.h"

#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace win {

namespace {

std::optional<std::vector<BYTE>> Read(HKEY root, std::string_view subKey, std::string_view value, REGSAM view,
                                      DWORD* type) {
  RegKey key;
  if (RegOpenKeyEx(root, subKey, 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> data;
  if (RegQueryValueEx(key.get(), value, type, &data) != ERROR_SUCCESS) return std::nullopt;
  return data;
}

LONG Write(HKEY root, std::string_view subKey, std::string_view value, DWORD type, const std::vector<BYTE>& data,
           REGSAM view) {
  RegKey key;
  if (LONG e = RegCreateKeyEx(root, subKey, 0, KEY_SET_VALUE | view, key.put())) return e;
  return RegSetValueEx(key.get(), value, type, data.data(), static_cast<DWORD>(data.size()));
}

template <typename T>
std::vector<BYTE> Bytes(T v) {
  std::vector<BYTE> b;
  if constexpr (sizeof(T) == 4)
    AppendLe32(b, v);
  else
    AppendLe64(b, v);
  return b;
}

template <typename T>
std::optional<T> ReadNumber(HKEY root, std::string_view subKey, std::string_view value, REGSAM view, DWORD wantType) {
  DWORD type = 0;
  auto d = Read(root, subKey, value, view, &type);
  if (!d || type != wantType || d->size() != sizeof(T)) return std::nullopt;
  if constexpr (sizeof(T) == 4)
    return ReadLe32(d->data());
  else
    return ReadLe64(d->data());
}

}  // namespace

std::optional<DWORD> RegGetDword(HKEY root, std::string_view subKey, std::string_view value, REGSAM view) {
  return ReadNumber<DWORD>(root, subKey, value, view, REG_DWORD);
}

std::optional<QWORD> RegGetQword(HKEY root, std::string_view subKey, std::string_view value, REGSAM view) {
  return ReadNumber<QWORD>(root, subKey, value, view, REG_QWORD);
}

std::optional<std::string> RegGetString(HKEY root, std::string_view subKey, std::string_view value, REGSAM view) {
  DWORD type = 0;
  auto d = Read(root, subKey, value, view, &type);
  if (!d || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  return RegDataToString(*d);
}

std::optional<std::vector<std::string>> RegGetMultiString(HKEY root, std::string_view subKey, std::string_view value,
                                                          REGSAM view) {
  DWORD type = 0;
  auto d = Read(root, subKey, value, view, &type);
  if (!d || type != REG_MULTI_SZ) return std::nullopt;
  return RegDataToMultiString(*d);
}

std::optional<std::vector<BYTE>> RegGetBinary(HKEY root, std::string_view subKey, std::string_view value,
                                              REGSAM view) {
  DWORD type = 0;
  return Read(root, subKey, value, view, &type);
}

bool RegKeyExists(HKEY root, std::string_view subKey, REGSAM view) {
  RegKey key;
  return RegOpenKeyEx(root, subKey, 0, KEY_QUERY_VALUE | view, key.put()) == ERROR_SUCCESS;
}

LONG RegSetDword(HKEY root, std::string_view subKey, std::string_view value, DWORD data, REGSAM view) {
  return Write(root, subKey, value, REG_DWORD, Bytes(data), view);
}

LONG RegSetQword(HKEY root, std::string_view subKey, std::string_view value, QWORD data, REGSAM view) {
  return Write(root, subKey, value, REG_QWORD, Bytes(data), view);
}

LONG RegSetString(HKEY root, std::string_view subKey, std::string_view value, std::string_view data, DWORD type,
                  REGSAM view) {
  return Write(root, subKey, value, type, RegStringData(data), view);
}

LONG RegSetMultiString(HKEY root, std::string_view subKey, std::string_view value,
                       const std::vector<std::string>& data, REGSAM view) {
  return Write(root, subKey, value, REG_MULTI_SZ, RegMultiStringData(data), view);
}

LONG RegSetBinary(HKEY root, std::string_view subKey, std::string_view value, const std::vector<BYTE>& data,
                  DWORD type, REGSAM view) {
  return Write(root, subKey, value, type, data, view);
}

std::vector<BYTE> RegStringData(std::string_view text) { return Utf8ToUtf16LEBytes(text, true); }

std::vector<BYTE> RegMultiStringData(const std::vector<std::string>& items) {
  std::vector<BYTE> out;
  for (auto const& s : items) {
    auto b = Utf8ToUtf16LEBytes(s, true);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::optional<std::string> RegDataToString(const std::vector<BYTE>& data) {
  // Up to the first terminator; an odd trailing byte is dropped, as a UTF-16 reader would.
  std::size_t units = data.size() / 2;
  std::size_t end = 0;
  while (end < units && (data[2 * end] | data[2 * end + 1]) != 0) ++end;
  return Utf16LEBytesToUtf8(data.data(), end * 2);
}

std::optional<std::vector<std::string>> RegDataToMultiString(const std::vector<BYTE>& data) {
  std::vector<std::string> out;
  std::size_t units = data.size() / 2;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= units; ++i) {
    bool end = i == units || (data[2 * i] | data[2 * i + 1]) == 0;
    if (!end) continue;
    if (i == start) break;  // an empty string ends the list
    auto s = Utf16LEBytesToUtf8(data.data() + 2 * start, (i - start) * 2);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
    start = i + 1;
  }
  return out;
}

RegKey& RegKey::operator=(RegKey&& o) noexcept {
  if (this != &o) {
    if (key_) RegCloseKey(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

RegKey::~RegKey() {
  if (key_) RegCloseKey(key_);
}

HKEY* RegKey::put() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
  return &key_;
}

}  // namespace win
