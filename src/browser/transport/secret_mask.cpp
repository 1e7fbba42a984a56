#include "browser/transport/secret_mask.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/text_format.hpp"

namespace pantograph {

namespace {

constexpr char hexUpper[] = "0123456789ABCDEF";
constexpr char hexLower[] = "0123456789abcdef";

// Splits text into characters: whole UTF-8 sequences, or single bytes where the text is not
// valid UTF-8. Each comes with its code point (the byte itself for an invalid byte).
struct Character {
  std::string bytes;
  char32_t codePoint;
  bool valid;
};

std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t length = decodeUtf8(text, at, c);
    if (length == 0) {
      out.push_back({std::string(1, text[at]), static_cast<unsigned char>(text[at]), false});
      ++at;
      continue;
    }
    out.push_back({std::string(text.substr(at, length)), c, true});
    at += length;
  }
  return out;
}

std::string percentEncoded(std::string_view bytes, const char* hex) {
  std::string out;
  for (unsigned char b : bytes) {
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::string unicodeEscape(char32_t c, const char* hex) {
  auto one = [&](unsigned unit) {
    std::string s = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) s += hex[(unit >> shift) & 0xF];
    return s;
  };
  if (c < 0x10000) return one(static_cast<unsigned>(c));
  char32_t v = c - 0x10000;
  return one(0xD800 + static_cast<unsigned>(v >> 10)) + one(0xDC00 + static_cast<unsigned>(v & 0x3FF));
}

std::string shortEscape(char32_t c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '/': return "\\/";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return "";
  }
}

// A text as it reads inside a JSON string: quote and backslash escaped, control bytes too.
std::string jsonEscaped(std::string_view text) {
  std::string out;
  for (unsigned char b : text) {
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x20) {
      std::string s = shortEscape(b);
      out += s.empty() ? unicodeEscape(b, hexLower) : s;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::vector<std::string> spellings(const Character& ch) {
  std::vector<std::string> out{ch.bytes, percentEncoded(ch.bytes, hexUpper), percentEncoded(ch.bytes, hexLower)};
  if (ch.codePoint == ' ' && ch.valid) out.push_back("+");
  if (ch.valid) {
    std::vector<std::string> json{ch.bytes, unicodeEscape(ch.codePoint, hexLower), unicodeEscape(ch.codePoint, hexUpper)};
    if (std::string s = shortEscape(ch.codePoint); !s.empty()) json.push_back(s);
    for (const std::string& once : json) {
      out.push_back(once);
      out.push_back(jsonEscaped(once));  // JSON text carried inside a JSON string
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string base64(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

// The secret as URL encoders write it: a form submission keeps letters, digits and "*-._",
// script code (encodeURIComponent) also "!~'()"; a blank becomes "+" or %20.
std::vector<std::string> urlEncodings(std::string_view secret) {
  std::vector<std::string> out;
  for (std::string_view kept : {std::string_view("*-._"), std::string_view("-_.!~*'()")}) {
    for (bool blankAsPlus : {true, false}) {
      std::string encoded;
      for (unsigned char c : secret) {
        if (std::isalnum(c) != 0 || kept.find(static_cast<char>(c)) != std::string_view::npos) {
          encoded += static_cast<char>(c);
        } else if (c == ' ' && blankAsPlus) {
          encoded += '+';
        } else {
          encoded += percentEncoded(std::string_view(reinterpret_cast<const char*>(&c), 1), hexUpper);
        }
      }
      out.push_back(std::move(encoded));
    }
  }
  return out;
}

// The base64 characters that the secret alone fixes, for each of the three alignments it
// can have inside a longer encoded text (such as a form body, raw or URL-encoded). Short
// cores would hide unrelated text too often, so only cores of four characters or more count.
std::vector<std::string> base64Cores(std::string_view secret) {
  static constexpr std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view urlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::string> sources = urlEncodings(secret);
  sources.emplace_back(secret);
  std::vector<std::string> cores;
  for (const std::string& source : sources) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      std::string bytes(offset, '\0');
      bytes += source;
      std::size_t first = (offset * 8 + 5) / 6;
      std::size_t end = (bytes.size() * 8) / 6;
      if (end < first + 4) continue;
      for (std::string_view alphabet : {standard, urlSafe}) {
        std::string core = base64(bytes, alphabet).substr(first, end - first);
        if (std::find(cores.begin(), cores.end(), core) == cores.end()) cores.push_back(core);
      }
    }
  }
  return cores;
}

}  // namespace

SecretMask::SecretMask(std::string_view secret) {
  if (secret.empty()) return;
  for (const Character& ch : characters(secret)) units_.push_back(spellings(ch));
  for (const std::string& s : units_.front()) firstByte_[static_cast<unsigned char>(s.front())] = true;
  base64Cores_ = base64Cores(secret);
}

std::string SecretMask::apply(std::string text) const {
  if (units_.empty()) return text;
  std::string out;
  std::size_t copied = 0;
  std::vector<std::size_t> reached, next;
  for (std::size_t at = 0; at < text.size();) {
    if (!firstByte_[static_cast<unsigned char>(text[at])]) {
      ++at;
      continue;
    }
    // Every end position that some mix of spellings reaches, unit by unit.
    reached.assign(1, at);
    for (const auto& unit : units_) {
      next.clear();
      for (std::size_t from : reached) {
        for (const std::string& s : unit) {
          if (text.compare(from, s.size(), s) == 0 && std::find(next.begin(), next.end(), from + s.size()) == next.end()) {
            next.push_back(from + s.size());
          }
        }
      }
      reached.swap(next);
      if (reached.empty()) break;
    }
    if (reached.empty()) {
      ++at;
      continue;
    }
    std::size_t end = *std::max_element(reached.begin(), reached.end());
    out.append(text, copied, at - copied);
    out += placeholder;
    copied = at = end;
  }
  if (copied > 0) {
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  for (const std::string& core : base64Cores_) {
    for (std::size_t at = text.find(core); at != std::string::npos; at = text.find(core, at + placeholder.size())) {
      text.replace(at, core.size(), placeholder);
    }
  }
  return text;
}

}  // namespace pantograph
