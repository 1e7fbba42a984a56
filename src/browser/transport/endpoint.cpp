#include "browser/transport/endpoint.hpp"

#include <cctype>
#include <charconv>
#include <optional>

#include "base/text_format.hpp"

namespace pantograph {

namespace {

std::optional<unsigned short> portNumber(std::string_view port) {
  unsigned long number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
  return static_cast<unsigned short>(number);
}

Error invalidPort(std::string_view port) { return Error("invalid port " + quote(port)); }

std::string defaultPort(std::string_view scheme) { return scheme == "https" || scheme == "wss" ? "443" : "80"; }

// The parts of a reference: each present or not, as the generic syntax tells them apart.
struct Reference {
  std::optional<std::string_view> authority;  // after "//"
  std::string_view path;
  std::optional<std::string_view> query;  // with its "?"
};

// Splits what follows "scheme:" (or the whole of a relative reference); the fragment is dropped.
Reference splitReference(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  Reference out;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?");
    out.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t question = rest.find('?');
  out.path = rest.substr(0, question);
  if (question != std::string_view::npos) out.query = rest.substr(question);
  return out;
}

// Host and port of an authority, the user information dropped.
Result<Url> splitAuthority(std::string_view scheme, std::string_view authority) {
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  Url out;
  out.scheme = std::string(scheme);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid host " + quote(authority));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("invalid host " + quote(authority));
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("no host");
  if (host.find_first_of("[]") != std::string_view::npos) return fail("invalid host " + quote(host));
  out.host = std::string(host);
  if (!port || port->empty()) {
    out.port = defaultPort(scheme);
  } else if (!portNumber(*port)) {
    return fail(invalidPort(*port));
  } else {
    out.port = std::string(*port);
  }
  return out;
}

void dropLastSegment(std::string& out) {
  std::size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// The path without its "." and ".." segments, by the generic syntax's algorithm.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

std::string targetOf(std::string path, std::optional<std::string_view> query) {
  if (path.empty()) path = "/";
  if (query) path.append(*query);
  return path;
}

}  // namespace

std::string Url::hostAndPort() const { return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + port; }

std::string Url::text() const { return scheme + "://" + hostAndPort() + target; }

std::string urlScheme(std::string_view reference) {
  std::size_t colon = reference.find(':');
  if (colon == 0 || colon == std::string_view::npos) return "";
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(reference[i]);
    bool allowed = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) return "";
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

Result<Url> splitUrl(std::string_view url) {
  std::string scheme = urlScheme(url);
  if (scheme.empty()) return fail("missing protocol scheme");
  Reference parts = splitReference(url.substr(scheme.size() + 1));
  if (!parts.authority) return fail("no host");
  auto out = splitAuthority(scheme, *parts.authority);
  if (!out) return out;
  out->target = targetOf(std::string(parts.path), parts.query);
  return out;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  std::string scheme = urlScheme(reference);
  if (!scheme.empty()) {
    auto absolute = splitUrl(reference);
    if (!absolute) return absolute;
    std::string_view target = absolute->target;
    std::size_t question = target.find('?');
    absolute->target =
        removeDotSegments(target.substr(0, question)) + std::string(target.substr(std::min(question, target.size())));
    return absolute;
  }
  Reference parts = splitReference(reference);
  std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  Url out = base;
  if (parts.authority) {
    auto authority = splitAuthority(base.scheme, *parts.authority);
    if (!authority) return authority;
    out = std::move(*authority);
    out.target = targetOf(removeDotSegments(parts.path), parts.query);
  } else if (parts.path.empty()) {
    // "?query" or "#fragment" alone: the base's path, and its query unless there is a new one.
    if (parts.query) out.target = targetOf(std::string(basePath), parts.query);
  } else if (parts.path.starts_with('/')) {
    out.target = targetOf(removeDotSegments(parts.path), parts.query);
  } else {
    std::string merged(basePath.substr(0, basePath.rfind('/') + 1));
    merged.append(parts.path);
    out.target = targetOf(removeDotSegments(merged), parts.query);
  }
  return out;
}

Result<unsigned short> parsePort(std::string_view port) {
  auto number = portNumber(port);
  if (!number) return fail(invalidPort(port));
  return *number;
}

}  // namespace pantograph
