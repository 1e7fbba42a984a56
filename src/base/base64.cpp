/*
 * Decodes in one pass: four characters fill a 24-bit group that yields three bytes, and the first
 * "=" leaves that loop for the padding checks. A short last group adds its bytes only after the
 * rest of the text has passed, and a failure returns just the offending position.
 */
#include "base/base64.hpp"

namespace pantograph {

Result<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](std::size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); };
  auto lineBreak = [](char c) { return c == '\r' || c == '\n'; };

  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum = 0;
  int held = 0;  // characters of the current quantum
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (lineBreak(c)) continue;
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return illegal(at);
    quantum = (quantum << 6) | static_cast<unsigned>(v);
    if (++held == 4) {
      out += static_cast<char>((quantum >> 16) & 0xFF);
      out += static_cast<char>((quantum >> 8) & 0xFF);
      out += static_cast<char>(quantum & 0xFF);
      quantum = 0;
      held = 0;
    }
  }
  // Reaching the end here means no "=" was met, so only whole groups, or none for empty text, are
  // accepted.
  if (at == text.size()) {
    // A final quantum cut short breaks where its missing characters should stand.
    if (held != 0) return illegal(text.size());
    return out;
  }

  // Padding: "==" after two characters, "=" after three; then only line breaks.
  if (held < 2) return illegal(at);
  int padding = 4 - held;
  for (; at < text.size() && padding > 0; ++at) {
    if (lineBreak(text[at])) continue;
    if (text[at] != '=') return illegal(at);
    --padding;
  }
  if (padding > 0) return illegal(text.size());
  for (; at < text.size(); ++at) {
    if (!lineBreak(text[at])) return illegal(at);
  }
  if (held == 2) {
    // Two characters carry 12 bits and the low 4 are dropped whatever they hold: "QQ==" and "QR=="
    // both give "A".
    out += static_cast<char>((quantum >> 4) & 0xFF);
  } else {
    // Three characters carry 18 bits: two bytes, with the low 2 bits dropped.
    out += static_cast<char>((quantum >> 10) & 0xFF);
    out += static_cast<char>((quantum >> 2) & 0xFF);
  }
  return out;
}

}  // namespace pantograph
