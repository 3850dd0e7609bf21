#pragma once
// The tab bar's navigation template (root `nav`) as typed accessors over a libxml2 document.
// Each accessor is a view of one element, valid as long as its document lives. Attributes are
// read and written as text: integers in decimal (a missing or malformed one reads 0), Booleans
// written "True"/"False" and read true for "true" in any case. Asking for a child element that
// is missing creates it (appended to its parent), so reading a fresh document builds it up.
// Collections (`paths`, `buttons`, `tabs`) give their items by index over the elements of the
// item name only.
#include <memory>
#include <string>

using xmlNodePtr = struct _xmlNode*;
using xmlDocPtr = struct _xmlDoc*;

namespace ZVHTMLNavDataBinding {

// One element: attribute and child helpers the typed accessors share.
class TXMLNode {
 public:
  TXMLNode() = default;
  explicit TXMLNode(xmlNodePtr node) : node_(node) {}
  xmlNodePtr Node() const { return node_; }
  bool Assigned() const { return node_ != nullptr; }
  bool HasAttribute(const char* name) const;
  std::string Attribute(const char* name) const;
  void SetAttribute(const char* name, const std::string& value);
  int IntAttribute(const char* name) const;
  void SetIntAttribute(const char* name, int value);
  bool BoolAttribute(const char* name) const;
  void SetBoolAttribute(const char* name, bool value);
  // The element's text; setting replaces its content.
  std::string Text() const;
  void SetText(const std::string& value);
  // The first child element of that name, created (appended) when missing.
  xmlNodePtr Child(const char* name);
  // The XML text of this element.
  std::string XML() const;

 protected:
  xmlNodePtr node_ = nullptr;
};

// The repeated `item` elements of an element.
template <class Item>
class TXMLNodeCollection : public TXMLNode {
 public:
  TXMLNodeCollection(xmlNodePtr node, const char* item) : TXMLNode(node), item_(item) {}
  int Count() const;
  Item operator[](int index) const { return Item(At(index)); }
  Item Add() { return Item(NewItem(-1)); }
  Item Insert(int index) { return Item(NewItem(index)); }
  void Clear();
  void Delete(int index);
  // Removes the item's element; its index before removal, -1 when it was not an item here.
  int Remove(const Item& item);

 private:
  xmlNodePtr At(int index) const;
  xmlNodePtr NewItem(int index);
  const char* item_;
};

class TXMLPathType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return Attribute("id"); }
  std::string Get_RelativeTo() const { return Attribute("relativeTo"); }
  std::string Get_Href() const { return Attribute("href"); }
  void Set_Id(const std::string& v) { SetAttribute("id", v); }
  void Set_RelativeTo(const std::string& v) { SetAttribute("relativeTo", v); }
  void Set_Href(const std::string& v) { SetAttribute("href", v); }
};

class TXMLPathsType : public TXMLNodeCollection<TXMLPathType> {
 public:
  explicit TXMLPathsType(xmlNodePtr node) : TXMLNodeCollection(node, "path") {}
  // The first path of that id (case-sensitive); unassigned when there is none.
  TXMLPathType Find(const std::string& id) const;
  // The path's location: the href of the path named by its relativeTo followed by its own; its
  // own href alone when it has no relativeTo or that names no path; "" for an unknown id.
  std::string Resolve(const std::string& id) const;
};

class TXMLHoverEffectType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Get_ArcSize() const { return IntAttribute("arcSize"); }
  std::string Get_StrokeColor1() const { return Attribute("strokeColor1"); }
  std::string Get_StrokeOpacity1() const { return Attribute("strokeOpacity1"); }
  std::string Get_StrokeColor2() const { return Attribute("strokeColor2"); }
  std::string Get_FillColor() const { return Attribute("fillColor"); }
  std::string Get_FillOpacity() const { return Attribute("fillOpacity"); }
  void Set_ArcSize(int v) { SetIntAttribute("arcSize", v); }
  void Set_StrokeColor1(const std::string& v) { SetAttribute("strokeColor1", v); }
  void Set_StrokeOpacity1(const std::string& v) { SetAttribute("strokeOpacity1", v); }
  void Set_StrokeColor2(const std::string& v) { SetAttribute("strokeColor2", v); }
  void Set_FillColor(const std::string& v) { SetAttribute("fillColor", v); }
  void Set_FillOpacity(const std::string& v) { SetAttribute("fillOpacity", v); }
};

