#pragma once
// Typed access to registry values from UTF-8 text, for callers above the machine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/registry/Registry.h"

namespace win {

// `view` is 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY. Getters return nullopt when the key or
// value is missing or has another type; setters create the key and return a Windows error.
std::optional<DWORD> RegGetDword(HKEY root, std::string_view subKey, std::string_view value, REGSAM view = 0);
std::optional<QWORD> RegGetQword(HKEY root, std::string_view subKey, std::string_view value, REGSAM view = 0);
// REG_SZ or REG_EXPAND_SZ (not expanded); a value without its terminating zero keeps its last character.
std::optional<std::string> RegGetString(HKEY root, std::string_view subKey, std::string_view value, REGSAM view = 0);
std::optional<std::vector<std::string>> RegGetMultiString(HKEY root, std::string_view subKey, std::string_view value,
                                                          REGSAM view = 0);
std::optional<std::vector<BYTE>> RegGetBinary(HKEY root, std::string_view subKey, std::string_view value,
                                              REGSAM view = 0);
bool RegKeyExists(HKEY root, std::string_view subKey, REGSAM view = 0);

LONG RegSetDword(HKEY root, std::string_view subKey, std::string_view value, DWORD data, REGSAM view = 0);
LONG RegSetQword(HKEY root, std::string_view subKey, std::string_view value, QWORD data, REGSAM view = 0);
LONG RegSetString(HKEY root, std::string_view subKey, std::string_view value, std::string_view data,
                  DWORD type = REG_SZ, REGSAM view = 0);
LONG RegSetMultiString(HKEY root, std::string_view subKey, std::string_view value,
                       const std::vector<std::string>& data, REGSAM view = 0);
LONG RegSetBinary(HKEY root, std::string_view subKey, std::string_view value, const std::vector<BYTE>& data,
                  DWORD type = REG_BINARY, REGSAM view = 0);

// Encoders and decoders of value data, for code that handles raw values.
std::vector<BYTE> RegStringData(std::string_view text);  // UTF-16LE with terminator
std::vector<BYTE> RegMultiStringData(const std::vector<std::string>& items);
std::optional<std::string> RegDataToString(const std::vector<BYTE>& data);
std::optional<std::vector<std::string>> RegDataToMultiString(const std::vector<BYTE>& data);

// RAII holder for an open key.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY key) : key_(key) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  RegKey& operator=(RegKey&& o) noexcept;
  ~RegKey();
  HKEY get() const { return key_; }
  HKEY* put();  // closes any key held, for use as an out-parameter
  explicit operator bool() const { return key_ != nullptr; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace win
