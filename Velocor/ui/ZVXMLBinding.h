#pragma once
// Typed accessors over the elements of a libxml2 document: the base of the page documents'
// bindings (overview and progress documents, resource strings, tab-bar template).
//
// Contract: an accessor is a view of one element and keeps its document alive. Asking an
// accessor for a child element that is missing creates it (appended last), so a chain of getters
// never answers nothing. Integers are read and written in decimal, Booleans written "True" or
// "False" and read true for "true" (any case) or "1". Loading never touches the network, expands
// no entity and refuses documents above kMaxXMLDocumentSize; whitespace-only text between
// elements is dropped, as the page transforms expect.
#include <cstddef>
#include <memory>
#include <string>

struct _xmlDoc;
struct _xmlNode;

constexpr std::size_t kMaxXMLDocumentSize = 4u << 20;

class TXMLDocument {
 public:
  // Parses bytes (encoding from the content; a byte-order mark is fine). Null with `Error` set
  // when they are not well-formed or too large.
  static std::shared_ptr<TXMLDocument> LoadFromBytes(const std::string& Bytes, std::string& Error);
  // A new document (XML version "1.0") holding only an empty root element of that name.
  static std::shared_ptr<TXMLDocument> Create(const std::string& RootName);
  explicit TXMLDocument(_xmlDoc* Doc) : doc_(Doc) {}
  ~TXMLDocument();
  TXMLDocument(const TXMLDocument&) = delete;
  TXMLDocument& operator=(const TXMLDocument&) = delete;

  _xmlDoc* Doc() const { return doc_; }
  _xmlNode* Root() const;

 private:
  _xmlDoc* doc_;
};

class TXMLNode {
 public:
  TXMLNode() = default;
  TXMLNode(std::shared_ptr<TXMLDocument> Doc, _xmlNode* Node) : doc_(std::move(Doc)), node_(Node) {}

  bool Assigned() const { return node_ != nullptr; }
  _xmlNode* Node() const { return node_; }
  const std::shared_ptr<TXMLDocument>& OwnerDocument() const { return doc_; }
  std::string NodeName() const;
  // The element and everything in it as XML text, without a declaration.
  std::string XML() const;

  bool HasAttribute(const char* Name) const;
  // "" for an absent attribute.
  std::string AttributeText(const char* Name) const;
  void SetAttributeText(const char* Name, const std::string& Value);
  // 0 for an absent attribute or one that is no decimal number.
  int AttributeInt(const char* Name) const;
  void SetAttributeInt(const char* Name, int Value);
  bool AttributeBool(const char* Name) const;
  void SetAttributeBool(const char* Name, bool Value);
  // The element's text content; setting it replaces every child.
  std::string Text() const;
  void SetText(const std::string& Value);

  // The first child element of that name, created (appended) when there is none.
  _xmlNode* ChildElement(const char* Name) const;
  template <class T>
  T Child() const {
    return T(doc_, ChildElement(T::kTagName));
  }

 protected:
  std::shared_ptr<TXMLDocument> doc_;
  _xmlNode* node_ = nullptr;
};

// The shared half of a collection: the children of one element name, in document order.
class TXMLNodeCollectionBase : public TXMLNode {
 public:
  using TXMLNode::TXMLNode;
  int Count() const;
  void Clear();
  // Out-of-range indices do nothing.
  void Delete(int Index);

 protected:
  TXMLNodeCollectionBase(std::shared_ptr<TXMLDocument> Doc, _xmlNode* Node, const char* ItemTag)
      : TXMLNode(std::move(Doc), Node), itemTag_(ItemTag) {}
  // Null when out of range.
  _xmlNode* ItemNode(int Index) const;
  _xmlNode* AddNode();
  // At the end when Index is the count or beyond.
  _xmlNode* InsertNode(int Index);
  // The index the node had, or -1 when it is no item of this collection.
  int RemoveNode(_xmlNode* Item);

 private:
  const char* itemTag_ = "";
};

// A collection of `Item` elements (named Item::kTagName).
template <class Item>
class TXMLNodeCollection : public TXMLNodeCollectionBase {
 public:
  TXMLNodeCollection() = default;
  TXMLNodeCollection(std::shared_ptr<TXMLDocument> Doc, _xmlNode* Node)
      : TXMLNodeCollectionBase(std::move(Doc), Node, Item::kTagName) {}
  // An unassigned accessor when out of range.
  Item Get_Item(int Index) const { return Wrap(ItemNode(Index)); }
  Item Add() { return Wrap(AddNode()); }
  Item Insert(int Index) { return Wrap(InsertNode(Index)); }
  int Remove(const Item& Value) { return RemoveNode(Value.Node()); }

 private:
  Item Wrap(_xmlNode* n) const { return n ? Item(doc_, n) : Item(); }
};
