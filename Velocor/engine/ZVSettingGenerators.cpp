#include "Velocor/engine/ZVSettingGenerators.h"

#include <algorithm>
#include <cstdio>

#include "Platform/core/Strings.h"
#include "Velocor/engine/ZVTuningPossibility.h"

namespace {
constexpr const char* kLineBreak = "\r\n";

// Resource texts of the numeric list.
constexpr const char* rsCustom = "Custom:";

std::string ValueInWords(int value, std::uint8_t unit) {
  char buf[48];
  switch (unit) {
    case 0:
      if (value == 1) return "1 millisecond";
      std::snprintf(buf, sizeof buf, "%d milliseconds", value);
      return buf;
    case 1:
      if (value == 1) return "1 second";
      std::snprintf(buf, sizeof buf, "%d seconds", value);
      return buf;
    default: return std::to_string(value);
  }
}

const char* UnitWord(std::uint8_t unit) {
  switch (unit) {
    case 0: return "ms";
    case 1: return "seconds";
    default: return "";
  }
}

std::string Attr(const char* name, const std::string& value) { return std::string(" ") + name + "=\"" + HtmlEscape(value) + "\""; }

// The one-row table of a radio button or a check box.
std::string InputTable(const std::string& tableClass, const std::string& id, const std::string& name,
                       const std::string& value, const char* type, bool checked, const std::string& label) {
  std::string html = "<table class=\"" + tableClass + "\">" + kLineBreak + "<tr><th><input" + Attr("id", id) +
                     Attr("name", name) + Attr("value", value) + " type=\"" + type + "\"" +
                     (checked ? " checked" : "") + "></th><td><label" + Attr("for", id) + ">" + HtmlEscape(label) +
                     "</label></td></tr></table>" + kLineBreak;
  return html;
}
}  // namespace

std::optional<TZVPageMessage> ParsePageMessage(const std::string& Msg) {
  if (!win::IsValidUtf8(Msg)) return std::nullopt;
  for (unsigned char c : Msg)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  // A missing field is empty; the Event is the page's business and is not checked here.
  auto fields = win::SplitString(Msg, ':');
  fields.resize(std::max<std::size_t>(fields.size(), 3));
  return TZVPageMessage{fields[0], fields[1], fields[2]};
}

// ---- base ------------------------------------------------------------------------------------

void TZVSettingGenerator::OpenBlocks(std::string& Html, const char* innerClass) const {
  Html += std::string("<div class=\"setting\">") + kLineBreak;
  Html += "<h3>" + HtmlEscape(Caption) + "</h3>" + kLineBreak;
  Html += std::string("<div class=\"") + innerClass + "\">" + kLineBreak;
}

void TZVSettingGenerator::CloseBlocks(std::string& Html) { Html += std::string("</div>") + kLineBreak + "</div>" + kLineBreak; }

std::string TZVSettingGenerator::ElementId(int number) const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%2d", number);
  return Name + buf;
}

std::string TZVSettingGenerator::ClassExtension(bool recommended, bool isDefault) {
  return recommended ? " recommended" : (isDefault ? " default" : "");
}

// ---- radio list ------------------------------------------------------------------------------

void TZVSettingGeneratorChooseOne::AddOption(const std::string& Caption_, const std::string& Value, bool Checked,
                                             bool Recommended, bool Default, const std::string& Explanation) {
  options_.push_back(TZVOptionType{Caption_, Value, Checked, Recommended, Default, Explanation});
}

void TZVSettingGeneratorChooseOne::GetHTML(std::string& Html) {
  Html.clear();
  OpenBlocks(Html, "input choose-one");
  int n = 0;
  for (const auto& o : options_) {
    Html += InputTable("radio" + ClassExtension(o.Recommended, o.Default), ElementId(++n), Name, o.Value, "radio",
                       o.Checked, o.Caption);
    if (!o.Explanation.empty()) Html += "<div class=\"explanation\">" + o.Explanation + "</div>" + kLineBreak;
  }
  CloseBlocks(Html);
}

bool TZVSettingGeneratorChooseOne::HandleMessage(const std::string& Msg) {
  auto m = ParsePageMessage(Msg);
  if (!m || m->Name != Name) return false;
  for (auto& o : options_) o.Checked = o.Value == m->Value;
  if (OnChange) OnChange(Name, m->Value);
  return true;
}

// ---- single check box ------------------------------------------------------------------------

void TZVSettingGeneratorCheckBox::GetHTML(std::string& Html) {
  Html.clear();
  OpenBlocks(Html, "input checkbox");
  Html += InputTable("checkbox" + ClassExtension(Recommended, Default), Name + "01", Name, "1", "checkbox", Checked,
                     LabelText);
  CloseBlocks(Html);
}

bool TZVSettingGeneratorCheckBox::HandleMessage(const std::string& Msg) {
  auto m = ParsePageMessage(Msg);
  if (!m || m->Name != Name) return false;
  Checked = m->Value == "1";
  if (OnChange) OnChange(Name, Checked ? "1" : "0");
  return true;
}

// ---- check-box list --------------------------------------------------------------------------

void TZVSettingGeneratorCheckBoxNew::AddOption(const std::string& Caption_, bool Checked, const std::string& Value,
                                               bool Recommended, bool Default) {
  options_.push_back(TOption{Caption_, Value, Checked, Recommended, Default});
}

