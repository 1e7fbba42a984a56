#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>

// A small blocking HTTP/1.1 client for the stand-in's tests: one loopback connection that
// can carry several requests (keep-alive), no redirects followed.
namespace standin_test {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

class HttpConnection {
 public:
  // To `host` (an IPv4 address of the loopback).
  explicit HttpConnection(unsigned short port, std::string_view host = "127.0.0.1");

  // How long one exchange may take (10 s unless set); past it the exchange throws.
  void setBound(std::chrono::milliseconds bound) { bound_ = bound; }

  Response get(std::string_view target, std::string_view cookie = {});
  Response post(std::string_view target, std::string_view formBody, std::string_view cookie = {});

 private:
  Response exchange(boost::beast::http::request<boost::beast::http::string_body>& request, std::string_view cookie);

  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  std::chrono::milliseconds bound_{10'000};
};

// One request on a fresh connection.
Response get(unsigned short port, std::string_view target, std::string_view cookie = {});
Response post(unsigned short port, std::string_view target, std::string_view formBody, std::string_view cookie = {});

// "name=value" of the response's Set-Cookie header, without its attributes; empty if none.
std::string cookieOf(const Response& response);

}  // namespace standin_test
