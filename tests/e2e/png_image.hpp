#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

namespace pantograph::testing_support {

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
};
std::ostream& operator<<(std::ostream& out, const Rgba& pixel);

// A decoded picture, eight bits per channel, row after row from the top left.
struct PngImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;

  Rgba at(unsigned x, unsigned y) const;
};

// Decodes a whole PNG file with libpng: the signature, every chunk with its CRC, the pixel
// data and a closing IEND chunk with nothing after it. On failure, the reason.
std::expected<PngImage, std::string> readPng(const std::string& file);

}  // namespace pantograph::testing_support
