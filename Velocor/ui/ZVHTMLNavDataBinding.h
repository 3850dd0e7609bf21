#pragma once
// The tab bar's navigation template (root `nav`) as typed accessors over the page documents'
// libxml2 binding (ZVXMLBinding.h): per attribute a getter and setter, per child element a
// getter that creates it when missing, per repeated child (`paths`, `buttons`, `tabs`) the
// collection operations. Booleans are written "True" and "False". The paths are the page
// documents' own (`path` with `id`, `relativeTo`, `href`).
#include <memory>
#include <string>

#include "Velocor/ui/ZVOverviewDataBinding.h"
#include "Velocor/ui/ZVXMLBinding.h"

namespace ZVHTMLNavDataBinding {

using TXMLPathType = TXMLPath;
using TXMLPathsType = TXMLPaths;

// An accessor of the element named `Tag`, for the element types of the same attributes.
template <class T>
T ChildOf(const TXMLNode& parent, const char* tag) {
  return T(parent.OwnerDocument(), parent.ChildElement(tag));
}

class TXMLHoverEffectType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Get_ArcSize() const { return AttributeInt("arcSize"); }
  std::string Get_StrokeColor1() const { return AttributeText("strokeColor1"); }
  std::string Get_StrokeOpacity1() const { return AttributeText("strokeOpacity1"); }
  std::string Get_StrokeColor2() const { return AttributeText("strokeColor2"); }
  std::string Get_FillColor() const { return AttributeText("fillColor"); }
  std::string Get_FillOpacity() const { return AttributeText("fillOpacity"); }
  void Set_ArcSize(int v) { SetAttributeInt("arcSize", v); }
  void Set_StrokeColor1(const std::string& v) { SetAttributeText("strokeColor1", v); }
  void Set_StrokeOpacity1(const std::string& v) { SetAttributeText("strokeOpacity1", v); }
  void Set_StrokeColor2(const std::string& v) { SetAttributeText("strokeColor2", v); }
  void Set_FillColor(const std::string& v) { SetAttributeText("fillColor", v); }
  void Set_FillOpacity(const std::string& v) { SetAttributeText("fillOpacity", v); }
};

// Left, middle and right image of a tab state or of the background.
class TXMLImageTripleType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  std::string Get_LeftSrc() const { return AttributeText("leftSrc"); }
  std::string Get_MiddleSrc() const { return AttributeText("middleSrc"); }
  std::string Get_RightSrc() const { return AttributeText("rightSrc"); }
  void Set_LeftSrc(const std::string& v) { SetAttributeText("leftSrc", v); }
  void Set_MiddleSrc(const std::string& v) { SetAttributeText("middleSrc", v); }
  void Set_RightSrc(const std::string& v) { SetAttributeText("rightSrc", v); }
};
using TXMLTabNormalType = TXMLImageTripleType;
using TXMLTabDisabledType = TXMLImageTripleType;
using TXMLTabHoverType = TXMLImageTripleType;
using TXMLTabSelectedType = TXMLImageTripleType;
using TXMLBackgroundType = TXMLImageTripleType;

class TXMLImagesType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  TXMLTabNormalType Get_TabNormal() { return ChildOf<TXMLTabNormalType>(*this, "tabNormal"); }
  TXMLTabDisabledType Get_TabDisabled() { return ChildOf<TXMLTabDisabledType>(*this, "tabDisabled"); }
  TXMLTabHoverType Get_TabHover() { return ChildOf<TXMLTabHoverType>(*this, "tabHover"); }
  TXMLTabSelectedType Get_TabSelected() { return ChildOf<TXMLTabSelectedType>(*this, "tabSelected"); }
  TXMLBackgroundType Get_Background() { return ChildOf<TXMLBackgroundType>(*this, "background"); }
};

class TXMLStyleType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  std::string Get_UIScheme() const { return AttributeText("UIScheme"); }
  TXMLHoverEffectType Get_HoverEffect() { return ChildOf<TXMLHoverEffectType>(*this, "hoverEffect"); }
  TXMLImagesType Get_Images() { return ChildOf<TXMLImagesType>(*this, "images"); }
  void Set_UIScheme(const std::string& v) { SetAttributeText("UIScheme", v); }
};

class TXMLIconType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Get_Width() const { return AttributeInt("width"); }
  int Get_Height() const { return AttributeInt("height"); }
  std::string Get_Src() const { return AttributeText("src"); }
  void Set_Width(int v) { SetAttributeInt("width", v); }
  void Set_Height(int v) { SetAttributeInt("height", v); }
  void Set_Src(const std::string& v) { SetAttributeText("src", v); }
};

