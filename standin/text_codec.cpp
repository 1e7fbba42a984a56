/*
 * Converts text byte by byte between its plain form and the escaped forms of URLs and HTML. Both
 * URL encoders write escapes through appendEscape, and parseFields splits the raw text before it
 * hands the pieces to urlDecode. Malformed input is no error here: what cannot be decoded is
 * copied as it stands.
 */
#include "standin/text_codec.hpp"

#include "base/json_text.hpp"

namespace standin {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char hexChars[] = "0123456789ABCDEF";

// The high four bits come first: byte 0x2F gives "%2F".
void appendEscape(std::string& out, unsigned char byte) {
  out += '%';
  out += hexChars[byte >> 4];
  out += hexChars[byte & 0x0F];
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

}  // namespace

std::string urlDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so a "%" or "%4" at the end is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int high = hexDigit(text[i + 1]);
      int low = hexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plusIsBlank && c == '+') ? ' ' : c;
  }
  return out;
}

std::string urlEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that bytes from 0x80 up stay positive; appendEscape shifts them to index
  // hexChars.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

std::string urlSanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // "%" is not in the set, so "a%20b c" becomes "a%20b%20c" and is not escaped twice.
    bool unsafe = c <= 0x20 || c >= 0x7F;
    switch (c) {
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}': unsafe = true; break;
      default: break;
    }
    if (unsafe) {
      appendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Fields parseFields(std::string_view text, bool plusIsBlank) {
  Fields fields;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    // Splitting comes before decoding, so an escaped "&" stays in its value: "a=1%262&b" gives a =
    // "1&2" and an empty b.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Skips the gaps that "a&&b" or a trailing "&" leaves.
    if (part.empty()) continue;
    // Only the first "=" separates: "a=b=c" is the key "a" with the value "b=c".
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(urlDecode(part, plusIsBlank), std::string{});
    } else {
      fields.emplace_back(urlDecode(part.substr(0, eq), plusIsBlank), urlDecode(part.substr(eq + 1), plusIsBlank));
    }
  }
  return fields;
}

std::optional<std::string> fieldValue(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string scriptString(std::string_view text) { return pantograph::scriptLiteral(text); }

}  // namespace standin
