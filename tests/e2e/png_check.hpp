#pragma once

#include <optional>
#include <string>

namespace pantograph::testing_support {

struct PngSize {
  unsigned width = 0;
  unsigned height = 0;
};

// Walks the PNG's chunks and checks signature, CRCs and the closing IEND chunk; returns the
// image size from its header, or nothing when the file is not a whole PNG.
std::optional<PngSize> checkPng(const std::string& file);

}  // namespace pantograph::testing_support
