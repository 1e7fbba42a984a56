#include "capture/navigation.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "browser/devtools_tables.hpp"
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

Result<std::optional<std::string>> lastHistoryUrl(DevToolsConnection& connection) {
  auto reply = connection.request(devtools::navigationHistoryMethod);
  if (!reply) return fail(reply.error());
  if (!*reply) return fail("cannot decode navigation history: empty reply");
  const ReplyResult& history = **reply;
  auto malformed = [](const std::string& what) { return fail("cannot decode navigation history: " + what); };

  if (const JsonValue* index = member(history, "currentIndex"); index != nullptr && !index->is_number()) {
    return malformed("\"currentIndex\" is not a number");
  }
  const JsonValue* entries = member(history, "entries");
  if (entries == nullptr) return std::optional<std::string>();
  if (!entries->is_array()) return malformed("\"entries\" is not a list");

  std::optional<std::string> url;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const JsonValue& entry = (*entries)[i];
    std::string at = "entry " + std::to_string(i);
    if (!entry.is_object()) return malformed(at + " is not an object");
    if (const JsonValue* id = member(entry, "id"); id != nullptr && !id->is_number()) {
      return malformed(at + ": \"id\" is not a number");
    }
    if (const JsonValue* title = member(entry, "title"); title != nullptr && !title->is_string()) {
      return malformed(at + ": \"title\" is not a text");
    }
    const JsonValue* entryUrl = member(entry, "url");
    if (entryUrl != nullptr && !entryUrl->is_string()) return malformed(at + ": \"url\" is not a text");
    url = entryUrl != nullptr ? entryUrl->get<std::string>() : std::string();
  }
  return url;
}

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

Result<void> openView(DevToolsConnection& connection, const RunOptions& options, const Pause& pause) {
  std::string view = diagramViewUrl(options.address, options.name);
  std::string login = loginUrl(options.address);

  log.debug("[DEBUG] Navigating to ", view);
  if (auto done = navigate(connection, view); !done) {
    return fail(done.error().wrap("could not navigate to icingaweb2 diagram view"));
  }
  pause(std::chrono::seconds(1));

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

Result<void> openDiagramView(DevToolsConnection& connection, const RunOptions& options, const Pause& pause) {
  try {
    return openView(connection, options, pause);
  } catch (const std::exception& e) {
    // Only the JSON library throws here; its message is the cause.
    return fail(Error(e.what()).wrap("could not navigate to icingaweb2 diagram view"));
  }
}

Result<void> openDiagramView(DevToolsConnection& connection, const RunOptions& options, const WaitContext& context) {
  return openDiagramView(connection, options, [&context](std::chrono::milliseconds span) { (void)context.pause(span); });
}

}  // namespace pantograph
