#include "Velocor/ui/ZVHTMLNavDataBinding.h"

#include <cstring>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace ZVHTMLNavDataBinding {

namespace {

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

bool IsElement(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string Take(xmlChar* text) {
  std::string out = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return out;
}

}  // namespace

bool TXMLNode::HasAttribute(const char* name) const { return node_ && xmlHasProp(node_, X(name)) != nullptr; }

std::string TXMLNode::Attribute(const char* name) const { return node_ ? Take(xmlGetProp(node_, X(name))) : ""; }

void TXMLNode::SetAttribute(const char* name, const std::string& value) {
  if (node_) xmlSetProp(node_, X(name), X(value.c_str()));
}

int TXMLNode::IntAttribute(const char* name) const {
  const std::string text = Attribute(name);
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    return used == text.size() ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void TXMLNode::SetIntAttribute(const char* name, int value) { SetAttribute(name, std::to_string(value)); }

bool TXMLNode::BoolAttribute(const char* name) const {
  std::string text = Attribute(name);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "true";
}

void TXMLNode::SetBoolAttribute(const char* name, bool value) { SetAttribute(name, value ? "True" : "False"); }

std::string TXMLNode::Text() const { return node_ ? Take(xmlNodeGetContent(node_)) : ""; }

void TXMLNode::SetText(const std::string& value) {
  if (!node_) return;
  // Escaped as text: markup in the value stays text.
  xmlChar* escaped = xmlEncodeSpecialChars(node_->doc, X(value.c_str()));
  xmlNodeSetContent(node_, escaped);
  xmlFree(escaped);
}

xmlNodePtr TXMLNode::Child(const char* name) {
  if (!node_) return nullptr;
  for (xmlNodePtr c = node_->children; c; c = c->next)
    if (IsElement(c, name)) return c;
  return xmlNewChild(node_, nullptr, X(name), nullptr);
}

std::string TXMLNode::XML() const {
  if (!node_) return {};
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlNodeDump(buffer, node_->doc, node_, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

template <class Item>
xmlNodePtr TXMLNodeCollection<Item>::At(int index) const {
  if (!node_ || index < 0) return nullptr;
  int i = 0;
  for (xmlNodePtr c = node_->children; c; c = c->next)
    if (IsElement(c, item_) && i++ == index) return c;
  return nullptr;
}

template <class Item>
int TXMLNodeCollection<Item>::Count() const {
  int n = 0;
  if (node_)
    for (xmlNodePtr c = node_->children; c; c = c->next)
      if (IsElement(c, item_)) ++n;
  return n;
}

template <class Item>
xmlNodePtr TXMLNodeCollection<Item>::NewItem(int index) {
  if (!node_) return nullptr;
  xmlNodePtr item = xmlNewDocNode(node_->doc, nullptr, X(item_), nullptr);
  if (xmlNodePtr before = At(index)) return xmlAddPrevSibling(before, item);
  return xmlAddChild(node_, item);
}

template <class Item>
void TXMLNodeCollection<Item>::Clear() {
  while (xmlNodePtr c = At(0)) {
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
}

template <class Item>
void TXMLNodeCollection<Item>::Delete(int index) {
  if (xmlNodePtr c = At(index)) {
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
}

template <class Item>
int TXMLNodeCollection<Item>::Remove(const Item& item) {
  for (int i = 0, n = Count(); i < n; ++i)
    if (At(i) == item.Node()) {
      Delete(i);
      return i;
    }
  return -1;
}

template class TXMLNodeCollection<TXMLPathType>;
template class TXMLNodeCollection<TXMLButtonType>;
template class TXMLNodeCollection<TXMLTabType>;

TXMLPathType TXMLPathsType::Find(const std::string& id) const {
  for (int i = 0, n = Count(); i < n; ++i)
    if ((*this)[i].Get_Id() == id) return (*this)[i];
  return TXMLPathType();
}

std::string TXMLPathsType::Resolve(const std::string& id) const {
  const TXMLPathType path = Find(id);
  if (!path.HasAttribute("relativeTo")) return path.Get_Href();
  return Find(path.Get_RelativeTo()).Get_Href() + path.Get_Href();
}

void TNavDocument::TFree::operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }

TNavDocument::TNavDocument() : doc_(xmlNewDoc(X("1.0"))) {
  xmlDocSetRootElement(doc_.get(), xmlNewDocNode(doc_.get(), nullptr, X("nav"), nullptr));
}

bool TNavDocument::Load(const std::string& xml, const std::string& url, std::string& error) {
  if (xml.size() > (1u << 24)) {
    error = "the template is too large";
    return false;
  }
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), url.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    error = e && e->message ? e->message : "the template is not well-formed XML";
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
    return false;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root || !IsElement(root, "nav")) {
    xmlFreeDoc(doc);
    error = "the template's root element is not nav";
    return false;
  }
  doc_.reset(doc);
  return true;
}

TXMLNavType TNavDocument::Nav() const { return TXMLNavType(xmlDocGetRootElement(doc_.get())); }

}  // namespace ZVHTMLNavDataBinding
