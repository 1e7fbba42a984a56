/*
 * Checks how scaledSize turns a diagram's box and a size request into whole pixel dimensions and a
 * scale, or into an error. Two small builders make the requests, one from a factor and one from a
 * bounding box. Two tables pin exact sizes and exact error texts, and a sweep over many sizes
 * checks the rules that hold for a fit in general.
 */
#include "capture/thumbnail_size.hpp"

#include <gtest/gtest.h>

namespace pantograph {
namespace {

// A request built here or by fit fills one of the two optionals and leaves the other empty.
SizeRequest scale(double factor) { return SizeRequest{factor, std::nullopt}; }
SizeRequest fit(std::int64_t width, std::int64_t height) { return SizeRequest{std::nullopt, FitBox{width, height}}; }

TEST(ScaledSize, GivesTheSizeTheBrowserDraws) {
  struct Case {
    BoxSize box;
    SizeRequest request;
    std::int64_t width, height;
  };
  const Case cases[] = {
      {{4000, 3000}, fit(400, 300), 400, 300},
      {{1600, 800}, fit(400, 300), 400, 200},    // wider than the box: the width decides
      {{700, 1000}, fit(400, 300), 210, 300},    // taller: the height decides
      {{1201, 799}, fit(400, 300), 400, 266},    // 266.1 rounded
      {{200, 100}, fit(400, 300), 200, 100},     // fits already: never drawn larger
      {{1200, 800}, scale(2), 2400, 1600},       //
      {{1201, 799}, scale(0.5), 601, 400},       // halves round up, as the browser's do
      {{1200, 800}, scale(1.0 / 3), 400, 267},   //
      {{4000, 3000}, scale(0.05), 200, 150},     //
      {{21, 21}, scale(0.05), 1, 1},             // 1.05 pixels: drawn as one
      {{10000, 10000}, scale(1), 10000, 10000},  // exactly the most pixels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.box.width << "x" << c.box.height);
    auto scaled = scaledSize(c.box, c.request);
    // ASSERT leaves the whole test on failure, so the result is not dereferenced when it holds an
    // error.
    ASSERT_TRUE(scaled.has_value()) << scaled.error().text();
    EXPECT_EQ(scaled->width, c.width);
    EXPECT_EQ(scaled->height, c.height);
  }
  // Both requests stand in the table above, whose ASSERT has already shown that they give a value.
  // The scale is the smaller of 400/4000 and 300/3000, both 0.1.
  EXPECT_DOUBLE_EQ(scaledSize({4000, 3000}, fit(400, 300))->scale, 0.1);
  EXPECT_DOUBLE_EQ(scaledSize({200, 100}, fit(400, 300))->scale, 1);
}

// Whatever the diagram's size, the fitted thumbnail stays inside the box after rounding, and
// it touches the box on one side unless the diagram is smaller.
TEST(ScaledSize, AFitNeverExceedsItsBox) {
  for (FitBox box : {FitBox{400, 300}, FitBox{16, 16}, FitBox{16384, 16384}, FitBox{333, 97}}) {
    for (std::int64_t width = 17; width < 40000; width = width * 3 / 2 + 7) {
      for (std::int64_t height = 19; height < 40000; height = height * 5 / 3 + 11) {
        auto scaled = scaledSize({width, height}, fit(box.width, box.height));
        // For example, 17x434 in 16x16 gets scale 16/434, which leaves the width at about 0.63
        // pixels, so it is refused.
        if (!scaled) continue;  // too small or too large: other cases
        SCOPED_TRACE(testing::Message() << width << "x" << height << " in " << box.width << "x" << box.height);
        EXPECT_LE(scaled->width, box.width);
        EXPECT_LE(scaled->height, box.height);
        if (scaled->scale < 1) {
          EXPECT_TRUE(scaled->width == box.width || scaled->height == box.height);
        } else {
          EXPECT_TRUE(scaled->width == width && scaled->height == height);
        }
      }
    }
  }
}

TEST(ScaledSize, RefusesWhatTheBrowserWouldNotDrawWhole) {
  struct Case {
    BoxSize box;
    SizeRequest request;
    std::string error;
  };
  // The limits are tested from both sides: 20 * 0.05 is exactly one pixel and refused, while 21 *
  // 0.05 passes in the first table. 10001x10000 is 100010000 pixels, just over the total.
  // 1200000x40 is only 48000000 pixels, so the side limit alone refuses it. For 0x0 both sides
  // fail and the width is the one named.
  const Case cases[] = {
      {{19, 19}, scale(0.05), "thumbnail too small: the diagram's 19x19 at scale 0.05 is at most one pixel wide"},
      {{20, 400}, scale(0.05), "thumbnail too small: the diagram's 20x400 at scale 0.05 is at most one pixel wide"},
      {{5000, 10}, fit(16, 16), "thumbnail too small: the diagram's 5000x10 at scale 0.0032 is at most one pixel high"},
      {{0, 0}, scale(2), "thumbnail too small: the diagram's 0x0 at scale 2 is at most one pixel wide"},
      {{4000, 3000},
       scale(4),
       "thumbnail too large: the diagram's 4000x3000 at scale 4 is 16000x12000 pixels, more than 100000000 in all"},
      {{10001, 10000},
       fit(16384, 16384),
       "thumbnail too large: the diagram's 10001x10000 at scale 1 is 10001x10000 pixels, more than 100000000 in all"},
      {{300000, 10},
       scale(4),
       "thumbnail too large: the diagram's 300000x10 at scale 4 is 1200000x40 pixels, more than 1000000 a side"},
  };
  for (const Case& c : cases) {
    auto scaled = scaledSize(c.box, c.request);
    ASSERT_FALSE(scaled.has_value()) << c.error;
    EXPECT_EQ(scaled.error().text(), c.error);
  }
}

}  // namespace
}  // namespace pantograph
