#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The text conversions the stand-in front end needs between URLs, form bodies, HTML and
// page scripts. All work on bytes; UTF-8 passes through unchanged.
namespace standin {

// Fields of a query string or a form body, in the order they came. A bare key ("noBorder")
// has an empty value.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (either case). A "%" not followed by two hex digits stays as it is.
// With `plusIsBlank` a "+" becomes a blank, as in form bodies; in a query it stays a "+".
std::string urlDecode(std::string_view text, bool plusIsBlank);

// Percent-encodes every byte except A-Z a-z 0-9 "-" "_" "." "~", so the result can stand
// as one query value (the way the login redirect carries its target).
std::string urlEncode(std::string_view text);

// Percent-encodes only the bytes that may not stand in a URL as sent in a header
// (controls, blank, non-ASCII, quotes, angle brackets, ...). Existing escapes stay.
std::string urlSanitize(std::string_view text);

// Splits "a=1&b&c=x%20y" into fields, decoding keys and values with urlDecode.
Fields parseFields(std::string_view text, bool plusIsBlank);

// The value of the first field named `key`.
std::optional<std::string> fieldValue(const Fields& fields, std::string_view key);

// Escapes & < > " ' for text and attribute values in HTML.
std::string htmlEscape(std::string_view text);

// A JavaScript string literal (JSON rules, with < > & and the line separators U+2028 and
// U+2029 also escaped) holding `text`, safe to put into an inline script: no value can end
// the literal or the script element. Bytes that are not valid UTF-8 become U+FFFD, as the
// browser would show them. The tool writes its own scripts with the same function.
std::string scriptString(std::string_view text);

}  // namespace standin
