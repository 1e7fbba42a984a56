// tessel-standin: a small web server that stands in for the monitoring front end and its
// tessel diagram module, so the screenshot tool can be tried and tested without one.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "standin/front_end.hpp"
#include "standin/server.hpp"

namespace {

constexpr std::string_view usage = R"(Usage: tessel-standin [options]

Serves a stand-in of the monitoring front end with its tessel diagram module on 127.0.0.1:
  <base>/tessel/view?name=NAME   the diagram view (login needed; draws an svg, then logs
                                 "[Tessel] Diagram View loaded - NAME" on the console)
  <base>/authentication/login    the login form
  <base>/dashboard               the page shown after a login without a redirect target
Diagram sizes by name: "large" 4000x3000, "size-WxH" W x H (anything may follow H's digits),
"nosvg" no svg, else 1200x800; "silent" is drawn but never writes its load notice; "missing"
is neither drawn nor announced; "forged-lines" writes console text with line breaks and
terminal controls (ESC, C1) before its notice. The name is read from the query as PHP reads it: %XX escapes
decoded, "+" a blank.
Names of views that misbehave, as a broken or compromised front end's would:
  navigate-away-blank-N   N ms after its notice the page goes to about:blank (0: at once)
  navigate-away-page-N    ... to the dashboard, a page without svg
  download-FILE           the view is answered as an attachment named FILE
                          (Content-Disposition: attachment), e.g. download-evil.sh
  popups                  after its notice the page opens two pop-ups, each of which opens
                          two more, without end
  console-flood           the page writes to its console without end, never announced
                          (500 lines of 16 KB at a time)
  console-flood-short     ... in short lines ("flood N")
  dialog-KIND-before      a dialog (KIND alert, confirm or prompt) before the notice
  dialog-KIND-after       ... right after the notice
  dialog-beforeunload     the page asks before it is left
  hang                    the server never answers the view (the request is held)
  busy-before-notice      the page's script loops without end once drawn, never announced
  busy-after-notice       ... right after its notice
  slow-N                  the server answers the view after N ms (at most 600000)

Options:
  --port N        port to listen on; 0 picks a free one (default 0). The first line on
                  stdout tells the port: "listening on 127.0.0.1:PORT"
  --user U        login user name (default "tessel")
  --pass P        login password (default "secret")
  --base PATH     base path of all pages (default "/icingaweb2")
  --report FILE   after each login attempt, append one JSON line with the received
                  "username" and "password" form fields to FILE
  --delay-ms N    milliseconds from page load until the diagram is drawn (default 300)
  --session-views N
                  a session ends once it has shown N diagram views, so the next view
                  asks for a login again (default 0: sessions never end)
  --tls-cert FILE serve HTTPS with this certificate chain (PEM, the server's own first);
                  needs --tls-key. The first line on stdout then reads "listening on
                  https://127.0.0.1:PORT"
  --tls-key FILE  the private key of --tls-cert (PEM)
  --login-origin http://HOST:PORT
                  the login form is served on that origin (HOST an IPv4 address of the
                  loopback, e.g. http://127.0.0.2:8081) by a second listener, and the front
                  end sends the browser there to log in; what is POSTed there goes to
                  --report too, and logs nobody in. Its first line on stdout reads
                  "login origin listening on HOST:PORT", after the front end's
  --login-dialog KIND
                  the login form's submit opens a dialog first (alert, confirm or prompt)
  --help          show this help and exit

Runs until SIGTERM or SIGINT, then exits 0. Logs one line per request to stderr.
)";

struct Options {
  unsigned short port = 0;
  standin::FrontEndConfig config;
  standin::TlsFiles tls;
  std::optional<standin::OriginAddress> loginOrigin;
  bool help = false;
};

// Accepts a whole decimal number from 0 to max. "80x" fails because parsing stops before the end,
// "" and "+5" because from_chars finds no number, and a value too big for long through the error
// code.
std::optional<long> parseNumber(std::string_view text, long max) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > max) return std::nullopt;
  return value;
}

pantograph::Result<Options> readOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string_view key = arg;
    std::optional<std::string_view> value;
    if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      key = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    bool known = key == "--port" || key == "--user" || key == "--pass" || key == "--base" || key == "--report" ||
                 key == "--delay-ms" || key == "--session-views" || key == "--tls-cert" || key == "--tls-key" ||
                 key == "--login-origin" || key == "--login-dialog";
    if (!known) return pantograph::fail("unknown option " + std::string(arg));
    if (!value) {
      if (i + 1 >= argc) return pantograph::fail("option " + std::string(key) + " needs a value");
      value = argv[++i];
    }
    if (key == "--port") {
      auto port = parseNumber(*value, 65535);
      if (!port) return pantograph::fail("--port needs a number from 0 to 65535");
      options.port = static_cast<unsigned short>(*port);
    } else if (key == "--delay-ms") {
      auto delay = parseNumber(*value, 600000);
      if (!delay) return pantograph::fail("--delay-ms needs a number from 0 to 600000");
      options.config.delayMs = static_cast<int>(*delay);
    } else if (key == "--session-views") {
      auto views = parseNumber(*value, 1000000);
      if (!views) return pantograph::fail("--session-views needs a number from 0 to 1000000");
      options.config.sessionViews = static_cast<int>(*views);
    } else if (key == "--user") {
      options.config.user = std::string(*value);
    } else if (key == "--pass") {
      options.config.pass = std::string(*value);
    } else if (key == "--report") {
      options.config.reportPath = std::string(*value);
    } else if (key == "--tls-cert") {
      options.tls.certificate = std::string(*value);
    } else if (key == "--tls-key") {
      options.tls.key = std::string(*value);
    } else if (key == "--login-origin") {
      auto origin = standin::parseLoginOrigin(*value);
      if (!origin) return pantograph::fail(origin.error().wrap("--login-origin"));
      options.config.loginOrigin = std::string(*value);
      options.loginOrigin = *origin;
    } else if (key == "--login-dialog") {
      if (*value != "alert" && *value != "confirm" && *value != "prompt") {
        return pantograph::fail("--login-dialog needs alert, confirm or prompt");
      }
      options.config.loginDialog = std::string(*value);
    } else {
      auto base = standin::normalizeBase(*value);
      if (!base) return pantograph::fail(base.error().wrap("--base"));
      options.config.base = *base;
    }
  }
  if (options.tls.certificate.empty() != options.tls.key.empty()) return pantograph::fail("--tls-cert and --tls-key go together");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = readOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "tessel-standin: %s\nTry tessel-standin --help\n", options.error().text().c_str());
    return 2;
  }
  if (options->help) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }

  boost::asio::io_context io;
  standin::Server server(io, options->config);
  const bool tls = !options->tls.certificate.empty();
  if (tls) {
    if (auto used = server.useTls(options->tls); !used) {
      std::fprintf(stderr, "tessel-standin: %s\n", used.error().text().c_str());
      return 1;
    }
  }
  auto port = server.listen(options->port);
  if (!port) {
    std::fprintf(stderr, "tessel-standin: %s\n", port.error().text().c_str());
    return 1;
  }
  std::optional<standin::Server> loginServer;
  if (options->loginOrigin) {
    loginServer.emplace(io, server.frontEnd(), standin::Listener::LoginOrigin);
    auto loginPort = loginServer->listen(options->loginOrigin->port, options->loginOrigin->host);
    if (!loginPort) {
      std::fprintf(stderr, "tessel-standin: %s\n", loginPort.error().text().c_str());
      return 1;
    }
  }
  // The handlers are in place before anyone learns the port, so a stop that follows at once
  // is still a clean one.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.close();
    if (loginServer) loginServer->close();
    io.stop();
  });
  std::printf(tls ? "listening on https://127.0.0.1:%u\n" : "listening on 127.0.0.1:%u\n", static_cast<unsigned>(*port));
  if (options->loginOrigin) {
    std::printf("login origin listening on %s:%u\n", options->loginOrigin->host.c_str(),
                static_cast<unsigned>(options->loginOrigin->port));
  }
  std::fflush(stdout);
  io.run();
  return 0;
}
