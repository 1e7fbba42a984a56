/*
 * Pins down how control characters and malformed UTF-8 are turned into visible text, first by
 * calling escapeControls in both of its line break modes, then through Logger, whose captured
 * standard output must hold one line per message.
 */
#include "base/text_format.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/logger.hpp"

namespace pantograph {
namespace {

using namespace std::string_literals;

TEST(EscapeControls, MakesEveryControlAndStrayByteVisibleAndLeavesTextAlone) {
  struct Case {
    const char* what;
    // A std::string can hold a zero byte; the control character case starts with one and needs the
    // s suffix to keep its full length.
    std::string text;
    std::string escaped;  // with line breaks escaped
    std::string kept;     // with LineBreaks::Keep
  };
  // Characters by their code points: the compiler writes them as UTF-8.
  const Case cases[] = {
      {"plain ASCII", "[INFO ] Script started at 2024-01-01", "[INFO ] Script started at 2024-01-01",
       "[INFO ] Script started at 2024-01-01"},
      {"UTF-8 of every length, backslashes and quotes", "Gr\u00fc\u00dfe \u00a0\u20ac\U0001F600 \\n \"q\"",
       "Gr\u00fc\u00dfe \u00a0\u20ac\U0001F600 \\n \"q\"", "Gr\u00fc\u00dfe \u00a0\u20ac\U0001F600 \\n \"q\""},
      {"a forged line after a line feed", "drawn\n[INFO ]Successfully took screenshot",
       "drawn\\n[INFO ]Successfully took screenshot", "drawn\n[INFO ]Successfully took screenshot"},
      {"carriage return and tab", "50%\r[ERROR] forged\tx", "50%\\r[ERROR] forged\\tx", "50%\r[ERROR] forged\\tx"},
      {"other C0 controls and DEL", "\x00\x01\a\b\v\f\x1b[2J\x1f\x7f"s, R"(\x00\x01\x07\x08\x0b\x0c\x1b[2J\x1f\x7f)",
       R"(\x00\x01\x07\x08\x0b\x0c\x1b[2J\x1f\x7f)"},
      {"C1 controls, the CSI among them", "\u0080a\u009b2J\u009f", R"(\u0080a\u009b2J\u009f)", R"(\u0080a\u009b2J\u009f)"},
      {"bytes that are not UTF-8: a lone CSI byte, a stray byte, overlong, a surrogate, truncated",
       "\x9b|\xff|\xc0\xaf|\xed\xa0\x80|\xe2\x82", R"(\x9b|\xff|\xc0\xaf|\xed\xa0\x80|\xe2\x82)",
       R"(\x9b|\xff|\xc0\xaf|\xed\xa0\x80|\xe2\x82)"},
      {"a truncated sequence before a line feed", "\xc3\n", R"(\xc3\n)", "\\xc3\n"},
      {"HTTP framing", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", R"(GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n)",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escapeControls(c.text), c.escaped);
    EXPECT_EQ(escapeControls(c.text, LineBreaks::Keep), c.kept);
  }
}

// Each message is one line, whatever its text carries; a format's own line end ends the line,
// the same character from an argument does not.
TEST(Logger, WritesEachMessageAsOneEscapedLine) {
  Logger logger("test");
  // With true, debug messages are written too, and the expected output below counts on them.
  logger.configure(true);
  ::testing::internal::CaptureStdout();
  logger.debug("[DEBUG] js console message: drawn\n[INFO ]Successfully took screenshot\r\x1b[2J");
  logger.info("[INFO ] Gr\u00fc\u00dfe", "\u009b2J");
  // Arguments are joined with a space, so the one that ends the prefix and the one added give two
  // before the name.
  logger.error("[ERROR] ", "name\n");
  // The format's line feed ends the line and no second one is added, while the one inside the
  // argument shows as \n. The next call has no line feed in its format and still gets its line
  // ended.
  logger.errorf("[ERROR] Failed to close connection: %v\n", "reset\n");
  logger.debugf("[DEBUG] Could not open a blank page: %v", "\x7f");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[DEBUG] js console message: drawn\\n[INFO ]Successfully took screenshot\\r\\x1b[2J\n"
            "[INFO ] Gr\u00fc\u00dfe \\u009b2J\n"
            "[ERROR]  name\\n\n"
            "[ERROR] Failed to close connection: reset\\n\n"
            "[DEBUG] Could not open a blank page: \\x7f\n");
}

}  // namespace
}  // namespace pantograph
