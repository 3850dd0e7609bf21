#include "Velocor/ui/ZVOverviewDataBinding.h"

#include <libxml/tree.h>

TXMLPath TXMLPaths::Find(const std::string& Id) const {
  for (int i = 0, n = Count(); i < n; ++i)
    if (TXMLPath p = Get_Item(i); p.Get_Id() == Id) return p;
  return {};
}

std::string TXMLPaths::Resolve(const std::string& Id) const {
  const TXMLPath p = Find(Id);
  if (!p.Assigned()) return {};
  const std::string base = p.Get_RelativeTo();
  const TXMLPath b = base.empty() ? TXMLPath() : Find(base);
  return (b.Assigned() ? b.Get_Href() : std::string()) + p.Get_Href();
}

TXMLLink TXMLLinks::Find(const std::string& Id) const {
  for (int i = 0, n = Count(); i < n; ++i)
    if (TXMLLink l = Get_Item(i); l.Get_Id() == Id) return l;
  return {};
}

TXMLOverview GetOverview(const std::shared_ptr<TXMLDocument>& Doc) {
  if (!Doc) return {};
  TXMLOverview root(Doc, Doc->Root());
  return root.NodeName() == TXMLOverview::kTagName ? root : TXMLOverview();
}
