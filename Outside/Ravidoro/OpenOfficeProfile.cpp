// The office suite's history settings file, through libxml2 (shared logic).
#include "Outside/Ravidoro/OpenOfficeProfile.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "Platform/core/Strings.h"

namespace Ravidoro {

namespace {

constexpr const char* kRegistryNs = "http://openoffice.org/2001/registry";

bool IsElement(const xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, reinterpret_cast<const xmlChar*>(name));
}

std::string NameOf(const xmlNode* n) {
  xmlChar* v = xmlGetNsProp(n, reinterpret_cast<const xmlChar*>("name"), reinterpret_cast<const xmlChar*>(kRegistryNs));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

const xmlNode* ChildNode(const xmlNode* parent, const std::string& name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (IsElement(c, "node") && NameOf(c) == name) return c;
  return nullptr;
}

// The text of a <value>: its text and CDATA pieces. An entity reference makes it unknown.
bool ValueText(const xmlNode* value, std::string& out) {
  out.clear();
  for (const xmlNode* c = value->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ENTITY_REF_NODE || c->type == XML_ENTITY_NODE) {
      return false;
    }
  }
  return true;
}

// The URL property of a history node, when it holds plain text.
bool UrlOf(const xmlNode* item, std::string& url) {
  for (const xmlNode* p = item->children; p; p = p->next) {
    if (!IsElement(p, "prop") || NameOf(p) != "URL") continue;
    for (const xmlNode* v = p->children; v; v = v->next)
      if (IsElement(v, "value")) return ValueText(v, url);
  }
  return false;
}

}  // namespace

struct TOpenOfficeProfile::Doc {
  xmlDocPtr doc = nullptr;
  ~Doc() {
    if (doc) xmlFreeDoc(doc);
  }
};

TOpenOfficeProfile::TOpenOfficeProfile() = default;
TOpenOfficeProfile::~TOpenOfficeProfile() = default;

std::string LocalEntryOfFileUrl(std::string_view url) {
  constexpr std::string_view kPrefix = "file:///";
  if (url.size() < kPrefix.size() + 2 || !win::StartsWithNoCase(url, kPrefix)) return {};
  std::string path(url.substr(kPrefix.size()));
  const char d = path[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || path[1] != ':') return {};
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

bool TOpenOfficeProfile::Parse(std::string_view bytes) {
  doc_.reset();
  items_.clear();
  modified_ = false;
  error_.clear();
  if (bytes.size() > kMaxProfileBytes) {
    error_ = "the settings file is larger than 16 MB";
    return false;
  }
  // No network, no DTD loaded, entities left as references; errors are taken here, not printed.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    error_ = "out of memory";
    return false;
  }
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, kOptions);
  if (!doc || !ctxt->wellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    error_ = "the settings file is not well-formed XML";
    if (e && e->message) {
      std::string message = e->message;
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      error_ += " (line " + std::to_string(e->line) + ": " + message + ")";
    }
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return false;
  }
  xmlFreeParserCtxt(ctxt);
  doc_ = std::make_unique<Doc>();
  doc_->doc = doc;
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!IsElement(root, "component-data") || NameOf(root) != "Common") {
    doc_.reset();
    error_ = "the file is not the office suite's Common settings";
    return false;
  }
  Collect();
  return true;
}

void TOpenOfficeProfile::Collect() {
  items_.clear();
  const xmlNode* history = ChildNode(xmlDocGetRootElement(doc_->doc), "History");
  for (const char* list : {"PickList", "List"}) {
    for (const xmlNode* item = ChildNode(history, list) ? ChildNode(history, list)->children : nullptr; item;
         item = item->next) {
      if (!IsElement(item, "node")) continue;
      std::string url;
      if (!UrlOf(item, url)) continue;
      items_.push_back({list, NameOf(item), url, LocalEntryOfFileUrl(url)});
    }
  }
}

int TOpenOfficeProfile::RemoveEntry(std::string_view entry) {
  if (!doc_ || entry.empty()) return 0;
  int removed = 0;
  const xmlNode* history = ChildNode(xmlDocGetRootElement(doc_->doc), "History");
  for (const char* list : {"PickList", "List"}) {
    const xmlNode* parent = ChildNode(history, list);
    for (xmlNode* item = parent ? parent->children : nullptr; item;) {
      xmlNode* next = item->next;
      std::string url;
      if (IsElement(item, "node") && UrlOf(item, url) && win::NamesEqual(LocalEntryOfFileUrl(url), entry)) {
        xmlUnlinkNode(item);
        xmlFreeNode(item);
        ++removed;
      }
      item = next;
    }
  }
  if (removed) {
    modified_ = true;
    Collect();
  }
  return removed;
}

std::string TOpenOfficeProfile::Serialize() const {
  if (!doc_) return {};
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc_->doc, &out, &size, "UTF-8");
  std::string text = out && size > 0 ? std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size)) : "";
  xmlFree(out);
  return text;
}

}  // namespace Ravidoro
