/*
 * Checks how the user behind the server's end of a loopback TCP connection is found, first in
 * tables written out as strings, then on real sockets. The string cases call acceptingSocketOwner
 * directly and need no special rights. The socket tests fork a listener with listenAs, which sends
 * its port back over a pipe, then connect to that port and hand the connected descriptor to
 * checkPeerOwner. A test that forks a listener has to kill and reap it, since the child sleeps
 * until a signal ends it.
 */
#include "base/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pantograph {
namespace {

// Takes the port in host order, as the tests write it, and stores it in network order. The address
// must be numeric: inet_pton resolves no host names.
SocketEnd ipv4(const char* address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, address, &in.sin_addr);
  return *socketEnd(reinterpret_cast<const sockaddr*>(&in));
}

SocketEnd ipv6(const char* address, std::uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &in6.sin6_addr);
  return *socketEnd(reinterpret_cast<const sockaddr*>(&in6));
}

const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A row as the kernel writes it (little-endian words: 127.0.0.1 is 0100007F).
std::string row(const std::string& local, const std::string& remote, const std::string& state, const std::string& uid) {
  // The uid is the eighth field of a row but the tenth name in the header, because the row joins
  // the two queues, and the timer and its time, with colons.
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 31337 1 0000000000000000 20 4 30 10 -1\n";
}

// Our connection from 127.0.0.1:50000 (C350) to 127.0.0.1:9222 (2406): the server's side is the
// row whose local end is 9222 and whose remote end is our port, not our own mirrored row, the
// listener or a closed connection that had the same ends.
TEST(AcceptingSocketOwner, IsTheServerSideRowOfTheConnection) {
  // The address bytes 7F 00 00 01, loaded as one word, give 0x0100007F only on a little-endian
  // machine. The port plays no part in this check.
  if (ipv4("127.0.0.1", 1).words[0] != 0x0100007F) GTEST_SKIP() << "the rows below are written for a little-endian machine";
  const SocketEnd server = ipv4("127.0.0.1", 9222), client = ipv4("127.0.0.1", 50000);
  const std::string listener = row("0100007F:2406", "00000000:0000", "0A", "65534");
  // Our mirrored row carries uid 0, so a lookup that took it by mistake would answer 0 and fail
  // the cases that expect another owner or none.
  const std::string ours = row("0100007F:C350", "0100007F:2406", "01", "0");
  struct Case {
    std::string what;
    std::string table;
    std::optional<uid_t> owner;
  };
  // States 01 (established) and 03 (handshake under way) yield an owner; 0A (listening) and 06 do
  // not. Port C351 is 50001, one off the client's. Where two rows match, with uids 0 and 65534,
  // the answer is 65534: root's row must not hide another user's. Rows with an unreadable uid or
  // address count as no match.
  const std::vector<Case> cases = {
      {"established", header + listener + ours + row("0100007F:2406", "0100007F:C350", "01", "65534"), 65534},
      {"not yet accepted", header + listener + ours + row("0100007F:2406", "0100007F:C350", "03", "1000"), 1000},
      {"only listening", header + listener + ours, std::nullopt},
      {"another client's port", header + listener + ours + row("0100007F:2406", "0100007F:C351", "01", "65534"), std::nullopt},
      // TIME_WAIT rows are listed as root's, whoever had them.
      {"a closed connection of the same ends", header + ours + row("0100007F:2406", "0100007F:C350", "06", "0"), std::nullopt},
      {"rows that disagree",
       header + row("0100007F:2406", "0100007F:C350", "01", "0") + row("0100007F:2406", "0100007F:C350", "03", "65534"), 65534},
      {"a broken row", header + "   0: 0100007F:2406 0100007F:C350 01 x\n" + row("0100007F:2406", "zz:C350", "01", "7"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(acceptingSocketOwner(c.table, server, client), c.owner);
  }
  const std::string six = "00000000000000000000000001000000";  // ::1
  EXPECT_EQ(acceptingSocketOwner(header + row(six + ":2406", six + ":C350", "01", "42"), ipv6("::1", 9222), ipv6("::1", 50000)),
            42u);
  // The ports match here, but the IPv6 loopback row must not answer for an IPv4 connection.
  EXPECT_EQ(acceptingSocketOwner(header + row(six + ":2406", six + ":C350", "01", "42"), server, client), std::nullopt);
}

// A listener on loopback in a child process of a given user; returns its port and pid.
std::pair<std::uint16_t, pid_t> listenAs(uid_t uid) {
  int ready[2];
  if (pipe(ready) != 0) return {0, -1};
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // The group goes first: once the user id is no longer root, the process may not change its
    // group ids freely.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) std::_Exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    // The port in the address is zero, so the kernel picks a free one at bind, and getsockname
    // reads it back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0)
      std::_Exit(4);
    std::uint16_t port = ntohs(in.sin_port);
    if (write(ready[1], &port, sizeof port) != sizeof port) std::_Exit(5);
    pause();  // accepted by the kernel; the test kills it
    std::_Exit(0);
  }
  // The parent has to drop its own write end, or the read below would block forever when the child
  // exits before it has written a port.
  close(ready[1]);
  std::uint16_t port = 0;
  if (read(ready[0], &port, sizeof port) != sizeof port) port = 0;
  close(ready[0]);
  return {port, child};
}

// The check runs while the connection is still open, so that its row can be found; the descriptor
// is closed on both paths.
Result<void> connectAndCheck(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return fail("connect failed");
  }
  auto checked = checkPeerOwner(fd);
  close(fd);
  return checked;
}

