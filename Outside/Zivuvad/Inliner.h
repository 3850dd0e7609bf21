#pragma once
// The inliner: puts a page's external scripts and style sheets into the page itself, so a page
// loaded from a string needs no file beside it.
//
//   <script ... src="x.js" ...></script>        -> <script ...>contents of x.js</script>
//   <link ... rel="stylesheet" ... href="y.css"> -> <style>contents of y.css</style>
//
// The caller reads each reference (and decides which it may read: keep them inside the page's
// folder); a reference it cannot read leaves its element as it was. An inlined script's text
// never ends its element early ("</script" becomes "<\/script"), nor a style sheet's ("</style"
// becomes "<\/style"). Attribute values may be quoted with " or ' or not at all; tag and
// attribute names are matched without regard to case.
#include <functional>
#include <string>

namespace Inliner {

using TReadResource = std::function<bool(const std::string& Reference, std::string& Content)>;

std::string InlineExternalResources(const std::string& Html, const TReadResource& ReadResource);

}  // namespace Inliner
