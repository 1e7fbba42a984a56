#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "browser/diagnostics.hpp"
#include "base/error.hpp"

namespace pantograph {

enum class HttpMethod { Get, Put };

// Where and how an exchange goes: plain HTTP to host:port, with one bound for the whole
// exchange, redirects included.
struct HttpTarget {
  std::string host;
  std::string port;
  std::chrono::milliseconds timeout{30'000};
};

// One HTTP exchange with the browser: a GET or PUT without body and without header fields
// beyond Host (and Content-Length: 0 for PUT). Redirects are followed; the tenth one in a row
// fails with a text ending in "stopped after 10 redirects". A status from 200 to 399 other
// than 304 hands over the body; 304 fails with "Not modified"; any other status with
// "HTTP <code> <reason>" and, when there is a body, a blank and its first 256 bytes.
// Client errors read `Get "<url>": <what failed>: <why>`. With the trace on, the exchange is
// traced once on standard error.
Result<std::string> httpExchange(HttpMethod method, const HttpTarget& target, std::string_view path,
                                 const Diagnostics& diagnostics);

// Host, port and path of a URL's part after "scheme://": port 80 when none is given,
// brackets dropped from an IPv6 host, path "/" when there is none.
struct HostAndPath {
  std::string host;
  std::string port;
  std::string path;
};
HostAndPath splitHostAndPath(std::string_view afterScheme);

// "300ms", "30s": a bound as error texts show it.
std::string durationText(std::chrono::milliseconds duration);

}  // namespace pantograph
