#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

// Where the HTTP client and the page socket connect to: the host and port of a URL, and the
// TCP endpoints they stand for.
namespace pantograph {

// Host, port and path of a URL's part after "scheme://": port 80 when none is given,
// brackets dropped from an IPv6 host, path "/" when there is none.
struct HostAndPath {
  std::string host;
  std::string port;
  std::string path;
};
HostAndPath splitHostAndPath(std::string_view afterScheme);

// The TCP endpoints of host:port: an IP address as it is, a name through the system's
// resolver. The port is a decimal number up to 65535 and nothing else. Fails with
// `invalid port "<port>"` or "lookup <host>: <why>".
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolveEndpoints(const std::string& host, const std::string& port);

}  // namespace pantograph
