#include "capture/navigation.hpp"

#include <cctype>
#include <optional>

#include "base/json_text.hpp"
#include "base/logger.hpp"
#include "browser/protocol/devtools_tables.hpp"
#include "browser/protocol/page_queries.hpp"
#include "capture/front_end.hpp"

namespace pantograph {

namespace {

std::string selectorCall(std::string_view selector) { return "document.querySelector(" + scriptLiteral(selector) + ")"; }

// The name as one query value: every byte outside letters, digits and "-._~" as %XX in
// upper-case hex, a blank too (a "+" would read as a blank, or stay a "+", depending on the
// reader). The browser keeps such escapes as they are in its history, so the view URL stays
// comparable byte for byte; a name of only those characters stands in the URL unchanged.
std::string queryValue(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                            byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    }
  }
  return encoded;
}

// One navigation; the browser's own failure report ("errorText") is the error. A reply
// without a result (or a refusal) counts as a navigation without error. A page answered with a
// file to download is no page: the browser saves nothing of it (the connection cancels it, a
// browser of the run's own denies every download), and the error says so.
Result<void> navigate(PageSession& session, const std::string& url, const WaitContext& context) {
  auto reply = session.send(context, devtools::navigateMethod, JsonValue{{"url", url}});
  if (!reply && reply.error().is(ErrorKind::Refused)) return {};
  if (!reply) return fail(reply.error());
  if (!*reply) return {};
  const JsonValue* errorText = member(**reply, "errorText");
  if (errorText == nullptr) return {};
  const std::string said = errorText->is_string() ? errorText->get<std::string>()
                                                  : errorText->dump(-1, ' ', false, JsonValue::error_handler_t::replace);
  const JsonValue* download = member(**reply, "isDownload");
  if (download != nullptr && download->is_boolean() && download->get<bool>()) {
    return fail("NavigationError:" + said + " (the front end answered with a file to download, which was refused)");
  }
  // The browser does not know who issued the front end's certificate: what -ca is for.
  constexpr std::string_view untrustedCertificate = "net::ERR_CERT_AUTHORITY_INVALID";
  const bool untrusted = said.find(untrustedCertificate) != std::string::npos;
  return fail(Error("NavigationError:" + said, untrusted ? ErrorKind::UntrustedCertificate : ErrorKind::Failed));
}

// The origin a page of `url` has, as the browser writes it (location.origin): the scheme and
// the host in lower case, and the port unless it is the scheme's default. Empty when `url`
// has no scheme and host.
std::string originOf(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return {};
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string scheme = lower(url.substr(0, schemeEnd));
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // Credentials in the address are no part of its origin.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  const std::size_t bracket = authority.rfind(']');
  if (std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return {};
  // Leading zeros say nothing: "080" is port 80.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  const bool defaultPort = port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  return scheme + "://" + lower(host) + (defaultPort ? std::string() : ":" + std::string(port));
}

// The pauses of one run of the step: each waits its full span, or until its sign, within the
// context.
class Pacing {
 public:
  Pacing(PageSession& session, const WaitContext& context, PauseEnds ends, const NavigationPauses& spans)
      : session_(session), context_(context), ends_(ends), spans_(spans) {}

  // Called before the request whose sign the next pause waits for.
  void expect(PageEvents::Sign sign) {
    if (sign == PageEvents::Sign::Load) document_ = session_.document();
    if (ends_.page != nullptr) ends_.page->expect(sign);
  }

  void afterView() {
    if (ends_.page != nullptr) {
      waitForLoad(context_.within(spans_.afterView));
    } else if (ends_.notice != nullptr) {
      (void)ends_.notice->wait(context_.within(spans_.afterView));
    } else {
      (void)context_.pause(spans_.afterView);
    }
  }
  void afterLoginPage() {
    if (ends_.page != nullptr) {
      waitForLoad(context_.within(spans_.afterLoginPage));
    } else {
      (void)context_.pause(spans_.afterLoginPage);
    }
  }
  void afterLoginScript() {
    if (ends_.page != nullptr) {
      (void)ends_.page->waitFor(PageEvents::Sign::LoginAnswer, context_.within(spans_.afterLoginScript));
    } else {
      (void)context_.pause(spans_.afterLoginScript);
    }
  }

 private:
  // The load event of the document the navigation brought: one that comes while the page still
  // shows the document it had when the navigation was sent is that document's own (a page that
  // left for another one just before, say), and the pause goes on.
  void waitForLoad(const WaitContext& bounded) {
    while (ends_.page->waitFor(PageEvents::Sign::Load, bounded) == WaitEnd::Done && session_.document() == document_) {
      ends_.page->expect(PageEvents::Sign::Load);
      // Its own document may have come, and loaded, meanwhile.
      if (session_.document() != document_) {
        (void)ends_.page->waitFor(PageEvents::Sign::Load, bounded);
        return;
      }
    }
  }

  PageSession& session_;
  const WaitContext& context_;
  const PauseEnds ends_;
  const NavigationPauses& spans_;
  std::uint64_t document_ = 0;
};

Result<void> logIn(PageSession& session, const DiagramRequest& diagram, const std::string& login, const WaitContext& context,
                   Pacing& pacing, bool onLoginPage) {
  log.debug("[DEBUG] Logging in");
  if (!onLoginPage) {
    pacing.expect(PageEvents::Sign::Load);
    if (auto done = navigate(session, login, context); !done) {
      return fail(done.error().wrap("could not navigate to icingaweb2 authentication page"));
    }
    pacing.afterLoginPage();
  }
  // Of what comes back only the script's own answer counts: the origin of a login page that it
  // did not fill in. The rest (undefined, the script's exception, a failed request) tells
  // nothing certain about the login; the next navigation shows whether it took. The front end
  // logs in by a request of its own some time after the click: its answer is the sign to wait
  // for.
  std::string expression = "(function(){" + loginScript(loginOrigins(diagram.address), diagram.user, diagram.pass) + "})()";
  pacing.expect(PageEvents::Sign::LoginAnswer);
  auto reply = session.send(context, devtools::evaluateMethod, JsonValue{{"expression", expression}, {"returnByValue", true}},
                            {.secretParams = true});
  const bool threw = reply && *reply && member(**reply, "exceptionDetails") != nullptr;
  const JsonValue* value = reply && *reply && !threw ? member(**reply, "result") : nullptr;
  const JsonValue* origin = value != nullptr && value->is_object() ? member(*value, "value") : nullptr;
  // An address without an origin (empty, or without a scheme) leads to no front end: nothing is
  // typed, and the view shows what the address gave, as the step after it says.
  const std::string own = originOf(diagram.address);
  if (origin != nullptr && origin->is_string() && !own.empty()) {
    return fail(Error("the login page is on " + origin->get<std::string>() + ", not on the front end's origin " + own +
                      ": nothing was typed")
                    .wrap("could not log in"));
  }
  pacing.afterLoginScript();
  return {};
}

}  // namespace

