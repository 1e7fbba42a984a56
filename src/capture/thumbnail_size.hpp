#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "capture/size_request.hpp"
#include "capture/diagram_page.hpp"

namespace pantograph {

// The largest thumbnail drawn at a scale. Past about 110 million pixels, or about 2.08 million
// pixels a side, the browser leaves parts of a capture undrawn and says nothing.
inline constexpr std::int64_t maxThumbnailPixels = 100'000'000;
inline constexpr std::int64_t maxThumbnailSide = 1'000'000;

// A diagram drawn at a scale: the browser's scale factor, and the PNG's size, the scaled
// size rounded to whole pixels as the browser rounds it (to the nearest, a half up).
struct ScaledSize {
  double scale = 1;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// What a size request makes of a diagram of `box`: -scale its factor, -fit the largest factor
// up to 1 at which the whole diagram fits in the box. Fails when the thumbnail would have a
// side of one pixel or less (the browser never answers the capture of a side under one) or be
// larger than the limits above.
Result<ScaledSize> scaledSize(BoxSize box, const SizeRequest& request);

// A scale as messages show it: "0.25", "2", "0.333056".
std::string scaleText(double scale);

}  // namespace pantograph
