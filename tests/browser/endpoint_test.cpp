#include "browser/endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pantograph {
namespace {

TEST(Endpoint, PortsAreWholeDecimalNumbersUpTo65535) {
  auto loopback = resolveEndpoints("127.0.0.1", "9222");
  ASSERT_TRUE(loopback) << loopback.error().text();
  ASSERT_EQ(loopback->size(), 1u);
  EXPECT_EQ(loopback->front().port(), 9222);
  auto v6 = resolveEndpoints("::1", "65535");
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_TRUE(v6->front().address().is_v6());

  for (const char* port : {"", "x", "80x", " 80", "+80", "-1", "65536", "99999999999999999999"}) {
    SCOPED_TRACE(port);
    auto resolved = resolveEndpoints("127.0.0.1", port);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), "invalid port \"" + std::string(port) + "\"");
  }
}

TEST(Endpoint, SplitsHostPortAndPath) {
  struct Case {
    std::string afterScheme, host, port, path;
  };
  const Case cases[] = {
      {"127.0.0.1:9222/devtools/page/A", "127.0.0.1", "9222", "/devtools/page/A"},
      {"localhost/json", "localhost", "80", "/json"},
      {"[::1]:9222", "::1", "9222", "/"},
      {"[::1]/x", "::1", "80", "/x"},
  };
  for (const Case& c : cases) {
    HostAndPath parts = splitHostAndPath(c.afterScheme);
    EXPECT_EQ(parts.host, c.host) << c.afterScheme;
    EXPECT_EQ(parts.port, c.port) << c.afterScheme;
    EXPECT_EQ(parts.path, c.path) << c.afterScheme;
  }
}

}  // namespace
}  // namespace pantograph
