#pragma once
// XSLT 1.0 transforms of the optimizer's generated pages, by libxslt with the EXSLT functions
// (exsl:node-set and the rest).
//
// Contract: the style sheet, everything it includes or imports and every document() it reads
// come only through the caller's loader, asked with the absolute URL (relative references are
// resolved against the style sheet's own URL, so a sheet loaded as "zelvo://res/Overview.xslt"
// includes "Components.xslt" as "zelvo://res/Components.xslt"). Nothing is read from files or
// the network otherwise, no entity is expanded, and a transform writes no file. A style sheet
// that does not parse raises EXslTransformError with "<reason> on line <n> <source line>", the
// line rebuilt from the bytes the loader gave; any other failure raises it with libxslt's words.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct _xmlDoc;
struct _xsltStylesheet;

// Fills Bytes with the content at Url; false when there is none.
using TXslLoader = std::function<bool(const std::string& Url, std::string& Bytes)>;

class EXslTransformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TZVXslStyleSheet {
 public:
  // Loads, parses and compiles the style sheet at Url. The loader is kept for document().
  TZVXslStyleSheet(const std::string& Url, TXslLoader Loader);
  ~TZVXslStyleSheet();
  TZVXslStyleSheet(const TZVXslStyleSheet&) = delete;
  TZVXslStyleSheet& operator=(const TZVXslStyleSheet&) = delete;

  // Applies the sheet to a document given as XML text (encoding from the content); the result is
  // the bytes the sheet's output settings ask for.
  std::string Transform(const std::string& XmlText) const;
  // The same on a parsed document, which is left as it was.
  std::string Transform(_xmlDoc* Doc) const;

 private:
  _xsltStylesheet* sheet_ = nullptr;
  TXslLoader loader_;
};

// One transform: parse the XML text, load and compile the style sheet at StyleSheetUrl, apply.
std::string TransformXml(const std::string& XmlText, const std::string& StyleSheetUrl, const TXslLoader& Loader);
