/*
 * Captures standard error and matches all of it against one pattern, so a stray or missing line
 * fails the test.
 */
#include "browser/diagnostics.hpp"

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

}  // namespace
}  // namespace pantograph
