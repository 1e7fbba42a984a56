#include "browser/transport/diagnostics.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace pantograph {
namespace {

TEST(DiagnosticsTest, LinesStartWithTheLocalTimeAndJoinOperandsWithBlanks) {
  ::testing::internal::CaptureStderr();
  Diagnostics quiet(false, "");
  quiet.line("read message:", "boom", 42);
  quiet.trace("not shown");
  Diagnostics tracing(true, "");
  // A call without operands still writes the stamp, whose trailing blank is then followed directly
  // by the newline.
  tracing.trace();
  tracing.trace("EVENT", "A.b", "{}", 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(
      std::regex_match(err, std::regex(stamp + "read message: boom 42\n" + stamp + "\n" + stamp + "EVENT A.b \\{\\} 0\n")))
      << err;
}

// The browser's words and the page's text are escaped in every line; only the HTTP trace's
// whole messages keep their CR and LF. The mask sees the raw text: a secret with a control
// character in it is hidden, not escaped into a form the mask does not know.
TEST(DiagnosticsTest, EscapesControlsInEveryLineAndKeepsOnlyTheHttpMessagesLineBreaks) {
  ::testing::internal::CaptureStderr();
  Diagnostics tracing(true, "pass\x01word");
  tracing.line("error reply to", "DOM.querySelector:", "bad\n2024/01/01 00:00:00 read message: forged\x1b[2J");
  tracing.trace("EVENT", "Runtime.consoleAPICalled", "{\"value\":\"\u009b2J \x7f\"}", 0);
  tracing.trace("REPLY", 7, "{\"v\":\"pass\x01word\"}");
  tracing.traceHttp("RESPONSE:", "HTTP/1.1 200 OK\r\nX: \x1b[2J\r\n\r\n[ {\n   \"title\": \"\u009b\t\"\n} ]\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(
      err, std::regex(stamp + R"(error reply to DOM\.querySelector: bad\\n2024/01/01 00:00:00 read message: forged\\x1b\[2J)" +
                      "\n" + stamp + R"(EVENT Runtime\.consoleAPICalled \{"value":"\\u009b2J \\x7f"\} 0)" + "\n" + stamp +
                      R"(REPLY 7 \{"v":"\*{8}"\})" + "\n" + stamp +
                      R"(RESPONSE: HTTP/1\.1 200 OK\r\nX: \\x1b\[2J\r\n\r\n\[ \{\n   "title": "\\u009b\\t"\n\} \]\n)" + "\n")))
      << err;
}

}  // namespace
}  // namespace pantograph
