#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON text that may stand inside a script element of a page. Header-only, so that the
// stand-in front end can use it without linking the tool's libraries.
namespace pantograph {

// Writes "<", ">" and "&" of a JSON text as \u003c, \u003e and \u0026. Outside its strings
// a JSON text holds none of these bytes, so every one of them can be replaced; no value can
// then end a script element ("</script>") or open a comment ("<!--") in a page.
inline std::string escapeMarkup(std::string_view jsonText) {
  std::string out;
  out.reserve(jsonText.size());
  for (char c : jsonText) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON string literal holding `text` that is also a JavaScript string literal safe inside a
// script element: quotation mark, reverse solidus and control characters escaped by JSON's
// rules, markup escaped as above, and the line separators U+2028 and U+2029, at which older
// script engines end a literal, as \u2028 and \u2029. Bytes that are not UTF-8 become
// U+FFFD: a script is UTF-8 text.
inline std::string scriptLiteral(std::string_view text) {
  std::string literal =
      escapeMarkup(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string out;
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += literal[i];
    }
  }
  return out;
}

}  // namespace pantograph
