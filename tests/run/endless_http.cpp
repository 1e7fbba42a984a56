// endless_http PORT LOG: listens on 127.0.0.1:PORT and answers every request with a chunked body
// that never ends, as something other than a browser might on the browser's port. It stops
// sending once the client goes away, or after 64 MiB (a client that read that far has no
// bound), closes that connection, and appends the number of body bytes it sent to LOG. Writes
// "listening" on standard output once it accepts connections; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr std::size_t sendCap = 64u << 20;
constexpr std::size_t chunkBytes = 64u << 10;

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the request's head (up to its blank line); false when the client went away first.
bool readHead(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The body's bytes sent until the client went away or the cap was reached.
std::size_t streamBody(int fd) {
  if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nTransfer-Encoding: chunked\r\n\r\n")) {
    return 0;
  }
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunkBytes);
  const std::string chunk = size + ("[" + std::string(chunkBytes - 1, ' ')) + "\r\n";
  std::size_t sent = 0;
  while (sent < sendCap && sendAll(fd, chunk)) sent += chunkBytes;
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: endless_http PORT LOG\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::perror("endless_http");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  while (true) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (readHead(client)) std::ofstream(argv[2], std::ios::app) << streamBody(client) << "\n";
    ::close(client);
  }
}