// Real sockets on loopback: a listener of our own user, of root, and of another user (uid
// 65534), whose connection is refused with an error of its own kind that names the owner.
TEST(CheckPeerOwner, RefusesOnlyAnotherUsersListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  struct Case {
    uid_t listener;
    bool refused;
  };
  for (const Case& c : {Case{0, false}, Case{65534, true}}) {
    SCOPED_TRACE(c.listener);
    auto [port, child] = listenAs(c.listener);
    ASSERT_NE(port, 0);
    auto checked = connectAndCheck(port);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (!c.refused) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
      continue;
    }
    // The kind is tested apart from the text, so a failure of another sort cannot pass for a
    // refusal.
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().is(ErrorKind::ForeignPeer));
    EXPECT_EQ(checked.error().text(), "refused: 127.0.0.1:" + std::to_string(port) +
                                          " is held by another user (uid 65534), who would be handed the password; "
                                          "-private-browser runs a browser of the run's own");
  }
  // An ordinary user meets root's listener: root may hold the port.
  auto [port, child] = listenAs(0);
  int status = 0;
  // Dropping root cannot be undone, so a second child does it and reports through its exit status:
  // 0 for a pass, 1 for a failed check, 3 if the user could not be changed.
  pid_t checker = fork();
  if (checker == 0) {
    if (setresuid(65534, 65534, 65534) != 0) std::_Exit(3);
    std::_Exit(connectAndCheck(port) ? 0 : 1);
  }
  waitpid(checker, &status, 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CheckPeerOwner, AConnectionNotInTheTableIsNoPass) {
  auto [port, child] = listenAs(geteuid());
  ASSERT_NE(port, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  // This pass shows that the connection itself is in order, so the failure that follows comes from
  // the table alone.
  EXPECT_TRUE(checkPeerOwner(fd).has_value());
  // Reading /dev/null gives an empty table. An owner that cannot be determined is an error, yet
  // not a ForeignPeer one, since no other user was found.
  auto missing = checkPeerOwner(fd, "/dev/null");
  close(fd);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().is(ErrorKind::ForeignPeer));
  EXPECT_EQ(missing.error().text(),
            "cannot tell who owns the socket on 127.0.0.1:" + std::to_string(port) + ": the connection is not in /dev/null");
}

}  // namespace
}  // namespace pantograph