// Left, middle and right image of a tab state or of the background.
class TXMLImageTripleType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  std::string Get_LeftSrc() const { return Attribute("leftSrc"); }
  std::string Get_MiddleSrc() const { return Attribute("middleSrc"); }
  std::string Get_RightSrc() const { return Attribute("rightSrc"); }
  void Set_LeftSrc(const std::string& v) { SetAttribute("leftSrc", v); }
  void Set_MiddleSrc(const std::string& v) { SetAttribute("middleSrc", v); }
  void Set_RightSrc(const std::string& v) { SetAttribute("rightSrc", v); }
};
using TXMLTabNormalType = TXMLImageTripleType;
using TXMLTabDisabledType = TXMLImageTripleType;
using TXMLTabHoverType = TXMLImageTripleType;
using TXMLTabSelectedType = TXMLImageTripleType;
using TXMLBackgroundType = TXMLImageTripleType;

class TXMLImagesType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  TXMLTabNormalType Get_TabNormal() { return TXMLTabNormalType(Child("tabNormal")); }
  TXMLTabDisabledType Get_TabDisabled() { return TXMLTabDisabledType(Child("tabDisabled")); }
  TXMLTabHoverType Get_TabHover() { return TXMLTabHoverType(Child("tabHover")); }
  TXMLTabSelectedType Get_TabSelected() { return TXMLTabSelectedType(Child("tabSelected")); }
  TXMLBackgroundType Get_Background() { return TXMLBackgroundType(Child("background")); }
};

class TXMLStyleType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  std::string Get_UIScheme() const { return Attribute("UIScheme"); }
  TXMLHoverEffectType Get_HoverEffect() { return TXMLHoverEffectType(Child("hoverEffect")); }
  TXMLImagesType Get_Images() { return TXMLImagesType(Child("images")); }
  void Set_UIScheme(const std::string& v) { SetAttribute("UIScheme", v); }
};

class TXMLIconType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Get_Width() const { return IntAttribute("width"); }
  int Get_Height() const { return IntAttribute("height"); }
  std::string Get_Src() const { return Attribute("src"); }
  void Set_Width(int v) { SetIntAttribute("width", v); }
  void Set_Height(int v) { SetIntAttribute("height", v); }
  void Set_Src(const std::string& v) { SetAttribute("src", v); }
};

class TXMLLogoType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Get_Left() const { return IntAttribute("left"); }
  int Get_Top() const { return IntAttribute("top"); }
  TXMLIconType Get_Icon() { return TXMLIconType(Child("icon")); }
  std::string Get_Title() { return TXMLNode(Child("title")).Text(); }
  std::string Get_Name() { return TXMLNode(Child("name")).Text(); }
  void Set_Left(int v) { SetIntAttribute("left", v); }
  void Set_Top(int v) { SetIntAttribute("top", v); }
  void Set_Title(const std::string& v) { TXMLNode(Child("title")).SetText(v); }
  void Set_Name(const std::string& v) { TXMLNode(Child("name")).SetText(v); }
};

