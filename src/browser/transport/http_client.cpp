#include "browser/transport/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>

#include "base/socket_owner.hpp"
#include "base/text_format.hpp"
#include "browser/transport/tcp_endpoints.hpp"

namespace pantograph {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

constexpr int redirectLimit = 10;
// The bound of an exchange begun after the interruption: only clean-ups make one then (closing
// the tab), and a frozen browser must not hold up the exit kill for long.
constexpr std::chrono::milliseconds boundAfterInterruption{2'000};
constexpr std::size_t statusBodyBytes = 256;
// The browser's answers are small JSON texts (a list of a thousand tabs is well under 1 MiB);
// whatever answers on the port with more is not read to its end, endless as it may be.
constexpr std::uint64_t bodyLimit = 4 * 1024 * 1024;

// Where a Location header field sends the next request: any reference, resolved against the
// URL that was asked for; only http URLs are followed.
Result<Url> resolveLocation(const Url& from, std::string_view location) {
  std::string scheme = urlScheme(location);
  if (!scheme.empty() && scheme != "http") return fail("redirect to " + std::string(location) + ": unsupported protocol scheme");
  auto to = resolveReference(from, location);
  if (!to) return fail(to.error().wrap("redirect to " + std::string(location)));
  return to;
}

std::string headText(const http::request<http::empty_body>& request) {
  std::ostringstream out;
  out << request.base();
  return out.str();
}

std::string responseText(const Response& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

http::request<http::empty_body> makeRequest(HttpMethod method, const Url& url) {
  http::request<http::empty_body> request{method == HttpMethod::Put ? http::verb::put : http::verb::get, url.target, 11};
  // The browser answers only Host values that are an IP address or "localhost".
  request.set(http::field::host, url.hostAndPort());
  // A PUT announces its empty body, as HTTP/1.1 asks of methods that carry one.
  if (method == HttpMethod::Put) request.content_length(0);
  return request;
}

// Runs the one operation started on `io` until it ends.
void runOne(asio::io_context& io) {
  io.restart();
  io.run();
}

// A failed stage of an exchange. One that ran out of time is of kind TimedOut, so that the
// connection can give the browser up; one the interruption cancelled is the interruption's.
Error stageFailure(const beast::error_code& error, std::string_view stage, std::chrono::milliseconds timeout,
                   const WaitContext& context, bool cancelled) {
  if (cancelled) return context.interruptionError();
  if (error == http::error::body_limit) return Error(std::string(stage) + ": body larger than 4 MiB");
  if (error == beast::error::timeout) {
    return Error(std::string(stage) + ": timeout: no answer within " + durationText(timeout), ErrorKind::TimedOut);
  }
  return Error(std::string(stage) + ": " + error.message());
}

// One request and its response on a fresh network connection, within the context's deadline.
Result<Response> exchangeOnce(HttpMethod method, const Url& url, std::chrono::milliseconds timeout, const WaitContext& context) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code error;

  // The interruption cancels what the stream is doing, on this thread, through the context;
  // a stage that would start after it fails before it starts.
  std::atomic<bool> cancelled{false};
  auto wake = context.onInterrupt([&] {
    cancelled = true;
    asio::post(io, [&] { stream.cancel(); });
  });
  auto failed = [&](std::string_view stage) { return fail(stageFailure(error, stage, timeout, context, cancelled)); };

  auto endpoints = resolveEndpoints(url.host, url.port);
  if (!endpoints) return fail("dial tcp " + url.hostAndPort() + ": " + endpoints.error().text());

  if (cancelled) return failed("connect");
  stream.expires_at(*context.deadline());
  stream.async_connect(*endpoints, [&](const beast::error_code& e, const tcp::endpoint&) { error = e; });
  runOne(io);
  if (error || cancelled) return failed("connect");
  // Whoever listens on the port is handed what the run sends: only a program of this user or root.
  if (auto owner = checkPeerOwner(stream.socket().native_handle()); !owner) return fail(owner.error());

  auto request = makeRequest(method, url);
  http::async_write(stream, request, [&](const beast::error_code& e, std::size_t) { error = e; });
  runOne(io);
  if (error || cancelled) return failed("write");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(bodyLimit);
  http::async_read_header(stream, buffer, parser, [&](const beast::error_code& e, std::size_t) { error = e; });
  runOne(io);
  if (error || cancelled) return failed("read");
  // Beast (1.74) holds chunked bodies and bodies that end with the connection to the limit, but
  // not one whose length the header declares: the string would even be reserved at that length.
  if (parser.content_length() && *parser.content_length() > bodyLimit) {
    error = http::error::body_limit;
    return failed("read");
  }
  http::async_read(stream, buffer, parser, [&](const beast::error_code& e, std::size_t) { error = e; });
  runOne(io);
  if (error) return failed("read");

  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  return parser.release();
}

bool isRedirect(unsigned status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string methodWord(HttpMethod method) { return method == HttpMethod::Put ? "Put" : "Get"; }

}  // namespace

Result<std::string> httpExchange(HttpMethod method, const HttpTarget& target, std::string_view path,
                                 const Diagnostics& diagnostics, const WaitContext& context) {
  Url url{"http", target.host, target.port, path.starts_with("/") ? std::string(path) : "/" + std::string(path)};
  const std::string firstUrl = url.text();
  const auto firstRequest = makeRequest(method, url);
  const std::string head = headText(firstRequest);

  diagnostics.trace("URL:", firstUrl);
  diagnostics.traceHttp("REQUEST:", head);
  // Our requests use no transfer coding, so there is no "Transfer-Encoding:" line.
  if (firstRequest.find(http::field::content_length) != firstRequest.end()) {
    diagnostics.trace("Content-Length: from-headers");
  } else {
    diagnostics.trace("Content-Length:", 0);
  }
  diagnostics.trace();

  const bool cleanUp = context.interrupted();
  const std::chrono::milliseconds timeout = cleanUp ? std::min(target.timeout, boundAfterInterruption) : target.timeout;
  const WaitContext bounded = (cleanUp ? context.withoutInterruption() : context).within(timeout);
  std::optional<Error> failure;
  std::optional<Response> response;
  HttpMethod current = method;
  for (int redirects = 0;;) {
    auto once = exchangeOnce(current, url, timeout, bounded);
    if (!once) {
      failure = once.error().wrap(methodWord(method) + " " + quote(url.text()));
      break;
    }
    response = std::move(*once);
    auto location = response->find(http::field::location);
    if (!isRedirect(response->result_int()) || location == response->end()) break;
    auto value = location->value();
    auto next = resolveLocation(url, std::string_view(value.data(), value.size()));
    if (!next) {
      failure = Error(methodWord(method) + " " + quote(url.text()) + ": " + next.error().text());
      break;
    }
    url = *next;
    // As browsers do: 301, 302 and 303 repeat anything but GET as a GET.
    if (response->result_int() != 307 && response->result_int() != 308) current = HttpMethod::Get;
    if (++redirects >= redirectLimit) {
      failure = Error(methodWord(method) + " " + quote(url.text()) + ": stopped after 10 redirects");
      break;
    }
  }

  if (failure) diagnostics.trace("ERROR:", failure->text(), "REQUEST:", quote(head));
  if (response) diagnostics.traceHttp("RESPONSE:", responseText(*response));
  diagnostics.trace();

  if (failure) return fail(*failure);
  unsigned status = response->result_int();
  if (status == 304) return fail("Not modified");
  if (status < 200 || status > 399) {
    std::string reason(response->reason().data(), response->reason().size());
    if (reason.empty()) {
      auto standard = http::obsolete_reason(response->result());
      reason.assign(standard.data(), standard.size());
    }
    std::string text = "HTTP " + std::to_string(status) + " " + reason;
    if (!response->body().empty()) text += " " + response->body().substr(0, statusBodyBytes);
    return fail(text);
  }
  return std::move(response->body());
}

BrowserHttp::BrowserHttp(HttpTarget target, std::shared_ptr<const Diagnostics> diagnostics, std::string_view secret,
                         std::shared_ptr<ConnectionLoss> loss)
    : target_(std::move(target)), diagnostics_(std::move(diagnostics)), untraced_(false, secret), loss_(std::move(loss)) {}

Result<std::string> BrowserHttp::exchange(HttpMethod method, std::string_view path, const WaitContext& context) const {
  if (auto lost = loss_->error()) return fail(*lost);
  auto body = httpExchange(method, target_, path, traceEnded_ ? untraced_ : *diagnostics_, context);
  // The browser took the request and let the whole bound run out.
  if (!body && body.error().is(ErrorKind::TimedOut)) return fail(loss_->giveUp(body.error().text()));
  return body;
}

}  // namespace pantograph
