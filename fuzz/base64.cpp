// The strict base64 decoder that reads the browser's screenshot data.
// Checks: a failure names a byte within the input; a success decodes to bytes that encode
// back to the input's characters (line breaks aside); and any bytes, encoded, decode back to
// exactly those bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "check.hpp"

namespace {

using fuzz::check;

std::string encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    unsigned v = static_cast<unsigned char>(bytes[at]) << 16 | static_cast<unsigned char>(bytes[at + 1]) << 8 |
                 static_cast<unsigned char>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (std::size_t rest = bytes.size() - at; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[at]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = pantograph::decodeBase64(input);
  if (decoded) {
    std::string characters;
    for (char c : input) {
      if (c != '\r' && c != '\n') characters += c;
    }
    // Encoded again, the bytes give the same characters, save the unused low bits of the
    // character before the padding.
    std::string again = encode(*decoded);
    check(again.size() == characters.size());
    const std::size_t padding = characters.find('=');
    for (std::size_t i = 0; i < again.size(); ++i) {
      check(again[i] == characters[i] || (padding != std::string::npos && i + 1 == padding));
    }
    auto redecoded = pantograph::decodeBase64(again);
    check(redecoded && *redecoded == *decoded);
  } else {
    const std::string prefix = "illegal base64 data at input byte ";
    const std::string& text = decoded.error().text();
    check(text.starts_with(prefix));
    check(std::stoull(text.substr(prefix.size())) <= size);
  }

  auto roundTrip = pantograph::decodeBase64(encode(input));
  check(roundTrip && *roundTrip == input);
  return 0;
}
