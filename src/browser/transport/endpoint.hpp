#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// Where the HTTP client and the page socket connect to: the parts of a URL by the generic URL
// syntax, the resolution of a reference against a base URL, and the port number of a URL (the
// TCP endpoints a host and port stand for are in tcp_endpoints.hpp).
namespace pantograph {

// An absolute URL as a client uses it: "scheme://[userinfo@]host[:port][/path][?query][#fragment]"
// with the user information and the fragment dropped.
struct Url {
  std::string scheme;  // in lower case
  std::string host;    // never empty; an IPv6 literal without its brackets
  std::string port;    // 1 to 65535 in decimal digits; the scheme's default when none is given
  std::string target;  // the path and the query, starting with "/"; never a fragment

  // host:port as a Host header field carries it, an IPv6 literal in brackets.
  std::string hostAndPort() const;
  // scheme://host:port/target
  std::string text() const;
};

// The scheme of `reference` in lower case, or "" when it has none (a relative reference).
std::string urlScheme(std::string_view reference);

// Splits an absolute URL with an authority. The authority ends at the first "/", "?" or "#";
// an empty or missing port means 443 for https and wss, 80 for any other scheme; an empty
// path means "/". Fails with "missing protocol scheme", "no host", `invalid host "<host>"`
// (brackets out of place) or `invalid port "<port>"`.
Result<Url> splitUrl(std::string_view url);

// The URL that `reference` (absolute, "//host/path", "/path", "path", "?query", "#fragment",
// ...) names when it is found at `base`, with "." and ".." segments removed. Fails as
// splitUrl() does for a reference with a scheme or an authority.
Result<Url> resolveReference(const Url& base, std::string_view reference);

// The number of a port: a decimal number from 1 to 65535 and nothing else. Fails with
// `invalid port "<port>"`.
Result<unsigned short> parsePort(std::string_view port);

}  // namespace pantograph
