#include "Velocor/ui/ZVHTMLNavDataBinding.h"

namespace ZVHTMLNavDataBinding {

TXMLNavType GetNav(const std::string& Bytes, std::string& Error) {
  auto doc = TXMLDocument::LoadFromBytes(Bytes, Error);
  if (!doc) return TXMLNavType();
  TXMLNavType nav(doc, doc->Root());
  if (nav.NodeName() != "nav") {
    Error = "the template's root element is not nav";
    return TXMLNavType();
  }
  return nav;
}

}  // namespace ZVHTMLNavDataBinding
