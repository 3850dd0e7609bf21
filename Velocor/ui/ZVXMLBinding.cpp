#include "Velocor/ui/ZVXMLBinding.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool IsElement(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X(name));
}

std::string Take(xmlChar* s) {
  std::string out = s ? reinterpret_cast<const char*>(s) : "";
  xmlFree(s);
  return out;
}

}  // namespace

std::shared_ptr<TXMLDocument> TXMLDocument::LoadFromBytes(const std::string& Bytes, std::string& Error) {
  if (Bytes.size() > kMaxXMLDocumentSize) {
    Error = "the document is larger than " + std::to_string(kMaxXMLDocumentSize) + " bytes";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    Error = "out of memory";
    return nullptr;
  }
  // Quiet: the first error becomes the answer instead of a line on standard error.
  ctxt->sax->error = nullptr;
  ctxt->sax->warning = nullptr;
  ctxt->vctxt.error = nullptr;
  ctxt->vctxt.warning = nullptr;
  ctxt->sax->serror = [](void*, xmlErrorPtr) {};
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, Bytes.data(), static_cast<int>(Bytes.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  if (!doc || !ctxt->wellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    Error = e && e->message ? e->message : "the document is not well-formed";
    while (!Error.empty() && Error.back() == '\n') Error.pop_back();
    if (e && e->line > 0) Error += " on line " + std::to_string(e->line);
    xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  if (!xmlDocGetRootElement(doc)) {
    xmlFreeDoc(doc);
    Error = "the document has no root element";
    return nullptr;
  }
  return std::make_shared<TXMLDocument>(doc);
}

std::shared_ptr<TXMLDocument> TXMLDocument::Create(const std::string& RootName) {
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  xmlDocSetRootElement(doc, xmlNewDocNode(doc, nullptr, X(RootName.c_str()), nullptr));
  return std::make_shared<TXMLDocument>(doc);
}

TXMLDocument::~TXMLDocument() { xmlFreeDoc(doc_); }

_xmlNode* TXMLDocument::Root() const { return xmlDocGetRootElement(doc_); }

std::string TXMLNode::NodeName() const { return node_ ? reinterpret_cast<const char*>(node_->name) : ""; }

std::string TXMLNode::XML() const {
  if (!node_) return {};
  xmlBufferPtr buf = xmlBufferCreate();
  xmlNodeDump(buf, doc_->Doc(), node_, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return out;
}

bool TXMLNode::HasAttribute(const char* Name) const { return node_ && xmlHasProp(node_, X(Name)) != nullptr; }

std::string TXMLNode::AttributeText(const char* Name) const {
  return node_ ? Take(xmlGetProp(node_, X(Name))) : std::string();
}

void TXMLNode::SetAttributeText(const char* Name, const std::string& Value) {
  if (node_) xmlSetProp(node_, X(Name), X(Value.c_str()));
}

int TXMLNode::AttributeInt(const char* Name) const {
  const std::string text = AttributeText(Name);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

void TXMLNode::SetAttributeInt(const char* Name, int Value) { SetAttributeText(Name, std::to_string(Value)); }

bool TXMLNode::AttributeBool(const char* Name) const {
  const std::string text = AttributeText(Name);
  return xmlStrcasecmp(X(text.c_str()), X("true")) == 0 || text == "1";
}

void TXMLNode::SetAttributeBool(const char* Name, bool Value) { SetAttributeText(Name, Value ? "True" : "False"); }

std::string TXMLNode::Text() const { return node_ ? Take(xmlNodeGetContent(node_)) : std::string(); }

void TXMLNode::SetText(const std::string& Value) {
  if (!node_) return;
  // xmlNodeSetContent reads entity references in its argument; the text is plain text.
  xmlChar* escaped = xmlEncodeSpecialChars(doc_->Doc(), X(Value.c_str()));
  xmlNodeSetContent(node_, escaped);
  xmlFree(escaped);
}

_xmlNode* TXMLNode::ChildElement(const char* Name) const {
  if (!node_) return nullptr;
  for (xmlNode* c = node_->children; c; c = c->next)
    if (IsElement(c, Name)) return c;
  return xmlNewChild(node_, nullptr, X(Name), nullptr);
}

int TXMLNodeCollectionBase::Count() const {
  int n = 0;
  if (node_)
    for (xmlNode* c = node_->children; c; c = c->next) n += IsElement(c, itemTag_);
  return n;
}

_xmlNode* TXMLNodeCollectionBase::ItemNode(int Index) const {
  if (!node_ || Index < 0) return nullptr;
  for (xmlNode* c = node_->children; c; c = c->next)
    if (IsElement(c, itemTag_) && Index-- == 0) return c;
  return nullptr;
}

_xmlNode* TXMLNodeCollectionBase::AddNode() {
  return node_ ? xmlNewChild(node_, nullptr, X(itemTag_), nullptr) : nullptr;
}

_xmlNode* TXMLNodeCollectionBase::InsertNode(int Index) {
  xmlNode* before = ItemNode(Index);
  if (!before) return AddNode();
  return xmlAddPrevSibling(before, xmlNewDocNode(doc_->Doc(), nullptr, X(itemTag_), nullptr));
}

void TXMLNodeCollectionBase::Clear() {
  if (!node_) return;
  for (xmlNode* c = node_->children; c;) {
    xmlNode* next = c->next;
    if (IsElement(c, itemTag_)) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
}

void TXMLNodeCollectionBase::Delete(int Index) {
  if (xmlNode* n = ItemNode(Index)) {
    xmlUnlinkNode(n);
    xmlFreeNode(n);
  }
}

int TXMLNodeCollectionBase::RemoveNode(_xmlNode* Item) {
  if (!node_ || !Item) return -1;
  int index = 0;
  for (xmlNode* c = node_->children; c; c = c->next) {
    if (!IsElement(c, itemTag_)) continue;
    if (c == Item) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
      return index;
    }
    ++index;
  }
  return -1;
}
