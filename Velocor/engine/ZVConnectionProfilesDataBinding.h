#pragma once
// The connection profiles file (data folder "Pacemoor\connectionProfiles.xml") as a typed,
// read-only tree. Element and attribute names are the file's own (note `bandwithClasses`).
//
// Contract: a load either gives the whole tree or an error text and an empty tree. Child elements
// are found by name, list items keep document order, and only elements are nodes (whitespace,
// comments and processing instructions between elements are not). The reader never touches the
// network, expands no external entity and refuses files above kMaxConnectionProfilesFileSize.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An integer attribute as written; Value() converts it (nullopt: absent or no 32-bit whole number).
struct TXMLIntegerAttribute {
  std::optional<std::string> Text;
  std::optional<std::int32_t> Value() const;
};

struct TXMLResourceStringType {
  std::string id;
  std::string i18n;
};

struct TXMLBandwithClassType {
  std::string id;
};

struct TXMLConnectionSpeedType {
  std::string id;
  TXMLIntegerAttribute iconId;
  std::string bandWidth;
  std::string bandwidthClass;
  TXMLIntegerAttribute MTU;
  std::string RWinFactor;
  std::string rsCaption;
  std::string rsInfo;
};

struct TXMLConnectionSpeedsType {
  std::string rsCueBanner;
  std::vector<TXMLConnectionSpeedType> Items;
};

struct TXMLConnectionTypeType {
  std::string id;
  TXMLIntegerAttribute iconId;
  TXMLIntegerAttribute smallIconId;
  std::string rsCaption;
  std::string rsInfo;
  TXMLIntegerAttribute MTU;
  TXMLIntegerAttribute TTL;
  std::string bandwidthClass;
  std::string RWinFactor;
  TXMLConnectionSpeedsType connectionSpeeds;
};

struct TXMLConnectionProfiles {
  std::vector<TXMLResourceStringType> resourceStrings;
  std::vector<TXMLBandwithClassType> bandwithClasses;
  std::vector<TXMLConnectionTypeType> connectionTypes;

  // The i18n text of the first resource string whose id equals `ref` without regard to case;
  // else "could not find resource string with id "<ref>"!".
  std::string ResolveResourceString(const std::string& ref) const;
};

constexpr std::size_t kMaxConnectionProfilesFileSize = 1u << 20;

// Parses the file's bytes. False with `error` set (and `out` empty) when they are not well-formed
// XML or the document element is not "connectionProfiles".
bool GetConnectionProfiles(const std::string& bytes, TXMLConnectionProfiles& out, std::string& error);
// Reads a file (Windows path) and parses it; a missing, unreadable or oversized file is an error too.
bool LoadConnectionProfilesFile(const std::string& fileName, TXMLConnectionProfiles& out, std::string& error);
