#include "Velocor/engine/ZVWizardServices.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/Zvzip.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace {


std::string Normalized(const std::string& text) { return win::AsciiLower(win::Trim(text)); }

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string Text(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// The text of the first child element `name`; a missing element reads as empty.
std::string ChildText(const xmlNode* parent, const char* name) {
  for (const xmlNode* c = parent->children; c; c = c->next)
    if (Named(c, name)) return Text(c);
  return "";
}

const xmlNode* Child(const xmlNode* parent, const char* name) {
  for (const xmlNode* c = parent->children; c; c = c->next)
    if (Named(c, name)) return c;
  return nullptr;
}

std::optional<std::string> Attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

// Only element children count: the blanks and comments between them are not items.
bool IsMarkupOnly(const xmlNode* node) {
  if (node->type == XML_COMMENT_NODE) return true;
  if (node->type != XML_TEXT_NODE) return false;
  return win::Trim(Text(node)).empty();
}

}  // namespace

std::uint8_t WizardStartTypeCode(const std::string& text) {
  const std::string t = Normalized(text);
  if (t == "automatic") return 1;
  if (t == "automaticdelayed") return 2;
  if (t == "manual") return 3;
  if (t == "disabled") return 4;
  return 0;
}

std::uint8_t WizardConditionCode(const std::string& text) {
  static const char* const kConditions[] = {"corporate", "printers", "multipleusers", "webdav", "peninput",
                                            "limitedaccounts"};
  const std::string t = Normalized(text);
  for (std::uint8_t i = 0; i < 6; ++i)
    if (t == kConditions[i]) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

bool TZVWizardServices::LoadFromText(const std::string& xml, int currentOS, std::string& reason) {
  Clear();
  if (xml.size() > Zvzip::kMaxArchiveBytes || xml.size() > static_cast<std::size_t>(INT32_MAX)) {
    reason = "the document is too large";
    return false;
  }
  xmlInitParser();  // once per process; later calls return at once
  // No network, no external entities, no DTD loading: the document stands alone.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "ZVWizardServices.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) {
    reason = "it is not an XML document";
    return false;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !Named(root, "zelvo_tuningwizard_service")) {
    reason = "its document element is not zelvo_tuningwizard_service";
    return false;
  }
  const xmlNode* services = Child(root, "services");
  if (!services) {
    reason = "it has no services element";
    return false;
  }
  const char* wanted = currentOS == 6 ? "WinXP" : currentOS == 7 ? "WinVista" : nullptr;
  std::vector<TWhiteListEntry> entries;
  for (const xmlNode* os = services->children; os; os = os->next) {
    if (IsMarkupOnly(os)) continue;
    if (!Named(os, "operation_system")) {
      reason = "services holds something other than operation_system elements";
      return false;
    }
    const auto name = Attribute(os, "name");
    if (!wanted || !name || *name != wanted) continue;
    for (const xmlNode* item = os->children; item; item = item->next) {
      if (IsMarkupOnly(item)) continue;
      const auto service = Named(item, "item") ? Attribute(item, "name") : std::nullopt;
      if (!service) {
        reason = "operation_system " + *name + " holds something other than named item elements";
        return false;
      }
      TWhiteListEntry e;
      e.ServiceName = win::AsciiLower(*service);
      e.DefaultStartType = WizardStartTypeCode(ChildText(item, "default_starttype"));
      e.OptimizedStartType = WizardStartTypeCode(ChildText(item, "optimized_starttype"));
      e.Condition = WizardConditionCode(ChildText(item, "condition_type"));
      e.ConditionValue = Normalized(ChildText(item, "condition_value")) == "true";
      e.DisplayName = ChildText(item, "DisplayName");
      e.Description = ChildText(item, "Description");
      entries.push_back(std::move(e));
    }
  }
  entries_ = std::move(entries);
  return true;
}

void TZVWizardServices::Load() {
  Clear();
  const std::string file = win::WinPathFromHostPath(win::machine::DataFile(kFileName));
  auto fail = [&](const std::string& why) {
    Clear();
    Corekit::Log(std::string("recommended services list ") + kFileName + " " + why + ": no service is recommended");
  };
  const std::string password = Zvzip::DataArchivePassword();
  if (password.empty()) return fail("cannot be opened: the archive password setting is missing");
  std::string xml;
  const win::DWORD rc = Zvzip::ReadPasswordZipText(file, password, xml);
  if (rc == win::ERROR_FILE_NOT_FOUND || rc == win::ERROR_PATH_NOT_FOUND) return fail("is missing");
  if (rc == win::ERROR_INVALID_PASSWORD) return fail("does not open with the archive password");
  if (rc != win::ERROR_SUCCESS) return fail("is no readable archive (error " + std::to_string(rc) + ")");
  std::string reason;
  if (!LoadFromText(xml, Zvregistry::CurrentOS(), reason)) fail("is malformed: " + reason);
}

const TWhiteListEntry* TZVWizardServices::Find(const std::string& ServiceName) const {
  for (const auto& e : entries_)
    if (e.ServiceName == ServiceName) return &e;
  return nullptr;
}
