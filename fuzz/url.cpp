// The URL splitter and the resolution of a reference, as a Location header field or a page's
// WebSocket URL may bring them. The input is a URL; with a line feed in it, the part before is
// the base URL and the part after a reference to resolve against it (otherwise the input is
// also resolved against a fixed base). Checks: every URL that comes out has a lower-case scheme,
// a host without "/", "?", "#", "@" or brackets, a port of 1 to 65535, a target that starts
// with "/" and holds no "#"; and its text splits back into the same parts.
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/transport/endpoint.hpp"
#include "check.hpp"

namespace {

using fuzz::check;

bool isLower(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

void checkUrl(const pantograph::Result<pantograph::Url>& url) {
  if (!url) {
    check(!url.error().text().empty());
    return;
  }
  check(!url->scheme.empty() && isLower(url->scheme));
  check(!url->host.empty() && url->host.find_first_of("/?#@[]") == std::string::npos);
  check(pantograph::parsePort(url->port).has_value());
  check(url->target.starts_with('/') && url->target.find('#') == std::string::npos);

  auto again = pantograph::splitUrl(url->text());
  check(again.has_value());
  check(again->scheme == url->scheme && again->host == url->host && again->port == url->port && again->target == url->target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  if (newline == std::string::npos) {
    auto url = pantograph::splitUrl(input);
    checkUrl(url);
    auto base = pantograph::splitUrl("http://127.0.0.1:9222/json/list?x=1");
    checkUrl(pantograph::resolveReference(*base, input));
    return 0;
  }
  auto base = pantograph::splitUrl(std::string_view(input).substr(0, newline));
  checkUrl(base);
  if (base) checkUrl(pantograph::resolveReference(*base, std::string_view(input).substr(newline + 1)));
  return 0;
}