class TXMLButtonType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return Attribute("id"); }
  std::string Get_Icon() const { return Attribute("icon"); }
  int Get_IconWidth() const { return IntAttribute("iconWidth"); }
  int Get_IconHeight() const { return IntAttribute("iconHeight"); }
  std::string Get_Action() const { return Attribute("action"); }
  std::string Get_Caption() const { return Attribute("caption"); }
  std::string Get_Hint() const { return Attribute("hint"); }
  void Set_Id(const std::string& v) { SetAttribute("id", v); }
  void Set_Icon(const std::string& v) { SetAttribute("icon", v); }
  void Set_IconWidth(int v) { SetIntAttribute("iconWidth", v); }
  void Set_IconHeight(int v) { SetIntAttribute("iconHeight", v); }
  void Set_Action(const std::string& v) { SetAttribute("action", v); }
  void Set_Caption(const std::string& v) { SetAttribute("caption", v); }
  void Set_Hint(const std::string& v) { SetAttribute("hint", v); }
};

class TXMLButtonsType : public TXMLNodeCollection<TXMLButtonType> {
 public:
  explicit TXMLButtonsType(xmlNodePtr node) : TXMLNodeCollection(node, "button") {}
};

class TXMLHeaderType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  TXMLLogoType Get_Logo() { return TXMLLogoType(Child("logo")); }
  TXMLButtonsType Get_Buttons() { return TXMLButtonsType(Child("buttons")); }
};

class TXMLTabType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  std::string Get_Id() const { return Attribute("id"); }
  std::string Get_AppData() const { return Attribute("appData"); }
  bool Get_Enabled() const { return BoolAttribute("enabled"); }
  bool Get_Visible() const { return BoolAttribute("visible"); }
  std::string Get_Caption() const { return Attribute("caption"); }
  void Set_Id(const std::string& v) { SetAttribute("id", v); }
  void Set_AppData(const std::string& v) { SetAttribute("appData", v); }
  void Set_Enabled(bool v) { SetBoolAttribute("enabled", v); }
  void Set_Visible(bool v) { SetBoolAttribute("visible", v); }
  void Set_Caption(const std::string& v) { SetAttribute("caption", v); }
};

class TXMLTabsType : public TXMLNodeCollection<TXMLTabType> {
 public:
  explicit TXMLTabsType(xmlNodePtr node) : TXMLNodeCollection(node, "tab") {}
  int Get_LeftMargin() const { return IntAttribute("leftMargin"); }
  int Get_TabHeight() const { return IntAttribute("tabHeight"); }
  int Get_TabLeftWidth() const { return IntAttribute("tabLeftWidth"); }
  int Get_TabRightWidth() const { return IntAttribute("tabRightWidth"); }
  std::string Get_ActiveTabId() const { return Attribute("activeTabId"); }
  void Set_LeftMargin(int v) { SetIntAttribute("leftMargin", v); }
  void Set_TabHeight(int v) { SetIntAttribute("tabHeight", v); }
  void Set_TabLeftWidth(int v) { SetIntAttribute("tabLeftWidth", v); }
  void Set_TabRightWidth(int v) { SetIntAttribute("tabRightWidth", v); }
  void Set_ActiveTabId(const std::string& v) { SetAttribute("activeTabId", v); }
};

class TXMLNavType : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  TXMLPathsType Get_Paths() { return TXMLPathsType(Child("paths")); }
  TXMLStyleType Get_Style() { return TXMLStyleType(Child("style")); }
  TXMLHeaderType Get_Header() { return TXMLHeaderType(Child("header")); }
  TXMLTabsType Get_Tabs() { return TXMLTabsType(Child("tabs")); }
};

// An owned document with its `nav` accessor.
class TNavDocument {
 public:
  // A new document (XML 1.0) whose root is an empty `nav`.
  TNavDocument();
  // Parses `xml` (a leading UTF-8 byte-order mark is allowed); `url` is its base address.
  // False with `error` set when it does not parse or its root is not `nav`.
  bool Load(const std::string& xml, const std::string& url, std::string& error);
  TXMLNavType Nav() const;
  xmlDocPtr Doc() const { return doc_.get(); }

 private:
  struct TFree {
    void operator()(xmlDocPtr doc) const;
  };
  std::unique_ptr<struct _xmlDoc, TFree> doc_;
};

}  // namespace ZVHTMLNavDataBinding