std::string diagramViewUrl(std::string_view base, std::string_view name) {
  std::string url(base);
  url += front_end::viewPath;
  url += front_end::viewNameQuery;
  url += queryValue(name);
  url += front_end::viewFlags;
  return url;
}

std::string loginUrl(std::string_view base) { return std::string(base) + std::string(front_end::loginPath); }

std::vector<std::string> loginOrigins(std::string_view address) {
  std::vector<std::string> origins;
  std::string origin = originOf(address);
  if (origin.empty()) return origins;
  origins.push_back(origin);
  // The same host over HTTPS, as a browser upgrades an address itself (port 80 becomes 443,
  // any other port stays): the password then goes to the host it was meant for, only safer.
  if (origin.starts_with("http://")) origins.push_back("https://" + origin.substr(std::string_view("http://").size()));
  return origins;
}

std::string loginScript(const std::vector<std::string>& origins, std::string_view user, std::string_view password) {
  // Checked in the same evaluation that fills the form, so that no navigation can come between
  // the check and the typing.
  std::string check = "var origin = location.origin;if (";
  for (const std::string& origin : origins) check += "origin !== " + scriptLiteral(origin) + " && ";
  check += "true) return origin;";
  return check + "var user = " + selectorCall(front_end::userInputSelector) + ";" +
         "var password = " + selectorCall(front_end::passwordInputSelector) + ";" +
         "var submit = " + selectorCall(front_end::submitInputSelector) + ";" + "user.value = " + scriptLiteral(user) + ";" +
         "password.value = " + scriptLiteral(password) + ";" + "submit.click();";
}

Result<void> openDiagramView(PageSession& session, const DiagramRequest& diagram, const WaitContext& context, PauseEnds ends,
                             const NavigationPauses& pauses, LoginGate* gate) {
  Pacing pacing(session, context, ends, pauses);
  std::string view = diagramViewUrl(diagram.address, diagram.name);
  std::string login = loginUrl(diagram.address);
  const std::uint64_t loginsBefore = gate != nullptr ? gate->logins() : 0;

  log.debug("[DEBUG] Navigating to ", view);
  pacing.expect(PageEvents::Sign::Load);
  if (auto done = navigate(session, view, context); !done) {
    return fail(done.error().wrap("could not navigate to icingaweb2 diagram view"));
  }
  pacing.afterView();

  auto last = page::lastHistoryUrl(session, context);
  if (!last) return fail(last.error().wrap("could not get navigation history"));
  // A history without entries cannot show the view: take it as a difference.
  if (*last) {
    log.debug("[DEBUG] Navigated to ", **last);
    if (**last == view) return {};
  }

  // Another tab logged the browser in since this one opened its view (or is doing so): the view
  // again, without a login of its own.
  if (gate != nullptr && !gate->mayLogIn(loginsBefore, context)) {
    log.debug("[DEBUG] Logged in by another tab");
  } else {
    const bool onLoginPage = ends.keepLoginPage && *last && (*last)->starts_with(login);
    auto done = logIn(session, diagram, login, context, pacing, onLoginPage);
    if (gate != nullptr) gate->done();
    if (!done) return done;
  }
  if (auto done = navigate(session, view, context); !done) {
    return fail(done.error().wrap("could not navigate to icingaweb2 diagram view after login"));
  }
  return {};
}

}  // namespace pantograph
