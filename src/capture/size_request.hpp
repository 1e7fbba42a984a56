#pragma once

#include <cstdint>
#include <optional>

namespace pantograph {

// The box that -fit names: the thumbnail is at most this wide and this high.
struct FitBox {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// How large a run's thumbnails are drawn: the diagram's own size (neither given), its size
// times `scale` (-scale), or the largest size up to its own that fits in `fit` (-fit). At
// most one of the two is given.
struct SizeRequest {
  std::optional<double> scale;
  std::optional<FitBox> fit;

  bool given() const { return scale.has_value() || fit.has_value(); }
};

}  // namespace pantograph
