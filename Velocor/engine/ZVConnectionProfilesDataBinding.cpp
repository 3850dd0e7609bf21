// The connection profiles file read through libxml2 into the typed tree.
#include "Velocor/engine/ZVConnectionProfilesDataBinding.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "Outside/Corekit/Zvhelper.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

std::optional<std::int32_t> TXMLIntegerAttribute::Value() const {
  if (!Text) return std::nullopt;
  std::string_view t = win::Trim(*Text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string TXMLConnectionProfiles::ResolveResourceString(const std::string& ref) const {
  for (const auto& r : resourceStrings)
    if (win::NamesEqual(r.id, ref)) return r.i18n;
  return "could not find resource string with id \"" + ref + "\"!";
}

namespace {

const char* Name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// Element children only: text between elements, comments and the like are no nodes.
template <typename F>
void ForEachElement(const xmlNode* parent, const char* name, F f) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && (!name || std::string_view(Name(c)) == name)) f(c);
}

const xmlNode* Child(const xmlNode* parent, const char* name) {
  const xmlNode* found = nullptr;
  ForEachElement(parent, name, [&](const xmlNode* c) {
    if (!found) found = c;
  });
  return found;
}

std::optional<std::string> Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}
std::string Text(const xmlNode* n, const char* name) { return Attr(n, name).value_or(""); }

std::string Content(const xmlNode* n) {
  if (!n) return "";
  xmlChar* v = xmlNodeGetContent(n);
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

bool GetConnectionProfiles(const std::string& bytes, TXMLConnectionProfiles& out, std::string& error) {
  out = {};
  if (bytes.size() > kMaxConnectionProfilesFileSize) {
    error = "the file is larger than " + std::to_string(kMaxConnectionProfilesFileSize) + " bytes";
    return false;
  }
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    error = "out of memory";
    return false;
  }
  // No network, no entity expansion into the tree, no error text on standard error.
  const int options = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                                                         "connectionProfiles.xml", nullptr, options));
  if (!doc || !ctxt->wellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    error = "not well-formed XML";
    if (e && e->message) {
      error += " (line " + std::to_string(e->line) + ": " + std::string(win::Trim(e->message)) + ")";
    }
    return false;
  }
  // The file needs no document type; refusing one keeps entity expansion out of the text reads.
  if (doc->intSubset || doc->extSubset) {
    error = "a document type declaration is not allowed";
    return false;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || std::string_view(Name(root)) != "connectionProfiles") {
    error = "the document element is not \"connectionProfiles\"";
    return false;
  }
  ForEachElement(Child(root, "resourceStrings"), "resourceString", [&](const xmlNode* n) {
    out.resourceStrings.push_back({Text(n, "id"), Content(Child(n, "i18n"))});
  });
  ForEachElement(Child(root, "bandwithClasses"), "bandwithClass",
                 [&](const xmlNode* n) { out.bandwithClasses.push_back({Text(n, "id")}); });
  ForEachElement(Child(root, "connectionTypes"), "connectionType", [&](const xmlNode* n) {
    TXMLConnectionTypeType t;
    t.id = Text(n, "id");
    t.iconId.Text = Attr(n, "iconId");
    t.smallIconId.Text = Attr(n, "smallIconId");
    t.rsCaption = Text(n, "rsCaption");
    t.rsInfo = Text(n, "rsInfo");
    t.MTU.Text = Attr(n, "MTU");
    t.TTL.Text = Attr(n, "TTL");
    t.bandwidthClass = Text(n, "bandwidthClass");
    t.RWinFactor = Text(n, "RWinFactor");
    const xmlNode* speeds = Child(n, "connectionSpeeds");
    if (speeds) t.connectionSpeeds.rsCueBanner = Text(speeds, "rsCueBanner");
    ForEachElement(speeds, "connectionSpeed", [&](const xmlNode* s) {
      TXMLConnectionSpeedType sp;
      sp.id = Text(s, "id");
      sp.iconId.Text = Attr(s, "iconId");
      sp.bandWidth = Text(s, "bandWidth");
      sp.bandwidthClass = Text(s, "bandwidthClass");
      sp.MTU.Text = Attr(s, "MTU");
      sp.RWinFactor = Text(s, "RWinFactor");
      sp.rsCaption = Text(s, "rsCaption");
      sp.rsInfo = Text(s, "rsInfo");
      t.connectionSpeeds.Items.push_back(std::move(sp));
    });
    out.connectionTypes.push_back(std::move(t));
  });
  return true;
}

bool LoadConnectionProfilesFile(const std::string& fileName, TXMLConnectionProfiles& out, std::string& error) {
  out = {};
  std::string bytes;
  const win::DWORD rc = Zvhelper::ReadWholeFile(fileName, kMaxConnectionProfilesFileSize, bytes);
  if (rc != win::ERROR_SUCCESS) {
    error = rc == win::ERROR_FILE_NOT_FOUND || rc == win::ERROR_PATH_NOT_FOUND ? fileName + " is missing"
            : rc == win::ERROR_BAD_FORMAT ? fileName + " is too large"
                                          : fileName + " could not be read (error " + std::to_string(rc) + ")";
    return false;
  }
  return GetConnectionProfiles(bytes, out, error);
}
