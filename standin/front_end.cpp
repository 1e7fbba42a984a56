/*
 * Answers the HTTP requests of a small web site: a view page, a dashboard and a login, kept apart
 * by a cookie session. A request enters at handle, which picks the answering method by listener.
 * The front end's side strips the base path and routes by the rest; the view and dashboard need a
 * live entry in sessions_, else the browser goes to the login with its target in the redirect
 * field. A correct login adds the entry and sends the browser back to that target. With a login
 * origin configured, logins go there instead, and no session comes of them.
 */
#include "standin/front_end.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "standin/pages.hpp"
#include "standin/text_codec.hpp"

namespace standin {

namespace http = boost::beast::http;

namespace {

// These paths are matched after the base is cut off, so each begins with a slash and holds no
// base.
constexpr std::string_view viewPath = "/tessel/view";
constexpr std::string_view loginPath = "/authentication/login";
constexpr std::string_view dashboardPath = "/dashboard";
constexpr std::string_view spinnerPath = "/img/spinner.gif";
constexpr std::string_view popupPath = "/popup";

// A file name as it may stand in a quoted header parameter: quotes, reverse solidi and
// controls left out (the filename* parameter carries it whole).
std::string quotedFileName(std::string_view name) {
  std::string out;
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass the test below; as negative chars they
  // would be dropped. For example, a"b\c becomes abc.
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') out += static_cast<char>(c);
  }
  return out;
}

std::string newSessionToken() {
  std::random_device random;
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string token;
  // 32 hex digits of 4 random bits each make 128 bits, in characters that need no quoting in a
  // cookie.
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[nibble(random)];
  return token;
}

// The reply takes the request's HTTP version. Callers add their headers and body first and call
// prepare_payload last, as it derives Content-Length from the body.
Response makeResponse(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.set(http::field::server, "tessel-standin");
  return response;
}

Response html(const Request& request, http::status status, std::string body) {
  Response response = makeResponse(request, status);
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// A 302, which browsers follow with a GET even after a POST, so a submitted login form can be
// answered with it as well.
Response redirect(const Request& request, const std::string& location) {
  Response response = makeResponse(request, http::status::found);
  response.set(http::field::location, location);
  response.set(http::field::cache_control, "no-store");
  response.prepare_payload();
  return response;
}

Response notAllowed(const Request& request, std::string_view allow) {
  Response response = makeResponse(request, http::status::method_not_allowed);
  // HTTP requires a 405 to name the permitted methods in Allow.
  response.set(http::field::allow, std::string(allow));
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "method not allowed\n";
  response.prepare_payload();
  return response;
}

// Only targets below the base are followed after a login: no scheme, no host, no path
// that leaves the base by starting with a slash.
bool isRelativeTarget(std::string_view target) {
  // The backslash counts as a slash because browsers read it so in http URLs. An empty target is
  // refused too, which sends the caller to its default page.
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  std::size_t end = target.find_first_of("/?#");
  return target.substr(0, end).find(':') == std::string_view::npos;
}

}  // namespace

// The result is empty or begins with a slash, and never ends with one: "/app//" becomes "/app",
// and "/" becomes the empty base.
pantograph::Result<std::string> normalizeBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!base.empty() && base.front() != '/') return pantograph::fail("base path must begin with \"/\"");
  for (unsigned char c : base) {
    // The base goes into URLs and into the cookie's Path: a question mark or hash would end the
    // URL's path, and a semicolon the cookie attribute.
    if (c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == ';' || c == ',') {
      return pantograph::fail("base path holds a character not allowed in a cookie path");
    }
  }
  return std::string(base);
}

// The base must already have the form normalizeBase gives. With "/app/", a request for
// "/app/dashboard" would not be found, since routing expects a slash right after the base.
FrontEnd::FrontEnd(FrontEndConfig config) : config_(std::move(config)) {}

pantograph::Result<OriginAddress> parseLoginOrigin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  auto bad = [&] { return pantograph::fail("a login origin is http://HOST:PORT, HOST an IPv4 address of the loopback"); };
  if (!origin.starts_with(scheme)) return bad();
  std::string_view rest = origin.substr(scheme.size());
  std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return bad();
  OriginAddress address{std::string(rest.substr(0, colon)), 0};
  std::string_view port = rest.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole rest: "8080/" stops early and fails, as does an empty port. The
  // range is checked before the cast, which would otherwise turn 65537 into 1.
  if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) return bad();
  address.port = static_cast<unsigned short>(value);
  boost::system::error_code invalid;
  auto ip = boost::asio::ip::make_address_v4(address.host, invalid);
  if (invalid || !ip.is_loopback()) return bad();
  return address;
}

