#include "Velocor/ui/ZVXslTransform.h"

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "Velocor/ui/ZVXMLBinding.h"

namespace {

// What one call into libxslt loads through, and the first error it met. libxslt's loader and
// error hooks are process-wide; the scope of the call is the calling thread's.
struct TCallScope {
  const TXslLoader* loader;
  std::string firstError;
  TCallScope* outer;
};
thread_local TCallScope* tScope = nullptr;

class TScopeGuard {
 public:
  explicit TScopeGuard(const TXslLoader& loader) : scope_{&loader, {}, tScope} { tScope = &scope_; }
  ~TScopeGuard() { tScope = scope_.outer; }
  TCallScope& Scope() { return scope_; }

 private:
  TCallScope scope_;
};

void Note(const std::string& text) {
  if (tScope && tScope->firstError.empty()) tScope->firstError = text;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Line `line` (1-based) of the bytes, without its line break.
std::string SourceLine(const std::string& bytes, int line) {
  std::size_t start = 0;
  for (int i = 1; i < line; ++i) {
    const std::size_t nl = bytes.find('\n', start);
    if (nl == std::string::npos) return {};
    start = nl + 1;
  }
  std::size_t end = bytes.find('\n', start);
  if (end == std::string::npos) end = bytes.size();
  std::string text = bytes.substr(start, end - start);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Documents are the loader's bytes: no network, no DTD, no entity expansion.
int SafeOptions(int options) {
  return (options & ~(XML_PARSE_DTDLOAD | XML_PARSE_NOENT | XML_PARSE_DTDVALID | XML_PARSE_XINCLUDE)) |
         XML_PARSE_NONET | XML_PARSE_NOXINCNODE;
}

// Parses bytes for libxslt with its dictionary; null (and the error noted) when not well-formed.
xmlDocPtr ParseForXslt(const std::string& bytes, const std::string& url, xmlDictPtr dict, int options,
                       std::string& error) {
  if (bytes.size() > kMaxXMLDocumentSize) {
    error = url + " is larger than " + std::to_string(kMaxXMLDocumentSize) + " bytes";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    error = "out of memory";
    return nullptr;
  }
  // Style sheets compare names by their dictionary entries: one dictionary for all their parts.
  if (dict) {
    xmlDictFree(ctxt->dict);
    ctxt->dict = dict;
    xmlDictReference(dict);
  }
  ctxt->sax->error = nullptr;
  ctxt->sax->warning = nullptr;
  ctxt->vctxt.error = nullptr;
  ctxt->vctxt.warning = nullptr;
  ctxt->sax->serror = [](void*, xmlErrorPtr) {};
  xmlDocPtr doc =
      xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), url.c_str(), nullptr, SafeOptions(options));
  if (!doc || !ctxt->wellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    const int line = e ? e->line : 0;
    error = Trimmed(e && e->message ? e->message : "not well-formed") + " on line " + std::to_string(line) + " " +
            SourceLine(bytes, line);
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  return doc;
}

xmlDocPtr LoadThroughScope(const xmlChar* uri, xmlDictPtr dict, int options, void*, xsltLoadType) {
  TCallScope* scope = tScope;
  if (!scope || !uri) return nullptr;
  const std::string url = reinterpret_cast<const char*>(uri);
  std::string bytes;
  if (!(*scope->loader)(url, bytes)) {
    Note("cannot load " + url);
    return nullptr;
  }
  std::string error;
  xmlDocPtr doc = ParseForXslt(bytes, url, dict, options, error);
  if (!doc) Note(error);
  return doc;
}

void CollectError(void*, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (tScope) Note(Trimmed(buffer));
  else std::fputs(buffer, stderr);
}

xsltSecurityPrefsPtr WritesForbidden() {
  static xsltSecurityPrefsPtr prefs = [] {
    xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    return p;
  }();
  return prefs;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    exsltRegisterAll();
    xsltSetLoaderFunc(LoadThroughScope);
    xsltSetGenericErrorFunc(nullptr, CollectError);
    xsltSetDefaultSecurityPrefs(WritesForbidden());
  });
}

[[noreturn]] void Fail(TCallScope& scope, const char* fallback) {
  throw EXslTransformError(scope.firstError.empty() ? std::string(fallback) : scope.firstError);
}

}  // namespace

TZVXslStyleSheet::TZVXslStyleSheet(const std::string& Url, TXslLoader Loader) : loader_(std::move(Loader)) {
  InitOnce();
  TScopeGuard guard(loader_);
  std::string bytes;
  if (!loader_(Url, bytes)) throw EXslTransformError("the style sheet " + Url + " does not exist");
  std::string error;
  xmlDocPtr doc = ParseForXslt(bytes, Url, nullptr, XSLT_PARSE_OPTIONS, error);
  if (!doc) throw EXslTransformError(error);
  sheet_ = xsltParseStylesheetDoc(doc);
  if (!sheet_ || sheet_->errors > 0) {
    if (sheet_) xsltFreeStylesheet(sheet_);  // frees the document with it
    else xmlFreeDoc(doc);
    sheet_ = nullptr;
    Fail(guard.Scope(), "the style sheet does not compile");
  }
}

TZVXslStyleSheet::~TZVXslStyleSheet() {
  if (sheet_) xsltFreeStylesheet(sheet_);
}

std::string TZVXslStyleSheet::Transform(const std::string& XmlText) const {
  std::string error;
  auto doc = TXMLDocument::LoadFromBytes(XmlText, error);
  if (!doc) throw EXslTransformError(error);
  return Transform(doc->Doc());
}

std::string TZVXslStyleSheet::Transform(_xmlDoc* Doc) const {
  TScopeGuard guard(loader_);
  xsltTransformContextPtr ctxt = xsltNewTransformContext(sheet_, Doc);
  if (!ctxt) throw EXslTransformError("out of memory");
  xsltSetCtxtSecurityPrefs(WritesForbidden(), ctxt);
  xsltSetTransformErrorFunc(ctxt, nullptr, CollectError);
  xmlDocPtr result = xsltApplyStylesheetUser(sheet_, Doc, nullptr, nullptr, nullptr, ctxt);
  const bool ok = result && ctxt->state == XSLT_STATE_OK;
  xsltFreeTransformContext(ctxt);
  if (!ok) {
    xmlFreeDoc(result);
    Fail(guard.Scope(), "the transform failed");
  }
  xmlChar* out = nullptr;
  int length = 0;
  const int saved = xsltSaveResultToString(&out, &length, result, sheet_);
  xmlFreeDoc(result);
  std::string html = out ? std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length)) : "";
  xmlFree(out);
  if (saved < 0) throw EXslTransformError("the transform's result could not be written");
  return html;
}

std::string TransformXml(const std::string& XmlText, const std::string& StyleSheetUrl, const TXslLoader& Loader) {
  return TZVXslStyleSheet(StyleSheetUrl, Loader).Transform(XmlText);
}
