#pragma once
// The conditional-HTML parser: fills a page template's fields and keeps or drops its
// conditional parts, asking the caller for each field's value.
//
// Template syntax:
//   {{name}}                     the field's value, inserted as it is (it may hold markup)
//   <!--if name--> ... <!--endif-->
//   <!--if !name--> ... <!--else--> ... <!--endif-->
// A condition holds when the callback knows the field (returns true) and its value is neither
// empty nor "0"; "!" negates it. Conditions nest (up to 32 deep; deeper ones are kept as text).
// Names are what the template writes (letters, digits, '_', '-', '.'); the callback decides
// whether case matters. Text that is not this syntax (a lone "{{", an "<!--else-->" outside a
// condition, ordinary comments) passes through unchanged; a condition left open ends with the
// text. Field and condition names are looked up only in the parts that are kept.
#include <functional>
#include <string>

namespace Conditionalhtmlparser {

using TGetFieldValue = std::function<bool(const std::string& Name, std::string& Value)>;

std::string ParseConditionalHTML(const std::string& Html, const TGetFieldValue& GetFieldValue);

}  // namespace Conditionalhtmlparser
