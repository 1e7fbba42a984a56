/*
 * Finds out which user holds the far end of a connected socket, by looking up that end's own row
 * in the kernel's TCP table. checkPeerOwner asks the socket for both addresses, turns them into
 * SocketEnd values with socketEnd, reads the table and passes all three to acceptingSocketOwner,
 * which parses the rows and compares their ends. The wanted row describes the connection from the
 * other side, so the roles swap: the peer's address is its local end and this process's address
 * its remote end. Both sources must yield one form for the comparison to work: address words with
 * their bytes as in memory, ports in host order.
 */
#include "base/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/posix.hpp"

namespace pantograph {

namespace {

// The states, as the table writes them, in which the row belongs to the socket that took the
// connection: established (a full socket, whose owner is the listener's), and received but
// not yet accepted (listed with the listener's owner). The others are left out: a socket in
// TIME_WAIT, for one, is listed as root's whoever had it.
constexpr std::string_view established = "01";
constexpr std::string_view received = "03";

// The whole text must be a number that fits T. from_chars stops at the first foreign character, so
// "12x" fails only through the check of `end`; by then `value` has been written, so it counts only
// after true.
template <class T>
bool parseNumber(std::string_view text, T& value, int base) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0100007F:2406" (IPv4) or 32 hexadecimal digits, ":" and the port (IPv6).
std::optional<SocketEnd> parseEnd(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  SocketEnd end;
  end.wordCount = static_cast<int>(hex.size() / 8);
  for (int i = 0; i < end.wordCount; ++i) {
    // Each group of eight digits is one word as the machine holds it: on a little-endian machine
    // "0100007F" gives 0x0100007F, whose bytes in memory are 7F 00 00 01, the same word that
    // socketEnd copies for 127.0.0.1.
    if (!parseNumber(hex.substr(static_cast<std::size_t>(i) * 8, 8), end.words[static_cast<std::size_t>(i)], 16))
      return std::nullopt;
  }
  // The port is written as a plain hexadecimal number, without swapped bytes: "2406" is 9222.
  if (!parseNumber(text.substr(colon + 1), end.port, 16)) return std::nullopt;
  return end;
}

// Ends of different families never match, not even an IPv4 address and its IPv6-mapped form. Only
// the words in use are compared.
bool sameEnd(const SocketEnd& a, const SocketEnd& b) {
  if (a.wordCount != b.wordCount || a.port != b.port) return false;
  for (int i = 0; i < a.wordCount; ++i) {
    if (a.words[static_cast<std::size_t>(i)] != b.words[static_cast<std::size_t>(i)]) return false;
  }
  return true;
}

// A run of blanks is one separator, so the padding before a row's first column makes no empty
// field. The parts are views into `line` and live no longer than its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return parts;
    // The last field has no blank after it; min turns npos into the end of the line.
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    parts.push_back(line.substr(at, end - at));
    at = end;
  }
}

// "127.0.0.1:9222" or "[::1]:9222".
std::string endText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  // Anything but IPv4 is read as IPv6 here; checkPeerOwner calls this only after socketEnd has
  // ruled out other families.
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

}  // namespace

std::optional<SocketEnd> socketEnd(const sockaddr* address) {
  SocketEnd end;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // The address is copied byte for byte, without ntohl, to equal the table's words; `wordCount`
    // is already 1.
    std::memcpy(end.words.data(), &in->sin_addr, 4);
    end.port = ntohs(in->sin_port);
    return end;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(end.words.data(), &in6->sin6_addr, 16);
    end.wordCount = 4;
    end.port = ntohs(in6->sin6_port);
    return end;
  }
  return std::nullopt;
}

std::optional<uid_t> acceptingSocketOwner(std::string_view table, const SocketEnd& server, const SocketEnd& client) {
  std::optional<uid_t> owner;
  for (std::size_t at = 0; at < table.size();) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const auto row = fields(table.substr(at, end - at));
    // Moved on before the checks, so that each `continue` below goes to the next row. A last row
    // without a line feed puts `at` past the end, which ends the loop.
    at = end + 1;
    // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
    if (row.size() < 8 || (row[3] != established && row[3] != received)) continue;
    // The table's heading does not get this far: its fourth column is no state.
    const auto local = parseEnd(row[1]), remote = parseEnd(row[2]);
    if (!local || !remote || !sameEnd(*local, server) || !sameEnd(*remote, client)) continue;
    uid_t uid = 0;
    if (!parseNumber(row[7], uid, 10)) continue;
    // The first match stands unless it is root's: uids 0 then 1000 give 1000, and so do 1000 then
    // 0. This matters because checkPeerOwner accepts root, which must not hide another user's row.
    if (!owner || *owner == 0) owner = uid;
  }
  return owner;
}

Result<void> checkPeerOwner(int fd, const std::string& table) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mineLength = sizeof mine, theirsLength = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0) return fail(posixError("getsockname", errno));
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) return fail(posixError("getpeername", errno));
  const auto client = socketEnd(reinterpret_cast<const sockaddr*>(&mine));
  const auto server = socketEnd(reinterpret_cast<const sockaddr*>(&theirs));
  if (!client || !server) return fail("cannot tell who owns the peer of a socket that is neither IPv4 nor IPv6");
  const std::string file = theirs.ss_family == AF_INET6 ? table + "6" : table;
  auto text = readFile(file);
  if (!text) return fail(posixError("open " + file, text.error()));
  // The search works on views into `text`, which therefore has to stay alive during the call; the
  // uid it returns is a copy.
  const auto owner = acceptingSocketOwner(*text, *server, *client);
  const std::string peer = endText(theirs);
  // An unknown owner is a failure too: the check succeeds only with a row that names an accepted
  // user.
  if (!owner) return fail("cannot tell who owns the socket on " + peer + ": the connection is not in " + file);
  if (*owner != ::geteuid() && *owner != 0) {
    return fail(Error("refused: " + peer + " is held by another user (uid " + std::to_string(*owner) +
                          "), who would be handed the password; -private-browser runs a browser of the run's own",
                      ErrorKind::ForeignPeer));
  }
  return {};
}

}  // namespace pantograph
