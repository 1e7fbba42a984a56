#include "capture/navigation.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "browser/devtools_tables.hpp"
#include "capture/diagram_page.hpp"
#include "capture/front_end.hpp"
#include "base/logger.hpp"

namespace pantograph {

namespace {

std::string selectorCall(std::string_view selector) { return "document.querySelector(" + scriptLiteral(selector) + ")"; }

// One navigation; the browser's own failure report ("errorText") is the error. A reply
// without a result counts as a navigation without error.
Result<void> navigate(DevToolsConnection& connection, const std::string& url) {
  auto reply = connection.request(devtools::navigateMethod, nlohmann::json{{"url", url}});
  if (!reply) return fail(reply.error());
  if (*reply) {
    if (const JsonValue* errorText = member(**reply, "errorText")) {
      std::string text = errorText->is_string() ? errorText->get<std::string>()
                                                : errorText->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return fail("NavigationError:" + text);
    }
  }
  return {};
}

}  // namespace

namespace {

Result<void> logIn(DevToolsConnection& connection, const RunOptions& options, const std::string& login, const Pause& pause) {
  log.debug("[DEBUG] Logging in");
  if (auto done = navigate(connection, login); !done) {
    return fail(done.error().wrap("could not navigate to icingaweb2 authentication page"));
  }
  pause(std::chrono::seconds(2));
  // Whatever comes back (a value, the script's exception, a failed request) tells nothing
  // certain about the login; the next navigation shows whether it took.
  std::string expression = "(function(){" + loginScript(options.user, options.pass) + "})()";
  (void)connection.request(devtools::evaluateMethod, nlohmann::json{{"expression", expression}, {"returnByValue", true}},
                           {.secretParams = true});
  pause(std::chrono::seconds(1));
  return {};
}

Result<void> openView(DevToolsConnection& connection, const RunOptions& options, const Pause& pause, const Pause& viewPause) {
  std::string view = diagramViewUrl(options.address, options.name);
  std::string login = loginUrl(options.address);

  log.debug("[DEBUG] Navigating to ", view);
  if (auto done = navigate(connection, view); !done) {
    return fail(done.error().wrap("could not navigate to icingaweb2 diagram view"));
  }
  (viewPause ? viewPause : pause)(std::chrono::seconds(1));

  auto last = lastHistoryUrl(connection);
  if (!last) return fail(last.error().wrap("could not get navigation history"));
  // A history without entries cannot show the view: take it as a difference.
  if (*last) {
    log.debug("[DEBUG] Navigated to ", **last);
    if (**last == view) return {};
  }

  if (auto done = logIn(connection, options, login, pause); !done) return done;
  if (auto done = navigate(connection, view); !done) {
    return fail(done.error().wrap("could not navigate to icingaweb2 diagram view after login"));
  }
  return {};
}

}  // namespace

std::string diagramViewUrl(std::string_view base, std::string_view name) {
  std::string url(base);
  url += front_end::viewPath;
  url += front_end::viewNameQuery;
  url += name;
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

Result<void> openDiagramView(DevToolsConnection& connection, const RunOptions& options, const Pause& pause,
                             const Pause& viewPause) {
  try {
    return openView(connection, options, pause, viewPause);
  } catch (const std::exception& e) {
    // Only the JSON library throws here; its message is the cause.
    return fail(Error(e.what()).wrap("could not navigate to icingaweb2 diagram view"));
  }
}

Result<void> openDiagramView(DevToolsConnection& connection, const RunOptions& options, const WaitContext& context,
                             LoadSignal* shown) {
  Pause pause = [&context](std::chrono::milliseconds span) { (void)context.pause(span); };
  Pause viewPause;
  if (shown != nullptr)
    viewPause = [&context, shown](std::chrono::milliseconds span) { (void)shown->wait(context.within(span)); };
  return openDiagramView(connection, options, pause, viewPause);
}

}  // namespace pantograph
