/*
 * Turns values and text from outside into strings for logs and errors. formatMessage fills a
 * format and joinOperands a plain list, both through FormatArg::plain, while %q goes on to quote.
 * quote and escapeControls both walk their input with decodeUtf8 and write escapes with appendHex;
 * where decoding fails they escape a single byte and try again at the next, so a broken sequence
 * does not swallow the valid text after it. A FormatArg only views its text, which must outlive
 * the call that uses it.
 */
#include "base/text_format.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace pantograph {

namespace {

// Without a precision, to_chars writes the shortest digits that read back as the same double,
// whatever the locale: 0.1 stays "0.1". "NaN" stands for a failed conversion only.
std::string plainDouble(double d) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::general);
  return ec == std::errc() ? std::string(buffer.data(), end) : std::string("NaN");
}

bool printable(char32_t c) {
  // Made once, at the first call, and kept for the life of the process, so the answer does not
  // depend on the locale the program runs in.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Without that locale no character beyond ASCII counts as printable, and quote escapes them all.
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswprint_l(static_cast<wint_t>(c), utf8) != 0;
}

// Writes exactly `digits` digits, highest first, and drops higher bits: 0x1B with two digits gives
// "1b".
void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

// `at` must lie inside the text. `out` is set only on success.
std::size_t decodeUtf8(std::string_view s, std::size_t at, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(at);
  // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four. A
  // continuation byte (10) cannot start a sequence and gives 0.
  std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > s.size()) return 0;
  if (length == 1) {
    out = b0;
    return 1;
  }
  // The mask keeps the first byte's payload, 0x1F for two bytes. For C3 A9 that is 3, and the loop
  // makes it (3 << 6) | 0x29 = 0xE9.
  char32_t c = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length, the least code point that needs so many bytes. C0 AF decodes to 0x2F, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return length;
}

std::string FormatArg::plain() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) return plainDouble(v);
        else return v ? "true" : "false";
      },
      value_);
}

// Empty for a number or a bool, as there is no stored text to view; formatMessage asks isText()
// first.
std::string_view FormatArg::text() const {
  if (auto* s = std::get_if<std::string_view>(&value_)) return *s;
  return {};
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t length = decodeUtf8(text, at, c);
    if (length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[at]), 2);
      ++at;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(c)) {
          out.append(text.substr(at, length));
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c <= 0xFFFF) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    at += length;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text, LineBreaks lineBreaks) {
  std::string out;
  std::size_t clean = 0;  // the start of the bytes not yet copied, which need no escape
  auto flush = [&](std::size_t end) {
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text.substr(clean, end - clean));
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++at;
      continue;
    }
    if (byte < 0x80) {
      // A kept line break is not copied here; it stays in the pending run and goes out with the
      // next flush.
      if (lineBreaks == LineBreaks::Keep && (byte == '\n' || byte == '\r')) {
        ++at;
        continue;
      }
      flush(at);
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += "\\x"; appendHex(out, byte, 2);
      }
      clean = ++at;
      continue;
    }
    char32_t c = 0;
    const std::size_t length = decodeUtf8(text, at, c);
    if (length != 0 && c > 0x9F) {
      at += length;
      continue;
    }
    flush(at);
    if (length == 0) {
      out += "\\x";
      appendHex(out, byte, 2);
      clean = ++at;
    } else {
      out += "\\u";
      appendHex(out, c, 4);
      clean = at += length;
    }
  }
  // Every escape moves `clean` past at least one byte, so 0 means that nothing was escaped and
  // `out` is still empty.
  if (clean == 0) return std::string(text);
  flush(text.size());
  return out;
}

std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // With the arguments used up the message ends here, and the rest of the format is not copied.
    if (next == args.end()) break;
    const FormatArg& arg = *next++;
    switch (verb) {
      // The string from plain() lives until the statement ends, so the view is valid while quote
      // reads it. The number 5 comes out as "5" in quotes.
      case 'q': out += quote(arg.isText() ? arg.text() : std::string_view(arg.plain())); break;
      default: out += arg.plain(); break;
    }
  }
  return out;
}

std::string durationText(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  // Only whole seconds are shortened: 30000 gives "30s", 1500 gives "1500ms" and 0 gives "0s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string joinOperands(std::initializer_list<FormatArg> operands) {
  std::string out;
  bool first = true;
  for (const FormatArg& operand : operands) {
    if (!first) out += ' ';
    first = false;
    out += operand.plain();
  }
  return out;
}

}  // namespace pantograph
