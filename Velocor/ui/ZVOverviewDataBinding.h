#pragma once
// The overview and progress documents (root "overview"), the sources of the Overview tab's
// pages, as typed accessors: per attribute a getter and setter, per child element a getter that
// creates it when missing, per repeated child the collection operations. Booleans are written
// "True" or "False".
#include <memory>
#include <string>

#include "Velocor/ui/ZVXMLBinding.h"

class TXMLIE : public TXMLNode {
 public:
  static constexpr const char* kTagName = "IE";
  using TXMLNode::TXMLNode;
  int Get_Version() const { return AttributeInt("version"); }
  void Set_Version(int v) { SetAttributeInt("version", v); }
};

class TXMLPath : public TXMLNode {
 public:
  static constexpr const char* kTagName = "path";
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return AttributeText("id"); }
  std::string Get_Href() const { return AttributeText("href"); }
  std::string Get_RelativeTo() const { return AttributeText("relativeTo"); }
  void Set_Id(const std::string& v) { SetAttributeText("id", v); }
  void Set_Href(const std::string& v) { SetAttributeText("href", v); }
  void Set_RelativeTo(const std::string& v) { SetAttributeText("relativeTo", v); }
};

class TXMLPaths : public TXMLNodeCollection<TXMLPath> {
 public:
  static constexpr const char* kTagName = "paths";
  using TXMLNodeCollection::TXMLNodeCollection;
  // The first path of that id (case-sensitive); unassigned when there is none.
  TXMLPath Find(const std::string& Id) const;
  // The path's location: the href of the path its relativeTo names followed by its own href; its
  // own href alone when relativeTo is empty or names no path.
  std::string Resolve(const std::string& Id) const;
};

class TXMLLink : public TXMLNode {
 public:
  static constexpr const char* kTagName = "link";
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return AttributeText("id"); }
  std::string Get_Type() const { return AttributeText("type"); }
  std::string Get_PathId() const { return AttributeText("pathId"); }
  std::string Get_Filename() const { return AttributeText("filename"); }
  void Set_Id(const std::string& v) { SetAttributeText("id", v); }
  void Set_Type(const std::string& v) { SetAttributeText("type", v); }
  void Set_PathId(const std::string& v) { SetAttributeText("pathId", v); }
  void Set_Filename(const std::string& v) { SetAttributeText("filename", v); }
};

class TXMLLinks : public TXMLNodeCollection<TXMLLink> {
 public:
  static constexpr const char* kTagName = "links";
  using TXMLNodeCollection::TXMLNodeCollection;
  TXMLLink Find(const std::string& Id) const;
};

class TXMLAction : public TXMLNode {
 public:
  static constexpr const char* kTagName = "action";
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return AttributeText("id"); }
  std::string Get_RsCaptionId() const { return AttributeText("rsCaptionId"); }
  std::string Get_Caption() const { return AttributeText("caption"); }
  bool Get_Visible() const { return AttributeBool("visible"); }
  bool Get_Enabled() const { return AttributeBool("enabled"); }
  std::string Get_NormalIconSrc() const { return AttributeText("normalIconSrc"); }
  std::string Get_HoverIconSrc() const { return AttributeText("hoverIconSrc"); }
  std::string Get_OnExecute() const { return AttributeText("onExecute"); }
  void Set_Id(const std::string& v) { SetAttributeText("id", v); }
  void Set_RsCaptionId(const std::string& v) { SetAttributeText("rsCaptionId", v); }
  void Set_Caption(const std::string& v) { SetAttributeText("caption", v); }
  void Set_Visible(bool v) { SetAttributeBool("visible", v); }
  void Set_Enabled(bool v) { SetAttributeBool("enabled", v); }
  void Set_NormalIconSrc(const std::string& v) { SetAttributeText("normalIconSrc", v); }
  void Set_HoverIconSrc(const std::string& v) { SetAttributeText("hoverIconSrc", v); }
  void Set_OnExecute(const std::string& v) { SetAttributeText("onExecute", v); }
};

class TXMLActions : public TXMLNodeCollection<TXMLAction> {
 public:
  static constexpr const char* kTagName = "actions";
  using TXMLNodeCollection::TXMLNodeCollection;
};

class TXMLOptimizationCategory : public TXMLNode {
 public:
  static constexpr const char* kTagName = "optimizationCategory";
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return AttributeText("id"); }
  std::string Get_Caption() const { return AttributeText("caption"); }
  std::string Get_IconSrc() const { return AttributeText("iconSrc"); }
  int Get_NofAdvices() const { return AttributeInt("nofAdvices"); }
  std::string Get_OnClick() const { return AttributeText("onClick"); }
  void Set_Id(const std::string& v) { SetAttributeText("id", v); }
  void Set_Caption(const std::string& v) { SetAttributeText("caption", v); }
  void Set_IconSrc(const std::string& v) { SetAttributeText("iconSrc", v); }
  void Set_NofAdvices(int v) { SetAttributeInt("nofAdvices", v); }
  void Set_OnClick(const std::string& v) { SetAttributeText("onClick", v); }
};

// A summary box: attributes of its own and the collection of its category lines.
class TXMLOptimizationSummary : public TXMLNodeCollection<TXMLOptimizationCategory> {
 public:
  static constexpr const char* kTagName = "optimizationSummary";
  using TXMLNodeCollection::TXMLNodeCollection;
  std::string Get_Id() const { return AttributeText("id"); }
  std::string Get_StyleId() const { return AttributeText("styleId"); }
  int Get_TotalNofAdvices() const { return AttributeInt("totalNofAdvices"); }
  std::string Get_ActBtnOptimizeAllId() const { return AttributeText("actBtnOptimizeAllId"); }
  std::string Get_ActBtnDetailId() const { return AttributeText("actBtnDetailId"); }
  void Set_Id(const std::string& v) { SetAttributeText("id", v); }
  void Set_StyleId(const std::string& v) { SetAttributeText("styleId", v); }
  void Set_TotalNofAdvices(int v) { SetAttributeInt("totalNofAdvices", v); }
  void Set_ActBtnOptimizeAllId(const std::string& v) { SetAttributeText("actBtnOptimizeAllId", v); }
  void Set_ActBtnDetailId(const std::string& v) { SetAttributeText("actBtnDetailId", v); }
};

class TXMLData : public TXMLNodeCollection<TXMLOptimizationSummary> {
 public:
  static constexpr const char* kTagName = "data";
  using TXMLNodeCollection::TXMLNodeCollection;
};

class TXMLOverview : public TXMLNode {
 public:
  static constexpr const char* kTagName = "overview";
  using TXMLNode::TXMLNode;
  TXMLIE Get_IE() const { return Child<TXMLIE>(); }
  TXMLPaths Get_Paths() const { return Child<TXMLPaths>(); }
  TXMLLinks Get_Links() const { return Child<TXMLLinks>(); }
  TXMLActions Get_Actions() const { return Child<TXMLActions>(); }
  TXMLData Get_Data() const { return Child<TXMLData>(); }
};

// The root "overview" of a loaded document; unassigned when the root has another name.
TXMLOverview GetOverview(const std::shared_ptr<TXMLDocument>& Doc);
