#include "capture/navigation.hpp"

#include <optional>

#include "base/json_text.hpp"
#include "base/logger.hpp"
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
// without a result counts as a navigation without error.
Result<void> navigate(PageSession& session, const std::string& url, const WaitContext& context) {
  auto reply = page::navigate(session, context, url);
  if (!reply) return fail(reply.error());
  if (!*reply || !(*reply)->errorText) return {};
  const std::string& said = *(*reply)->errorText;
  // The browser does not know who issued the front end's certificate: what -ca is for.
  constexpr std::string_view untrustedCertificate = "net::ERR_CERT_AUTHORITY_INVALID";
  const bool untrusted = said.find(untrustedCertificate) != std::string::npos;
  return fail(Error("NavigationError:" + said, untrusted ? ErrorKind::UntrustedCertificate : ErrorKind::Failed));
}

// The pauses of one run of the step: each waits its full span, or until its sign, within the
// context.
class Pacing {
 public:
  Pacing(const WaitContext& context, PauseEnds ends, const NavigationPauses& spans)
      : context_(context), ends_(ends), spans_(spans) {}

  // Called before the request whose sign the next pause waits for.
  void expect(PageEvents::Sign sign) {
    if (ends_.page != nullptr) ends_.page->expect(sign);
  }

  void afterView() {
    const WaitContext bounded = context_.within(spans_.afterView);
    if (ends_.page != nullptr) {
      (void)ends_.page->waitFor(PageEvents::Sign::Load, bounded);
    } else if (ends_.notice != nullptr) {
      (void)ends_.notice->wait(bounded);
    } else {
      (void)context_.pause(spans_.afterView);
    }
  }
  void afterLoginPage() { wait(PageEvents::Sign::Load, spans_.afterLoginPage); }
  void afterLoginScript() { wait(PageEvents::Sign::LoginAnswer, spans_.afterLoginScript); }

 private:
  void wait(PageEvents::Sign sign, std::chrono::milliseconds span) {
    if (ends_.page != nullptr) {
      (void)ends_.page->waitFor(sign, context_.within(span));
    } else {
      (void)context_.pause(span);
    }
  }

  const WaitContext& context_;
  const PauseEnds ends_;
  const NavigationPauses& spans_;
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
  // Whatever comes back (a value, the script's exception, a failed request) tells nothing
  // certain about the login; the next navigation shows whether it took. The front end logs in
  // by a request of its own some time after the click: its answer is the sign to wait for.
  std::string expression = "(function(){" + loginScript(diagram.user, diagram.pass) + "})()";
  pacing.expect(PageEvents::Sign::LoginAnswer);
  (void)page::evaluate(session, context, expression, true);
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

std::string loginScript(std::string_view user, std::string_view password) {
  return "var user = " + selectorCall(front_end::userInputSelector) + ";" +
         "var password = " + selectorCall(front_end::passwordInputSelector) + ";" +
         "var submit = " + selectorCall(front_end::submitInputSelector) + ";" + "user.value = " + scriptLiteral(user) + ";" +
         "password.value = " + scriptLiteral(password) + ";" + "submit.click();";
}

Result<void> openDiagramView(PageSession& session, const DiagramRequest& diagram, const WaitContext& context, PauseEnds ends,
                             const NavigationPauses& pauses, LoginGate* gate) {
  Pacing pacing(context, ends, pauses);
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
