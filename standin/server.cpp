/*
 * Accepts TCP connections and runs a loop of read, answer and write on each until an error or a
 * side that wants no keep-alive ends it. The accept handler gives a socket to a new Session, over
 * TLS if a context is loaded, and then waits for the next one. A Session is owned only by the
 * handler of its pending operation, so it is destroyed, and its socket closed, once a handler
 * returns without starting another. FrontEnd supplies the answers and can ask for a delay or for
 * silence.
 */
#include "standin/server.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <type_traits>

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A browser keeps idle connections open for a while; one that stays silent this long
// is closed.
constexpr std::chrono::seconds idleTimeout{60};

// One request line per answer on stderr: method, path without the query, status. Never
// the body: a login POST carries the password there.
void logRequest(const Request& request, const Response& response, std::string_view how = {}) {
  // Without a "?" find() gives npos and substr() keeps the whole target; "/a?b=1" is logged as
  // "/a".
  std::string_view target = stdView(request.target());
  std::string_view path = target.substr(0, target.find('?'));
  std::string line = std::string(request.method_string()) + " " + std::string(path) + " " +
                     std::to_string(response.result_int()) + std::string(how) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// One connection, plain or TLS (Stream is beast::tcp_stream or an ssl_stream over one).
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The trailing arguments build the stream: a socket for plain HTTP, a socket and the TLS context
  // for HTTPS. timer_ takes its executor from stream_, which must therefore stay declared before
  // it.
  template <class... Args>
  Session(std::shared_ptr<FrontEnd> frontEnd, Listener role, Args&&... args)
      : stream_(std::forward<Args>(args)...), frontEnd_(std::move(frontEnd)), role_(role), timer_(stream_.get_executor()) {}

  // Needs a shared_ptr that already owns the session, since shared_from_this() throws without one;
  // the constructor could not do this.
  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(idleTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
  }

 private:
  void read() {
    // A parser takes one message only, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    // A body over 1 MiB fails the read, and onRead() then drops the connection.
    parser_->body_limit(1024 * 1024);
    beast::get_lowest_layer(stream_).expires_after(idleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      endConnection();
      return;
    }
    if (ec) return;  // timeout, reset or a malformed request: drop the connection
    Request request = parser_->release();
    Answer answer = frontEnd_->handle(request, role_);
    // async_write() only refers to the response, so it has to live in the session until onWrite()
    // runs.
    response_ = std::move(answer.response);
    response_.keep_alive(request.keep_alive());
    if (answer.hold) {
      hold(request);
      return;
    }
    if (answer.after.count() > 0) {
      logRequest(request, response_, " (answered after " + std::to_string(answer.after.count()) + " ms)");
      // The 60 s deadline set in read() is still running and would fail the write after a longer
      // delay, say 90 s.
      beast::get_lowest_layer(stream_).expires_never();
      timer_.expires_after(answer.after);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->write();
      });
      return;
    }
    logRequest(request, response_);
    write();
  }

  void write() {
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  }

  // Never answers: waits, without a bound, for the browser to give up on the connection.
  void hold(const Request& request) {
    std::string line = std::string(request.method_string()) + " " +
                       std::string(stdView(request.target()).substr(0, stdView(request.target()).find('?'))) +
                       " held, never answered\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    beast::get_lowest_layer(stream_).expires_never();
    // Reads nothing: a close by the peer makes the socket readable and completes the wait. This
    // pending handler is also what keeps the session, and so the connection, alive.
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code) { self->endConnection(); });
  }

  void onWrite(beast::error_code ec) {
    if (ec) return;
    if (!response_.keep_alive()) {
      endConnection();
      return;
    }
    read();
  }

  void endConnection() {
    // The error is ignored because the peer may already be gone.
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::shared_ptr<FrontEnd> frontEnd_;
  Listener role_;
  asio::steady_timer timer_;
};

}  // namespace

Server::Server(asio::io_context& io, FrontEndConfig config)
    : io_(io), acceptor_(io), frontEnd_(std::make_shared<FrontEnd>(std::move(config))) {}

Server::Server(asio::io_context& io, std::shared_ptr<FrontEnd> frontEnd, Listener role)
    : io_(io), acceptor_(io), frontEnd_(std::move(frontEnd)), role_(role) {}

pantograph::Result<void> Server::useTls(const TlsFiles& files) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  beast::error_code ec;
  context->use_certificate_chain_file(files.certificate, ec);
  if (ec) return pantograph::fail(pantograph::Error(ec.message()).wrap("certificate " + files.certificate));
  context->use_private_key_file(files.key, asio::ssl::context::pem, ec);
  if (ec) return pantograph::fail(pantograph::Error(ec.message()).wrap("key " + files.key));
  // Set only after both files have loaded, so a failure leaves the former setting in place.
  tls_ = std::move(context);
  return {};
}

pantograph::Result<unsigned short> Server::listen(unsigned short port, const std::string& host) {
  beast::error_code ec;
  // Parses dotted numbers only and resolves no names: "localhost" is an error.
  auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return pantograph::fail(pantograph::Error(ec.message()).wrap("could not listen on " + host));
  tcp::endpoint endpoint{address, port};
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // An acceptor left open would make the open() of a later listen() fail.
    acceptor_.close();
    return pantograph::fail(pantograph::Error(ec.message()).wrap("could not listen on " + host + ":" + std::to_string(port)));
  }
  // For port 0 this is where the port picked by the system becomes known.
  unsigned short bound = acceptor_.local_endpoint(ec).port();
  if (ec) return pantograph::fail(pantograph::Error(ec.message()).wrap("could not read the listening port"));
  accept();
  return bound;
}

void Server::close() {
  beast::error_code ec;
  acceptor_.close(ec);
}

void Server::accept() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    // close() aborts a pending accept, but one that had already completed arrives without an
    // error; is_open() catches that case.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // nothing to serve
    } else if (tls_) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(frontEnd_, role_, std::move(socket), *tls_)->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(frontEnd_, role_, std::move(socket))->start();
    }
    // Reached after a failed accept too, so one bad connection does not stop the listener.
    accept();
  });
}

}  // namespace standin
