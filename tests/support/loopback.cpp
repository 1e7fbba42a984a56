/*
 * Finds an unused loopback port by binding a socket to it, without ever listening, and closing
 * that socket again.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pantograph::testing_support {

std::string closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Zeroing leaves the port at 0, which asks the kernel to choose one; getsockname then writes the
  // choice back here.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  close(fd);
  if (!bound) throw std::runtime_error("no loopback port to be had");
  return std::to_string(ntohs(address.sin_port));
}

}  // namespace pantograph::testing_support