// The front end's side also gets the answer itself, because a view page may set its hold and
// delay; for the login origin these keep their defaults.
Answer FrontEnd::handle(const Request& request, Listener listener) {
  Answer how;
  how.response = listener == Listener::LoginOrigin ? loginOriginAnswer(request) : frontEndAnswer(request, how);
  return how;
}

// The login origin serves the login form and takes its answer; nothing else.
Response FrontEnd::loginOriginAnswer(const Request& request) {
  std::string_view target = stdView(request.target());
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  if (path != config_.base + std::string(loginPath)) return html(request, http::status::not_found, notFoundPageHtml());
  if (request.method() == http::verb::get) {
    std::string redirectTarget = fieldValue(parseFields(query, true), "redirect").value_or("");
    LoginPage page{
        .base = config_.base, .suffix = randomFormSuffix(), .redirect = redirectTarget, .submitDialog = config_.loginDialog};
    return html(request, http::status::ok, loginPageHtml(page));
  }
  if (request.method() != http::verb::post) return notAllowed(request, "GET, POST");
  Fields form = parseFields(request.body(), true);
  // The fields are reported but not compared with the configured user, so even the right password
  // gets the failed form.
  reportLogin(fieldValue(form, "username").value_or(""), fieldValue(form, "password").value_or(""));
  // Whatever came, the front end's own origin never learns of it.
  LoginPage page{.base = config_.base, .suffix = randomFormSuffix(), .failed = true, .submitDialog = config_.loginDialog};
  return html(request, http::status::ok, loginPageHtml(page));
}

Response FrontEnd::frontEndAnswer(const Request& request, Answer& how) {
  std::string_view target = stdView(request.target());
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);

  const std::string& base = config_.base;
  // The base must match up to a slash: with "/app", "/app/dashboard" passes, but "/application"
  // and "/app" alone do not. The size test keeps the index in range.
  if (!path.starts_with(base) || path.size() == base.size() || path[base.size()] != '/') {
    return html(request, http::status::not_found, notFoundPageHtml());
  }
  std::string_view page = path.substr(base.size());
  http::verb method = request.method();
  bool get = method == http::verb::get;

  if (page == viewPath) {
    return get ? viewPage(request, query, how) : notAllowed(request, "GET");
  }
  if (page == loginPath) {
    // Logging in happens elsewhere: the browser is sent there with the query as it came.
    if (!config_.loginOrigin.empty()) return redirect(request, config_.loginOrigin + std::string(target));
    if (get) return loginForm(request, query);
    if (method == http::verb::post) return loginSubmit(request);
    return notAllowed(request, "GET, POST");
  }
  if (page == dashboardPath) {
    // The method is checked before the session, so a POST gets a 405 whether logged in or not.
    if (!get) return notAllowed(request, "GET");
    if (!loggedIn(request)) return redirectToLogin(request);
    return html(request, http::status::ok, dashboardPageHtml(base));
  }
  if (page == "/") {
    return get ? redirect(request, base + std::string(dashboardPath)) : notAllowed(request, "GET");
  }
  if (page == popupPath) {
    return get ? html(request, http::status::ok, popupPageHtml(base)) : notAllowed(request, "GET");
  }
  // Like the popup, the image needs no session; unlike the pages, it may be cached, for an hour.
  if (page == spinnerPath) {
    if (!get) return notAllowed(request, "GET");
    Response response = makeResponse(request, http::status::ok);
    response.set(http::field::content_type, "image/gif");
    response.set(http::field::cache_control, "max-age=3600");
    response.body() = std::string(spinnerGif());
    response.prepare_payload();
    return response;
  }
  return html(request, http::status::not_found, notFoundPageHtml());
}

Response FrontEnd::viewPage(const Request& request, std::string_view query, Answer& how) {
  auto* live = session(request);
  if (live == nullptr) return redirectToLogin(request);
  // The view that reaches the limit is still served, and the session ends with it: at a limit of
  // 2, the third view goes to the login. At 0 nothing is counted. The key is copied because
  // erasing destroys the entry that holds it, so live must not be used afterwards.
  if (config_.sessionViews > 0 && ++live->second >= config_.sessionViews) sessions_.erase(std::string(live->first));
  // The name decoded as the front end's PHP decodes a query: %XX escapes, and "+" as a blank.
  // A browser sends the name as it was given, with only the bytes a URL cannot hold
  // percent-encoded.
  std::string name = fieldValue(parseFields(query, true), "name").value_or("");
  const ViewMode mode = viewMode(name);
  // The name itself selects the behaviour. Nothing waits here: hold and delay are handed to the
  // caller beside a complete response.
  how.hold = mode.hang;
  how.after = std::chrono::milliseconds(mode.answerAfterMs);
  if (mode.attachment) {
    Response response = makeResponse(request, http::status::ok);
    response.set(http::field::content_type, "application/octet-stream");
    response.set(http::field::content_disposition, "attachment; filename=\"" + quotedFileName(*mode.attachment) +
                                                       "\"; filename*=UTF-8''" + urlEncode(*mode.attachment));
    response.set(http::field::cache_control, "no-store");
    response.body() = attachmentBody(name);
    response.prepare_payload();
    return response;
  }
  return html(request, http::status::ok, viewPageHtml(config_.base, name, config_.delayMs));
}

