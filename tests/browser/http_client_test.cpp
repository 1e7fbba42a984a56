/*
 * Runs httpExchange() against a fake DevTools peer on the loopback address and checks both what
 * the caller gets back and what went over the wire. A test usually installs a handler with
 * onHttp(), makes an exchange, then compares the body or the full error text; httpRequests() gives
 * the requests the peer has seen so far. Where no handler is installed, or it returns nullopt, the
 * tests rely on the peer's own answers. The last test captures standard error to check the trace.
 */
#include "browser/transport/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "fake_devtools_peer.hpp"
#include "loopback.hpp"

namespace pantograph {
namespace {

using ::testing::EndsWith;
using testing::FakeDevToolsPeer;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequestSeen;
using testing_support::closedPort;

class HttpClientTest : public ::testing::Test {
 protected:
  Result<std::string> get(std::string_view path, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return httpExchange(HttpMethod::Get, HttpTarget{"127.0.0.1", peer.port(), timeout}, path, quiet);
  }

  FakeDevToolsPeer peer;
  Diagnostics quiet{false, ""};
};

TEST_F(HttpClientTest, StatusDecidesBetweenBodyAndError) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> error;  // empty: the body comes back
  };
  const std::string long_body(300, 'x');
  // The reply's status alone picks the outcome: 200, 302 without Location and 399 give the body,
  // 304 a fixed text, and 404 and above the status line with the start of the body. Of the 300 x's
  // only 256 are quoted, and an empty body leaves no space at the end of the error.
  const Case cases[] = {
      {200, "Target activated", std::nullopt},
      {302, "found, but nowhere to go", std::nullopt},  // a redirect without Location ends here
      {399, "", std::nullopt},
      {304, "", "Not modified"},
      {404, "No such target id: x", "HTTP 404 Not Found No such target id: x"},
      {500, "", "HTTP 500 Internal Server Error"},
      {405, long_body, "HTTP 405 Method Not Allowed " + long_body.substr(0, 256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    peer.onHttp([&](const HttpRequestSeen&) { return std::optional(HttpReply{c.status, c.body}); });
    auto body = get("/json/activate/x");
    if (c.error) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().text(), *c.error);
    } else {
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_EQ(*body, c.body);
    }
  }
}

