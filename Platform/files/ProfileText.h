#pragma once
// The text of initialisation (ini) files, as the private-profile calls read and change it.
//
// Any bytes are accepted: lines end with LF or CRLF, a line that is neither a "[section]"
// header nor a "key=value" pair (comments, blanks, anything else) is kept as it is, and every
// change leaves the rest of the file byte for byte: order, comments, unknown lines and the
// file's line ends. Names compare case-insensitively; the first of a repeated section or key
// is the one read and changed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

// A key's value, trimmed, without one pair of enclosing double or single quotes; none when missing.
std::optional<std::string> ProfileValue(std::string_view text, std::string_view section, std::string_view key);

// The text with the key set (added at the end of its section, or a new section at the end of
// the file) or, for no value, removed with its line.
std::string ProfileWithValue(std::string_view text, std::string_view section, std::string_view key,
                             const std::optional<std::string>& value);

// The text without the section: its header and every line up to the next header.
std::string ProfileWithoutSection(std::string_view text, std::string_view section);

// The lines of a section as a section read gives them, in file order: "key=value" with the
// blanks around key and value trimmed (quotes kept), and every other line but blank ones, trimmed.
std::vector<std::string> ProfileSectionLines(std::string_view text, std::string_view section);

// The names of a section's keys in file order, each once (the first spelling); a pair with no
// name ("=x") names no key.
std::vector<std::string> ProfileKeyNames(std::string_view text, std::string_view section);

// The sections' names in file order, each once.
std::vector<std::string> ProfileSectionNames(std::string_view text);

}  // namespace win
