// Quoting, formatting and escaping of log operands, which carry console text and option values.
// Checks: a quoted text is valid UTF-8 holding only printable characters, starts and ends with
// a double quote, and reads back (by the escape rules) as the original bytes; formats and
// operand lists keep every byte of a text operand; a text escaped for a line is valid UTF-8
// without a control character (but CR and LF where they are kept), escaping it again changes
// nothing, and a text that needed no escape comes out as it was.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text_format.hpp"
#include "check.hpp"

namespace {

using fuzz::check;

unsigned hexDigits(std::string_view text, std::size_t at, std::size_t count) {
  check(at + count <= text.size());
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads a quoted text back to its bytes.
std::string unquote(std::string_view quoted) {
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    char32_t c = 0;
    std::size_t length = pantograph::decodeUtf8(body, at, c);
    check(length > 0);
    if (c != '\\') {
      check(c != '"' && c >= 0x20 && c != 0x7F);
      out.append(body.substr(at, length));
      at += length;
      continue;
    }
    check(at + 1 < body.size());
    char escape = body[at + 1];
    at += 2;
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
        out += static_cast<char>(hexDigits(body, at, 2));
        at += 2;
        break;
      case 'u':
        appendUtf8(out, hexDigits(body, at, 4));
        at += 4;
        break;
      case 'U':
        appendUtf8(out, hexDigits(body, at, 8));
        at += 8;
        break;
      default: check(false);
    }
  }
  return out;
}

// Valid UTF-8 without C0 controls, DEL or C1 controls, except CR and LF when `lineBreaks`.
bool lineSafe(std::string_view text, bool lineBreaks) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t length = pantograph::decodeUtf8(text, at, c);
    if (length == 0) return false;
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control && !(lineBreaks && (c == '\n' || c == '\r'))) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check(unquote(pantograph::quote(text)) == text);

  check(pantograph::formatMessage("%s", {text}) == text);
  check(pantograph::formatMessage("[%v] %q", {text, text}) == "[" + std::string(text) + "] " + pantograph::quote(text));
  check(pantograph::joinOperands({"[ERROR] ", text}) == "[ERROR]  " + std::string(text));

  const std::string escaped = pantograph::escapeControls(text);
  check(lineSafe(escaped, false));
  check(pantograph::escapeControls(escaped) == escaped);
  if (lineSafe(text, false)) check(escaped == text);
  const std::string kept = pantograph::escapeControls(text, pantograph::LineBreaks::Keep);
  check(lineSafe(kept, true));
  check(pantograph::escapeControls(kept) == escaped);

  // The plain form of a number made of the first bytes: never empty, never throws.
  double number = 0;
  std::memcpy(&number, data, size < sizeof number ? size : sizeof number);
  check(!pantograph::FormatArg(number).plain().empty());
  std::int64_t integer = 0;
  std::memcpy(&integer, data, size < sizeof integer ? size : sizeof integer);
  check(pantograph::formatMessage("%d", {integer}) == std::to_string(integer));
  return 0;
}
