#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pantograph::testing {

// A password that every encoding changes: quote, backslash, ampersand, plus, blank, slash
// and a non-ASCII letter.
inline const std::string trickyPassword = "pa\"ss\\ &+ w/\xC3\xB6rd";

// As a browser encodes a submitted form: letters, digits and "*-._" kept, a blank as "+".
inline std::string formEncoded(std::string_view text, bool lowerHex = false, bool blankAsPlus = true) {
  const char* hex = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

inline std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
  }
  if (i < bytes.size()) {
    unsigned v = byte(i) << 16;
    if (i + 1 < bytes.size()) v |= byte(i + 1) << 8;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// The login form's body as the browser sends it.
inline std::string loginBody(std::string_view password) {
  return "username=u&password=" + formEncoded(password) + "&btn_submit=Login";
}

// JSON string contents, without the quotes.
inline std::string jsonInner(const std::string& text, bool ensureAscii = false) {
  std::string quoted = nlohmann::json(text).dump(-1, ' ', ensureAscii);
  return quoted.substr(1, quoted.size() - 2);
}

// Every form in which the password could leak into a line: as it is, JSON-escaped (once,
// twice, with \u escapes), URL-encoded, and base64 of it and of a form body holding it.
inline std::vector<std::string> secretForms(const std::string& password) {
  return {
      password,
      jsonInner(password),
      jsonInner(password, true),
      jsonInner(nlohmann::json(password).dump()),
      formEncoded(password),
      formEncoded(password, true),
      formEncoded(password, false, false),
      base64(password),
      base64(loginBody(password)),
      base64("x" + loginBody(password)),
      base64("xy" + loginBody(password)),
  };
}

}  // namespace pantograph::testing
