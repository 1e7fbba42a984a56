#include "browser/transport/tcp_endpoints.hpp"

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

  // 65536 is one past the largest port, and the twenty-digit number exceeds even an unsigned
  // 64-bit integer, so a parser that wraps on overflow would fail here. Signs and leading blanks
  // are refused too, although many number parsers skip them.
  for (const char* port : {"", "x", "80x", " 80", "+80", "-1", "0", "65536", "99999999999999999999"}) {
    SCOPED_TRACE(port);
    auto resolved = resolveEndpoints("127.0.0.1", port);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), "invalid port \"" + std::string(port) + "\"");
  }
}

// Each case: the URL, and either its parts as scheme|host|port|target or "error: <text>".
std::string partsOrError(const Result<Url>& url) {
  if (!url) return "error: " + url.error().text();
  return url->scheme + "|" + url->host + "|" + url->port + "|" + url->target;
}

TEST(Endpoint, SplitsUrlsByTheGenericSyntax) {
  // The last @ before the path ends the user part, so a@b@h gives host h, while an @ after the
  // slash stays in the path. A missing or empty port becomes the scheme's default, but a given one
  // keeps its spelling, as in 00080. Fragments are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/A", "ws|127.0.0.1|9222|/devtools/page/A"},
      {"http://localhost/json", "http|localhost|80|/json"},
      {"HTTP://LocalHost/json", "http|LocalHost|80|/json"},
      {"wss://h/p", "wss|h|443|/p"},
      {"ws://h:/p", "ws|h|80|/p"},
      {"http://127.0.0.1:9222", "http|127.0.0.1|9222|/"},
      {"http://127.0.0.1:9222?x=1", "http|127.0.0.1|9222|/?x=1"},
      {"http://127.0.0.1#f", "http|127.0.0.1|80|/"},
      {"http://h/p?q=a/b#frag?x", "http|h|80|/p?q=a/b"},
      {"http://user:pw@h:81/p", "http|h|81|/p"},
      {"http://a@b@h/p", "http|h|80|/p"},
      {"http://h/p@q", "http|h|80|/p@q"},
      {"http://[::1]:9222/x", "http|::1|9222|/x"},
      {"http://[::1]", "http|::1|80|/"},
      {"http://h:00080/", "http|h|00080|/"},
      {"http://h:0/", "error: invalid port \"0\""},
      {"http://h:65536/", "error: invalid port \"65536\""},
      {"http://h:x/", "error: invalid port \"x\""},
      {"http://h:-1/", "error: invalid port \"-1\""},
      {"http://[::1]x/", "error: invalid host \"[::1]x\""},
      {"http://[::1/", "error: invalid host \"[::1\""},
      {"http://a]b/", "error: invalid host \"a]b\""},
      {"http:///p", "error: no host"},
      {"http://user@:80/p", "error: no host"},
      {"http:p", "error: no host"},
      {"//h/p", "error: missing protocol scheme"},
      {"1ttp://h/", "error: missing protocol scheme"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(partsOrError(splitUrl(url)), expected) << url;
}

TEST(Endpoint, ResolvesReferencesAgainstTheirBase) {
  auto base = splitUrl("http://127.0.0.1:9222/json/new/a?old=1");
  ASSERT_TRUE(base) << base.error().text();
  // A relative path replaces what follows the base's last slash: b turns /json/new/a into
  // /json/new/b. Surplus .. segments stop at the root. The base's query old=1 survives only for an
  // empty or fragment-only reference, and a new host does not inherit port 9222.
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.0.0.1:81/x?y#z", "http|10.0.0.1|81|/x?y"},
      {"Http://h/a/./b/../c", "http|h|80|/a/c"},
      {"//other/p#f", "http|other|80|/p"},
      {"//other", "http|other|80|/"},
      {"//other?q", "http|other|80|/?q"},
      {"/p?q#f", "http|127.0.0.1|9222|/p?q"},
      {"/a/../../b", "http|127.0.0.1|9222|/b"},
      {"b", "http|127.0.0.1|9222|/json/new/b"},
      {"../b?x", "http|127.0.0.1|9222|/json/b?x"},
      {"./", "http|127.0.0.1|9222|/json/new/"},
      {"..", "http|127.0.0.1|9222|/json/"},
      {"?q", "http|127.0.0.1|9222|/json/new/a?q"},
      {"#f", "http|127.0.0.1|9222|/json/new/a?old=1"},
      {"", "http|127.0.0.1|9222|/json/new/a?old=1"},
      {"//:80/p", "error: no host"},
      {"//h:99999/p", "error: invalid port \"99999\""},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(partsOrError(resolveReference(*base, reference)), expected) << reference;
}

TEST(Endpoint, WritesAnIpv6HostInBrackets) {
  auto url = splitUrl("ws://[::1]:9222/devtools/page/A");
  ASSERT_TRUE(url) << url.error().text();
  // The brackets keep the address's own colons apart from the one before the port.
  EXPECT_EQ(url->hostAndPort(), "[::1]:9222");
  EXPECT_EQ(url->text(), "ws://[::1]:9222/devtools/page/A");
  EXPECT_EQ(Url({"http", "h", "80", "/"}).text(), "http://h:80/");
}

}  // namespace
}  // namespace pantograph
