/*
 * Splits the text after a URL's scheme and turns a host and port into TCP endpoints; the split
 * checks nothing, so a malformed port is refused only when it is resolved.
 */
#include "browser/endpoint.hpp"

#include <charconv>

#include <boost/asio/io_context.hpp>

#include "base/text_format.hpp"

namespace pantograph {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HostAndPath splitHostAndPath(std::string_view afterScheme) {
  std::size_t slash = afterScheme.find('/');
  std::string_view authority = afterScheme.substr(0, slash);
  HostAndPath out;
  out.path = slash == std::string_view::npos ? "/" : std::string(afterScheme.substr(slash));
  std::size_t colon = authority.rfind(':');
  // In "[::1]" a "]" follows the last colon, which thus belongs to the address, and the port is
  // 80; "[::1]:9222" splits at its last colon.
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) {
    out.host = std::string(authority);
    out.port = "80";
  } else {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.size() > 1 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

Result<std::vector<tcp::endpoint>> resolveEndpoints(const std::string& host, const std::string& port) {
  unsigned long number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // Parsing stops at the first non-digit, so "80x" fails the end check, "" fails by its error code
  // and "70000" by the range.
  if (ec != std::errc() || end != port.data() + port.size() || number > 65535) return fail("invalid port " + quote(port));

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code error;
  auto address = asio::ip::make_address(host, error);
  // An error here only means that the host is a name, to be looked up below.
  if (!error) {
    endpoints.emplace_back(address, static_cast<unsigned short>(number));
    return endpoints;
  }
  // The lookup blocks the caller, so this context is never run.
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  auto results = resolver.resolve(host, port, error);
  if (error) return fail("lookup " + host + ": " + error.message());
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace pantograph
