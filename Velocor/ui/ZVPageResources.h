#pragma once
// The optimizer's page resources (documents, style sheets, scripts of its generated pages),
// compiled into the program through Qt's resource system from Velocor/ui/pages/. Each file is the
// resource whose name and type are its file name split at the last dot ("Overview.xslt" is
// OVERVIEW of type XSLT). Lookups ignore case, as resource lookups do; the content is kept byte for
// byte as written, a byte-order mark included.
#include <string>
#include <vector>

namespace ZVPageResources {

// The resource of that name and type (case ignored); false when there is none.
bool FindResource(const std::string& Name, const std::string& Type, std::string& Content);

// Splits a served name at its last dot: "x.JSON.js" is name "x.JSON", type "js". A name without a
// dot has an empty type.
void SplitResourceName(const std::string& FileName, std::string& Name, std::string& Type);

// The resource a served name stands for, less a leading UTF-8 byte-order mark; false when there
// is none.
bool LoadNamedResource(const std::string& FileName, std::string& Content);

// The file names of every resource as written, sorted.
std::vector<std::string> ResourceFileNames();

}  // namespace ZVPageResources