void TZVSettingGeneratorCheckBoxNew::GetHTML(std::string& Html) {
  Html.clear();
  OpenBlocks(Html, "input checkbox");
  for (const auto& o : options_)
    Html += InputTable("checkbox" + ClassExtension(o.Recommended, o.Default), Name + "01", Name + "_" + o.Value, "1",
                       "checkbox", o.Checked, o.Caption);
  CloseBlocks(Html);
}

bool TZVSettingGeneratorCheckBoxNew::HandleMessage(const std::string& Msg) {
  auto m = ParsePageMessage(Msg);
  // The input's name is Name + "_" + option value; the option is what follows the first "_" after
  // Name, so an option value may hold "_" itself. Whether the option exists is the area's call.
  if (!m) return false;
  std::string option;
  if (m->Name != Name) {
    const std::string prefix = Name + "_";
    if (m->Name.compare(0, prefix.size(), prefix) != 0) return false;
    option = m->Name.substr(prefix.size());
  }
  if (OnChange) OnChange(m->Name, option, m->Value == "1");
  return true;
}

// ---- links -----------------------------------------------------------------------------------

void TZVSettingGeneratorLink::AddOption(const std::string& Caption_, const std::string& Title,
                                        const std::string& PreHTML, const std::string& Explanation,
                                        const std::string& Value) {
  links_.push_back(TLink{Caption_, Title, Value, Explanation, PreHTML});
}

void TZVSettingGeneratorLink::GetHTML(std::string& Html) {
  Html.clear();
  OpenBlocks(Html, "input choose-one");
  for (const auto& l : links_) {
    Html += "<div" + Attr("id", Name) + ">" + l.PreHTML;
    Html += std::string("<table class=\"link\"><tr><th><a class=\"action\" href=\"javascript:void()\"") +
            Attr("name", Name + ":" + l.Value) + Attr("title", l.Title) + ">" + HtmlEscape(l.Caption) +
            "</a></th></tr></table>";
    if (!l.Explanation.empty()) Html += "<div class=\"explanation\">" + l.Explanation + "</div>";
    Html += std::string("</div>") + kLineBreak;
  }
  CloseBlocks(Html);
}

bool TZVSettingGeneratorLink::HandleMessage(const std::string& Msg) {
  auto m = ParsePageMessage(Msg);
  if (!m || m->Name != Name) return false;
  if (OnChange) OnChange(Name, m->Value);
  return true;
}

// ---- numeric radio list ----------------------------------------------------------------------

TZVSettingGeneratorChooseOneNumeric::TZVSettingGeneratorChooseOneNumeric(std::string Caption_, std::string Name_,
                                                                         int Value, std::uint8_t Unit_)
    : TZVSettingGenerator(std::move(Caption_), std::move(Name_)), Unit(Unit_), Current(Value), Initial(Value) {}

void TZVSettingGeneratorChooseOneNumeric::AddOption(int Value, bool Recommended, bool Default) {
  options_.push_back(TOption{Value, Recommended, Default});
}

void TZVSettingGeneratorChooseOneNumeric::GetHTML(std::string& Html) {
  Html.clear();
  OpenBlocks(Html, "input choose-one numeric");
  int n = 0;
  bool matched = false;
  for (const auto& o : options_) {
    matched = matched || o.Value == Current;
    Html += InputTable("radio" + ClassExtension(o.Recommended, o.Default), ElementId(++n), Name,
                       std::to_string(o.Value), "radio", o.Value == Current, ValueInWords(o.Value, Unit));
  }
  const std::string customId = ElementId(n + 1);
  const std::string entryId = ElementId(n + 2);
  Html += std::string("<table class=\"radio custom\">") + kLineBreak;
  Html += "<tr><th><input" + Attr("id", customId) + Attr("name", Name) + " value=\"Custom\" type=\"radio\"" +
          (matched ? "" : " checked") + "></th><td><label" + Attr("for", customId) + ">" + rsCustom +
          "</label></td></tr>" + kLineBreak;
  Html += "<tr class=\"subline\"><th></th><td><input" + Attr("id", entryId) + Attr("name", Name + "_") +
          Attr("value", std::to_string(Current)) + " class=\"numeric\"" + Attr("associatedTo", customId) +
          Attr("maxlength", std::to_string(MaxLength)) + "><label" + Attr("for", entryId) + ">" + UnitWord(Unit) +
          "</label></td></tr></table>" + kLineBreak;
  CloseBlocks(Html);
}

bool TZVSettingGeneratorChooseOneNumeric::HandleMessage(const std::string& Msg) {
  auto m = ParsePageMessage(Msg);
  if (!m || (m->Name != Name && m->Name != Name + "_")) return false;
  const std::string& v = m->Value;
  const bool negative = !v.empty() && v[0] == '-';
  const std::string digits = negative ? v.substr(1) : v;
  const bool isNumber = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  if (isNumber) {
    // A value the entry field cannot hold is refused rather than written to a setting.
    if (negative || static_cast<int>(digits.size()) > MaxLength || digits.size() > 9) return false;
    Current = std::stoi(digits);
  } else {
    Current = Initial;
  }
  if (OnChange) OnChange(m->Name, Current);
  return true;
}
