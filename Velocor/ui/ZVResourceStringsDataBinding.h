#pragma once
// The resource-strings document of the Overview tab's pages (root "resourceStrings", one
// "resourceString" per text, looked up by id), and the builder that fills it from the
// optimizer's string table.
#include <memory>
#include <string>

#include "Velocor/ui/ZVXMLBinding.h"

class TXMLResourceString_ : public TXMLNode {
 public:
  static constexpr const char* kTagName = "resourceString";
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return AttributeText("id"); }
  void Set_Id(const std::string& v) { SetAttributeText("id", v); }
};

class TXMLResourceStrings : public TXMLNodeCollection<TXMLResourceString_> {
 public:
  static constexpr const char* kTagName = "resourceStrings";
  using TXMLNodeCollection::TXMLNodeCollection;
};

// A new document (XML version "1.0") whose root is an empty "resourceStrings".
TXMLResourceStrings NewResourceStrings();

// The pages' texts in the order they are served: id and text (XML content: its markup is meant).
struct TOverviewResourceString {
  const char* Id;
  const char* Text;
};
extern const TOverviewResourceString kOverviewResourceStrings[21];

// The XML text of the root of a new document holding every text of the table, each inside a
// CDATA section of its element (no declaration).
std::string BuildOverviewResourceStrings();
