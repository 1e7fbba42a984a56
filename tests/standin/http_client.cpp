/*
 * Turns asynchronous HTTP operations into blocking calls by running the connection's own
 * io_context on the calling thread. The get and post members build a request and hand it to
 * exchange(), which returns the parsed response or throws. The free functions do the same on a
 * connection that closes when the call ends.
 */
#include "http_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>

namespace standin_test {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

HttpConnection::HttpConnection(unsigned short port, std::string_view host) : stream_(io_) {
  stream_.expires_after(std::chrono::seconds(10));
  stream_.connect(tcp::endpoint(boost::asio::ip::make_address_v4(std::string(host)), port));
}

Response HttpConnection::exchange(http::request<http::string_body>& request, std::string_view cookie) {
  request.set(http::field::host, "127.0.0.1");
  if (!cookie.empty()) request.set(http::field::cookie, std::string(cookie));
  request.keep_alive(true);
  // Derives Content-Length from the body, so the body must be in place before this.
  request.prepare_payload();
  // A bounded wait: a server that never answers fails the test instead of hanging it.
  // (The stream's bound holds for asynchronous operations only, so these are run to their end
  // here.)
  stream_.expires_after(bound_);
  boost::system::error_code failed;
  http::async_write(stream_, request, [&](boost::system::error_code ec, std::size_t) { failed = ec; });
  // A finished run() leaves the context stopped; without restart() the next run() would return at
  // once and the handler would not be called. The handler may refer to the local `failed` because
  // run() returns only after it.
  io_.restart();
  io_.run();
  if (failed) throw boost::system::system_error(failed);
  boost::beast::flat_buffer buffer;
  Response response;
  // The deadline set before the write still holds here: one bound covers both halves.
  http::async_read(stream_, buffer, response, [&](boost::system::error_code ec, std::size_t) { failed = ec; });
  io_.restart();
  io_.run();
  if (failed) throw boost::system::system_error(failed);
  return response;
}

Response HttpConnection::get(std::string_view target, std::string_view cookie) {
  http::request<http::string_body> request{http::verb::get, std::string(target), 11};
  return exchange(request, cookie);
}

Response HttpConnection::post(std::string_view target, std::string_view formBody, std::string_view cookie) {
  http::request<http::string_body> request{http::verb::post, std::string(target), 11};
  request.set(http::field::content_type, "application/x-www-form-urlencoded");
  request.body() = std::string(formBody);
  return exchange(request, cookie);
}

Response get(unsigned short port, std::string_view target, std::string_view cookie) {
  return HttpConnection(port).get(target, cookie);
}

Response post(unsigned short port, std::string_view target, std::string_view formBody, std::string_view cookie) {
  return HttpConnection(port).post(target, formBody, cookie);
}

std::string cookieOf(const Response& response) {
  auto it = response.find(http::field::set_cookie);
  if (it == response.end()) return {};
  std::string value(it->value());
  // "sid=abc; Path=/" gives "sid=abc"; without a semicolon find() yields npos and the whole value
  // is kept.
  return value.substr(0, value.find(';'));
}

}  // namespace standin_test
