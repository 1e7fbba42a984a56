#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "standin/front_end.hpp"

// The HTTP side of the stand-in front end: accepts connections on 127.0.0.1 and serves
// each of them (keep-alive, many at once) on one io_context, asking FrontEnd for answers.
// Run the io_context on one thread only: the sessions share the FrontEnd without a lock.
namespace standin {

// The certificate chain (PEM, the server's own first) and private key of an HTTPS server.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

class Server {
 public:
  Server(boost::asio::io_context& io, FrontEndConfig config);
  // A listener that shares `frontEnd` with another server and serves as `role` (the login
  // origin's listener, say).
  Server(boost::asio::io_context& io, std::shared_ptr<FrontEnd> frontEnd, Listener role);

  const std::shared_ptr<FrontEnd>& frontEnd() const { return frontEnd_; }

  // Serves HTTPS with these files from the next listen() on; fails when they cannot be used.
  pantograph::Result<void> useTls(const TlsFiles& files);

  // Binds `host`:`port` (an IPv4 address; 0 picks a free port), starts accepting, and returns
  // the port. The connections are served while the io_context runs.
  pantograph::Result<unsigned short> listen(unsigned short port, const std::string& host = "127.0.0.1");

  // Stops accepting. Open connections end when the io_context stops.
  void close();

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<FrontEnd> frontEnd_;
  Listener role_ = Listener::FrontEnd;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // none: plain HTTP
};

}  // namespace standin