Response FrontEnd::loginForm(const Request& request, std::string_view query) {
  std::string target = fieldValue(parseFields(query, true), "redirect").value_or("");
  // Logged in already: nothing to ask, go where the login would have gone.
  if (loggedIn(request)) return redirect(request, redirectLocation(target));
  // The target goes into the form as it came; redirectLocation judges it once the login succeeds.
  LoginPage page{.base = config_.base, .suffix = randomFormSuffix(), .redirect = target, .submitDialog = config_.loginDialog};
  return html(request, http::status::ok, loginPageHtml(page));
}

Response FrontEnd::loginSubmit(const Request& request) {
  Fields form = parseFields(request.body(), true);
  std::string username = fieldValue(form, "username").value_or("");
  std::string password = fieldValue(form, "password").value_or("");
  std::string target = fieldValue(form, "redirect").value_or("");
  reportLogin(username, password);

  // A failed login is a 200 with the form again, keeping the username and target so that a second
  // try still leads to the page first asked for.
  if (username != config_.user || password != config_.pass) {
    LoginPage page{.base = config_.base,
                   .suffix = randomFormSuffix(),
                   .redirect = target,
                   .username = username,
                   .failed = true,
                   .submitDialog = config_.loginDialog};
    return html(request, http::status::ok, loginPageHtml(page));
  }
  std::string token = newSessionToken();
  // The count of views starts at 0; viewPage raises it.
  sessions_.emplace(token, 0);
  Response response = redirect(request, redirectLocation(target));
  // An empty base needs "/" here, since browsers ignore a Path that does not begin with a slash.
  std::string cookiePath = config_.base.empty() ? "/" : config_.base;
  response.set(http::field::set_cookie,
               std::string(sessionCookie) + "=" + token + "; Path=" + cookiePath + "; HttpOnly; SameSite=Lax");
  return response;
}

// Needs a target that has passed the base check in frontEndAnswer, as it skips the base and one
// slash: with "/app", "/app/dashboard" becomes "dashboard". The encoding keeps an ampersand in the
// target from starting a field of its own.
Response FrontEnd::redirectToLogin(const Request& request) {
  // The target relative to the base, as the login form carries it back after the login.
  std::string_view relative = stdView(request.target()).substr(config_.base.size() + 1);
  return redirect(request, config_.loginOrigin + config_.base + std::string(loginPath) + "?redirect=" + urlEncode(relative));
}

// Returns the entry in sessions_ itself, so that viewPage can count in it, or null when no cookie
// names a live session. The pointer holds until that entry is erased.
std::pair<const std::string, int>* FrontEnd::session(const Request& request) {
  auto [first, last] = request.equal_range(http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view cookies = stdView(it->value());
    while (!cookies.empty()) {
      std::size_t semi = cookies.find(';');
      std::string_view pair = cookies.substr(0, semi);
      cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != sessionCookie) continue;
      // An unknown token does not end the search; a later cookie of the same name may still match.
      if (auto live = sessions_.find(std::string(pair.substr(eq + 1))); live != sessions_.end()) return &*live;
    }
  }
  return nullptr;
}

// With base "/app", "dashboard" leads to "/app/dashboard"; an empty or refused target leads to the
// dashboard.
std::string FrontEnd::redirectLocation(std::string_view target) const {
  if (!isRelativeTarget(target)) return config_.base + std::string(dashboardPath);
  return config_.base + "/" + urlSanitize(target);
}

void FrontEnd::reportLogin(std::string_view username, std::string_view password) const {
  if (config_.reportPath.empty()) return;
  nlohmann::json line = {{"username", std::string(username)}, {"password", std::string(password)}};
  std::ofstream out(config_.reportPath, std::ios::app | std::ios::binary);
  // Form bytes need not be valid UTF-8, on which dump throws by default; they are replaced
  // instead. Without indentation, and with line breaks escaped, each login stays on one line.
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
  // Checked after the flush, this catches a failed open as well as a failed write. The login goes
  // on either way.
  if (!out) std::fprintf(stderr, "could not append to the report file %s\n", config_.reportPath.c_str());
}

}  // namespace standin