TEST_F(HttpClientTest, SendsOnlyHostAndForPutAnEmptyBodyLength) {
  ASSERT_TRUE(get("/json/version"));
  ASSERT_TRUE(httpExchange(HttpMethod::Put, HttpTarget{"127.0.0.1", peer.port()}, "/json/new?about:blank", quiet));
  auto seen = peer.httpRequests();
  ASSERT_EQ(seen.size(), 2u);
  // The whole head is compared, so one more header, such as a User-Agent, would fail the test.
  EXPECT_EQ(seen[0].head, "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + peer.port() + "\r\n\r\n");
  EXPECT_EQ(seen[1].head,
            "PUT /json/new?about:blank HTTP/1.1\r\nHost: 127.0.0.1:" + peer.port() + "\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheTenth) {
  // /hop/N sends the client on to /hop/N+1 until N reaches the chain's length.
  int chain = 0;
  // Takes chain by reference, so the test can lengthen the chain later without a new handler.
  peer.onHttp([&](const HttpRequestSeen& request) -> std::optional<HttpReply> {
    // Skips the five characters of "/hop/" to get at N.
    int n = std::stoi(request.target.substr(5));
    if (n >= chain) return HttpReply{200, "arrived after " + std::to_string(n)};
    // Alternate the forms of Location: absolute URL, absolute path, relative path.
    std::string next = std::to_string(n + 1);
    // /hop/0 answers with a full URL, /hop/1 with "/hop/2", and /hop/2 with just "3", which the
    // client must resolve against /hop/2 to reach /hop/3.
    std::string location = n % 3 == 0 ? "http://127.0.0.1:" + peer.port() + "/hop/" + next : n % 3 == 1 ? "/hop/" + next : next;
    return HttpReply{n % 2 == 0 ? 302u : 307u, "", {{"Location", location}}};
  });

  // Nine redirects, from /hop/0 to /hop/8, and then the body from /hop/9: ten requests in all.
  chain = 9;
  auto nine = get("/hop/0");
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(*nine, "arrived after 9");

  // Now /hop/9 redirects as well. That is the tenth redirect, so the exchange fails and /hop/10 is
  // never requested.
  chain = 10;
  auto ten = get("/hop/0");
  ASSERT_FALSE(ten);
  EXPECT_THAT(ten.error().text(), EndsWith("stopped after 10 redirects"));
  // The peer's list still holds the first run's ten requests, hence the sum.
  EXPECT_EQ(peer.httpRequests().size(), 10u + 10u);  // the tenth redirect is not followed
}

TEST_F(HttpClientTest, SeeOtherTurnsAPutIntoAGet) {
  peer.onHttp([&](const HttpRequestSeen& request) -> std::optional<HttpReply> {
    if (request.target == "/json/new") return HttpReply{303, "", {{"Location", "/json/version"}}};
    // Leaves /json/version to the peer's own answer, which has to be a success for the exchange to
    // pass.
    return std::nullopt;
  });
  ASSERT_TRUE(httpExchange(HttpMethod::Put, HttpTarget{"127.0.0.1", peer.port()}, "/json/new", quiet));
  auto seen = peer.httpRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
}

TEST_F(HttpClientTest, RedirectsFollowTheUrlRules) {
  // Each Location form against /a/b?old, and the request target it must lead to.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://user@127.0.0.1:" + peer.port() + "/x#f", "/x"},
      {"?q#f", "/a/b?q"},
      {"../c?d", "/c?d"},
      {"//127.0.0.1:" + peer.port() + "?x=1", "/?x=1"},
  };
  // In turn: the scheme counts in capitals too, and the user and fragment are dropped; a query
  // alone keeps the path /a/b; "../c" climbs from /a/ to /c; a host followed directly by a query
  // gets the path "/".
  for (const auto& [location, target] : cases) {
    SCOPED_TRACE(location);
    peer.onHttp([&](const HttpRequestSeen& request) -> std::optional<HttpReply> {
      if (request.target == "/a/b?old") return HttpReply{302, "", {{"Location", location}}};
      // Echoes the target, so the body shows which request the client really made after the
      // redirect.
      return HttpReply{200, request.target};
    });
    auto reached = get("/a/b?old");
    ASSERT_TRUE(reached) << reached.error().text();
    EXPECT_EQ(*reached, target);
  }

  // Port 0 makes the redirect itself fail; the error names the URL that was asked for and the
  // Location as it was sent.
  peer.onHttp([](const HttpRequestSeen&) { return std::optional(HttpReply{302, "", {{"Location", "//127.0.0.1:0/"}}}); });
  auto refused = get("/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Get \"http://127.0.0.1:" + peer.port() + "/a\": redirect to //127.0.0.1:0/: invalid port \"0\"");
}

TEST_F(HttpClientTest, FailuresNameTheRequestAndWhatWentWrong) {
  auto refused = httpExchange(HttpMethod::Get, HttpTarget{"127.0.0.1", closedPort()}, "/json/list", quiet);
  ASSERT_FALSE(refused);
  // The closed port is not kept in a variable, so the pattern accepts any digits there.
  EXPECT_TRUE(std::regex_match(refused.error().text(),
                               std::regex(R"(Get "http://127\.0\.0\.1:\d+/json/list": connect: Connection refused)")))
      << refused.error().text();

  // The peer leaves this request unanswered, so only the client's own timeout of 300 ms ends the
  // exchange.
  peer.onHttp([](const HttpRequestSeen&) { return std::optional(HttpReply{.hang = true}); });
  auto silent = get("/json/version", std::chrono::milliseconds(300));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(),
            "Get \"http://127.0.0.1:" + peer.port() + "/json/version\": read: timeout: no answer within 300ms");
}

TEST_F(HttpClientTest, BodiesUpTo4MiBArriveWholeLargerOnesFail) {
  // Exactly 4,194,304 bytes, the largest body that is accepted. The handler refers to this string,
  // so the single byte appended below is served without installing it again.
  std::string served(4 << 20, 'j');
  peer.onHttp([&](const HttpRequestSeen&) { return std::optional(HttpReply{200, served}); });
  auto body = get("/json/list");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->size(), served.size());

  served += 'j';
  body = get("/json/list");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "Get \"http://127.0.0.1:" + peer.port() + "/json/list\": read: body larger than 4 MiB");
}

// The text as a regular expression that matches it literally.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST_F(HttpClientTest, TraceShowsEachExchangeOnceInOrder) {
  Diagnostics tracing(true, "");
  const std::string port = peer.port();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(httpExchange(HttpMethod::Get, HttpTarget{"127.0.0.1", port}, "/json/activate/page-1", tracing));
  // Installed only now, because the first exchange needs the peer's own "Target activated" answer.
  peer.onHttp([](const HttpRequestSeen&) { return std::optional(HttpReply{.hang = true}); });
  ASSERT_FALSE(
      httpExchange(HttpMethod::Get, HttpTarget{"127.0.0.1", port, std::chrono::milliseconds(200)}, "/json/list", tracing));
  std::string err = ::testing::internal::GetCapturedStderr();

  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  const std::string head = "GET /json/activate/page-1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  // The response's header fields are left open with [\s\S]*, since a dot does not match line
  // breaks in this regex syntax.
  const std::string success = stamp + literal("URL: http://127.0.0.1:" + port + "/json/activate/page-1") + "\n" + stamp +
                              literal("REQUEST: " + head) + "\n" + stamp + "Content-Length: 0\n" + stamp + "\n" + stamp +
                              "RESPONSE: HTTP/1.1 200 OK\r\n[\\s\\S]*\r\n\r\nTarget activated\n" + stamp + "\n";
  const std::string listUrl = "http://127.0.0.1:" + port + "/json/list";
  const std::string listHead = "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  const std::string failure =
      stamp + literal("URL: " + listUrl) + "\n" + stamp + literal("REQUEST: " + listHead) + "\n" + stamp + "Content-Length: 0\n" +
      stamp + "\n" + stamp +
      literal("ERROR: Get \"" + listUrl + "\": read: timeout: no answer within 200ms REQUEST: " + quote(listHead)) + "\n" +
      stamp + "\n";
  // regex_match must cover the whole output, so anything written before the first exchange or
  // after the second fails the test too.
  EXPECT_TRUE(std::regex_match(err, std::regex(success + failure))) << err;
}

}  // namespace
}  // namespace pantograph
