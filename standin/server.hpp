#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "base/error.hpp"
#include "standin/front_end.hpp"

// The HTTP side of the stand-in front end: accepts connections on 127.0.0.1 and serves
// each of them (keep-alive, many at once) on one io_context, asking FrontEnd for answers.
// Run the io_context on one thread only: the sessions share the FrontEnd without a lock.
namespace standin {

class Server {
 public:
  Server(boost::asio::io_context& io, FrontEndConfig config);

  // Binds 127.0.0.1:`port` (0 picks a free port), starts accepting, and returns the port.
  // The connections are served while the io_context runs.
  pantograph::Result<unsigned short> listen(unsigned short port);

  // Stops accepting. Open connections end when the io_context stops.
  void close();

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<FrontEnd> frontEnd_;
};

}  // namespace standin