class TXMLLogoType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Get_Left() const { return AttributeInt("left"); }
  int Get_Top() const { return AttributeInt("top"); }
  TXMLIconType Get_Icon() { return ChildOf<TXMLIconType>(*this, "icon"); }
  std::string Get_Title() { return ChildOf<TXMLNode>(*this, "title").Text(); }
  std::string Get_Name() { return ChildOf<TXMLNode>(*this, "name").Text(); }
  void Set_Left(int v) { SetAttributeInt("left", v); }
  void Set_Top(int v) { SetAttributeInt("top", v); }
  void Set_Title(const std::string& v) { ChildOf<TXMLNode>(*this, "title").SetText(v); }
  void Set_Name(const std::string& v) { ChildOf<TXMLNode>(*this, "name").SetText(v); }
};

class TXMLButtonType : public TXMLNode {
 public:
  static constexpr const char* kTagName = "button";
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return AttributeText("id"); }
  std::string Get_Icon() const { return AttributeText("icon"); }
  int Get_IconWidth() const { return AttributeInt("iconWidth"); }
  int Get_IconHeight() const { return AttributeInt("iconHeight"); }
  std::string Get_Action() const { return AttributeText("action"); }
  std::string Get_Caption() const { return AttributeText("caption"); }
  std::string Get_Hint() const { return AttributeText("hint"); }
  void Set_Id(const std::string& v) { SetAttributeText("id", v); }
  void Set_Icon(const std::string& v) { SetAttributeText("icon", v); }
  void Set_IconWidth(int v) { SetAttributeInt("iconWidth", v); }
  void Set_IconHeight(int v) { SetAttributeInt("iconHeight", v); }
  void Set_Action(const std::string& v) { SetAttributeText("action", v); }
  void Set_Caption(const std::string& v) { SetAttributeText("caption", v); }
  void Set_Hint(const std::string& v) { SetAttributeText("hint", v); }
};

class TXMLButtonsType : public TXMLNodeCollection<TXMLButtonType> {
 public:
  using TXMLNodeCollection::TXMLNodeCollection;
};

class TXMLHeaderType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  TXMLLogoType Get_Logo() { return ChildOf<TXMLLogoType>(*this, "logo"); }
  TXMLButtonsType Get_Buttons() { return ChildOf<TXMLButtonsType>(*this, "buttons"); }
};

class TXMLTabType : public TXMLNode {
 public:
  static constexpr const char* kTagName = "tab";
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return AttributeText("id"); }
  std::string Get_AppData() const { return AttributeText("appData"); }
  bool Get_Enabled() const { return AttributeBool("enabled"); }
  bool Get_Visible() const { return AttributeBool("visible"); }
  std::string Get_Caption() const { return AttributeText("caption"); }
  void Set_Id(const std::string& v) { SetAttributeText("id", v); }
  void Set_AppData(const std::string& v) { SetAttributeText("appData", v); }
  void Set_Enabled(bool v) { SetAttributeBool("enabled", v); }
  void Set_Visible(bool v) { SetAttributeBool("visible", v); }
  void Set_Caption(const std::string& v) { SetAttributeText("caption", v); }
};

class TXMLTabsType : public TXMLNodeCollection<TXMLTabType> {
 public:
  using TXMLNodeCollection::TXMLNodeCollection;
  int Get_LeftMargin() const { return AttributeInt("leftMargin"); }
  int Get_TabHeight() const { return AttributeInt("tabHeight"); }
  int Get_TabLeftWidth() const { return AttributeInt("tabLeftWidth"); }
  int Get_TabRightWidth() const { return AttributeInt("tabRightWidth"); }
  std::string Get_ActiveTabId() const { return AttributeText("activeTabId"); }
  void Set_LeftMargin(int v) { SetAttributeInt("leftMargin", v); }
  void Set_TabHeight(int v) { SetAttributeInt("tabHeight", v); }
  void Set_TabLeftWidth(int v) { SetAttributeInt("tabLeftWidth", v); }
  void Set_TabRightWidth(int v) { SetAttributeInt("tabRightWidth", v); }
  void Set_ActiveTabId(const std::string& v) { SetAttributeText("activeTabId", v); }
};

class TXMLNavType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  TXMLPathsType Get_Paths() { return ChildOf<TXMLPathsType>(*this, "paths"); }
  TXMLStyleType Get_Style() { return ChildOf<TXMLStyleType>(*this, "style"); }
  TXMLHeaderType Get_Header() { return ChildOf<TXMLHeaderType>(*this, "header"); }
  TXMLTabsType Get_Tabs() { return ChildOf<TXMLTabsType>(*this, "tabs"); }
};

// A new document (XML 1.0) whose root is an empty `nav`.
inline TXMLNavType NewNav() {
  auto doc = TXMLDocument::Create("nav");
  return TXMLNavType(doc, doc->Root());
}
// The `nav` root of a document's bytes (a byte-order mark is fine); unassigned with `Error` set
// when they do not parse or the root is not `nav`.
TXMLNavType GetNav(const std::string& Bytes, std::string& Error);

}  // namespace ZVHTMLNavDataBinding
