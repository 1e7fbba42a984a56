#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "browser/transport/endpoint.hpp"

// The TCP endpoints a host and port stand for. Apart from endpoint.hpp, so that the URL code
// and what uses it stay free of Asio: only the code that opens a socket includes this.
namespace pantograph {

// The TCP endpoints of host:port: an IP address as it is, a name through the system's
// resolver. The port is a decimal number from 1 to 65535 and nothing else. Fails with
// `invalid port "<port>"` or "lookup <host>: <why>".
inline Result<std::vector<boost::asio::ip::tcp::endpoint>> resolveEndpoints(const std::string& host, const std::string& port) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto number = parsePort(port);
  if (!number) return fail(number.error());

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (!error) {
    endpoints.emplace_back(address, *number);
    return endpoints;
  }
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  auto results = resolver.resolve(host, port, error);
  if (error) return fail("lookup " + host + ": " + error.message());
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace pantograph
