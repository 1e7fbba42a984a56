#include "capture/thumbnail_size.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pantograph {

namespace {

// The browser's rounding of a drawn size.
double roundedPixels(double pixels) { return std::floor(pixels + 0.5); }

std::string pixelsText(double pixels) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", pixels);
  return text;
}

}  // namespace

std::string scaleText(double scale) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", scale);
  return text;
}

Result<ScaledSize> scaledSize(BoxSize box, const SizeRequest& request) {
  double scale = request.scale.value_or(1.0);
  if (request.fit && box.width > 0 && box.height > 0) {
    scale = std::min({1.0, static_cast<double>(request.fit->width) / static_cast<double>(box.width),
                      static_cast<double>(request.fit->height) / static_cast<double>(box.height)});
  }
  const double width = static_cast<double>(box.width) * scale, height = static_cast<double>(box.height) * scale;
  const std::string drawn =
      "the diagram's " + std::to_string(box.width) + "x" + std::to_string(box.height) + " at scale " + scaleText(scale) + " is ";

  // The browser never answers the capture of a side under one pixel. It may hold the scale in
  // single precision, so a side of exactly one pixel here may be a hair under it there: a side
  // must be longer than that.
  constexpr double shortestSide = 1.000001;
  if (width < shortestSide || height < shortestSide) {
    return fail("thumbnail too small: " + drawn + "at most one pixel " + (width < shortestSide ? "wide" : "high"));
  }
  const double roundedWidth = roundedPixels(width), roundedHeight = roundedPixels(height);
  const std::string size = pixelsText(roundedWidth) + "x" + pixelsText(roundedHeight) + " pixels";
  if (roundedWidth > static_cast<double>(maxThumbnailSide) || roundedHeight > static_cast<double>(maxThumbnailSide)) {
    return fail("thumbnail too large: " + drawn + size + ", more than " + std::to_string(maxThumbnailSide) + " a side");
  }
  ScaledSize scaled{scale, static_cast<std::int64_t>(roundedWidth), static_cast<std::int64_t>(roundedHeight)};
  if (scaled.width * scaled.height > maxThumbnailPixels) {
    return fail("thumbnail too large: " + drawn + size + ", more than " + std::to_string(maxThumbnailPixels) + " in all");
  }
  return scaled;
}

}  // namespace pantograph
