#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

// Who owns the other end of a TCP connection to a peer on this machine, as the kernel lists
// its sockets in /proc/net/tcp (and tcp6): a local user's program can take a port on loopback
// before the one the process means to reach, and the socket that accepted a connection belongs
// to the user whose program listens.
namespace pantograph {

// One end of a TCP connection: its address as the kernel's tables write it (32-bit words in
// the socket address's own byte order: one for IPv4, four for IPv6) and its port.
struct SocketEnd {
  std::array<std::uint32_t, 4> words{};
  int wordCount = 1;
  std::uint16_t port = 0;
};

// The end that `address` (an AF_INET or AF_INET6 socket address) names; empty for another family.
std::optional<SocketEnd> socketEnd(const sockaddr* address);

// The owner (uid) of the socket in `table` (the text of /proc/net/tcp or tcp6) whose local end
// is `server` and whose remote end is `client`, in the states of a connection the server's side
// has taken (established, or received and not yet accepted). When rows disagree, one that is not
// root's wins. Empty when no row matches.
std::optional<uid_t> acceptingSocketOwner(std::string_view table, const SocketEnd& server, const SocketEnd& client);

// The check of a connected TCP socket `fd` to a peer on this machine: the socket that accepted
// it belongs to the process's effective user or to root. Fails with an error of kind
// ForeignPeer that names the owner, or, when the kernel's table has no row of the connection
// (shortly after the connect it always has), with an ordinary error. `table` is the place of
// the IPv4 table; the IPv6 one is beside it with "6" added.
Result<void> checkPeerOwner(int fd, const std::string& table = "/proc/net/tcp");

}  // namespace pantograph
