#include "png_check.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace pantograph::testing_support {

namespace {

std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t bigEndian(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::optional<PngSize> checkPng(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || !std::equal(std::begin(signature), std::end(signature), bytes.begin())) return std::nullopt;
  std::optional<PngSize> size;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    std::uint32_t length = bigEndian(&bytes[at]);
    if (at + 12 + length > bytes.size()) return std::nullopt;
    const unsigned char* type = &bytes[at + 4];
    if (crc32(type, 4 + length) != bigEndian(type + 4 + length)) return std::nullopt;
    std::string name(type, type + 4);
    if (name == "IHDR" && length >= 8) size = PngSize{bigEndian(type + 4), bigEndian(type + 8)};
    at += 12 + length;
    if (name == "IEND") return at == bytes.size() ? size : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace pantograph::testing_support
