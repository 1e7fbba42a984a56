/*
 * Runs decodeBase64 over a table of inputs and compares either the decoded bytes or the exact
 * error text. Valid rows cover padding and line breaks at different places; the others cover
 * foreign characters, misplaced padding and input that stops early.
 */
#include "base/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pantograph {
namespace {

TEST(DecodeBase64, DecodesStandardAlphabetWithPaddingAndReportsTheFirstBadByte) {
  struct Case {
    std::string input;
    std::string bytes;  // expected bytes, or
    std::string error;  // expected error
  };
  // Offsets count from 0 over the raw input. In "TWE==" the "=" at 3 completes the group, so the
  // one at 4 is the bad byte; input cut short reports its own length, 5 for "TWFuT".
  const Case cases[] = {
      {"", "", ""},
      {"TWFu", "Man", ""},
      {"TWE=", "Ma", ""},
      {"TQ==", "M", ""},
      {"//79+A==", "\xff\xfe\xfd\xf8", ""},
      {"TWFu\r\nTWE=\n", "ManMa", ""},
      {"TW\nE=", "Ma", ""},
      {"TQ=\r\n=", "M", ""},
      {"TW!u", "", "illegal base64 data at input byte 2"},
      {"TWFu TWFu", "", "illegal base64 data at input byte 4"},
      {"TWFu-_==", "", "illegal base64 data at input byte 4"},  // the URL alphabet is not taken
      {"=AAA", "", "illegal base64 data at input byte 0"},
      {"T===", "", "illegal base64 data at input byte 1"},
      {"TWFuT", "", "illegal base64 data at input byte 5"},  // cut short: breaks at its end
      {"TWE", "", "illegal base64 data at input byte 3"},
      {"TQ=", "", "illegal base64 data at input byte 3"},
      {"TQ=A", "", "illegal base64 data at input byte 3"},
      {"TWE==", "", "illegal base64 data at input byte 4"},
      {"TWE=TWFu", "", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = decodeBase64(c.input);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      EXPECT_EQ(*decoded, c.bytes);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace pantograph
