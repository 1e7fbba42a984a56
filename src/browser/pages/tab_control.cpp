/*
 * Gives the rest of the program one way to list, open, activate, close and follow tabs, whether
 * the browser is reached over its debugging port or its pipe. The port variant sends HTTP requests
 * and leaves the followed page to the connection; the pipe variant sends protocol commands through
 * ask and keeps the followed session itself. Both hold a reference to their connection, so they
 * must be destroyed before it.
 */
#include "browser/pages/tab_control.hpp"

#include "browser/protocol/devtools_tables.hpp"

namespace pantograph {

namespace {

// A missing key or a value that is not a string gives an empty string, so callers that need the
// value must test for that.
std::string text(const JsonValue& object, const char* key) {
  const JsonValue* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A browser on the debugging port: its /json endpoints, and the connection's page socket.
class HttpTabs : public TabControl {
 public:
  explicit HttpTabs(PortConnection& connection) : connection_(connection), http_(connection.http()) {}

  Result<BrowserVersion> version(const WaitContext& context) override {
    auto body = http_.get(devtools::versionPath, context);
    if (!body) return fail(body.error());
    auto json = decodeJson(*body);
    if (!json) return fail(json.error());
    if (!json->is_object()) return fail("version reply is not an object");
    return BrowserVersion{text(*json, "Browser"), text(*json, "Protocol-Version"), text(*json, "User-Agent"),
                          text(*json, "V8-Version"), text(*json, "WebKit-Version")};
  }

  Result<std::vector<PageTarget>> list(std::string_view type, const WaitContext& context) override {
    return listPages(http_, type, context);
  }

  Result<PageTarget> open(std::string_view url, const WaitContext& context) override {
    std::string path(devtools::newPath);
    // The address goes in as the whole query, unescaped: "about:blank" is sent as "?about:blank".
    // An empty one leaves the path bare.
    if (!url.empty()) path += "?" + std::string(url);
    auto body = http_.put(path, context);
    if (!body) return fail(body.error());
    return decodePageTarget(*body);
  }

  Result<void> activate(const PageTarget& page, const WaitContext& context) override {
    if (auto body = http_.get(std::string(devtools::activatePath) + page.id, context); !body) return fail(body.error());
    return {};
  }

  Result<void> close(const PageTarget& page, const WaitContext& context) override {
    if (auto body = http_.get(std::string(devtools::closePath) + page.id, context); !body) return fail(body.error());
    return {};
  }

  Result<void> follow(const PageTarget& page, const WaitContext& context) override { return connection_.follow(context, page); }
  std::shared_ptr<PageSession> current() const override { return connection_.page(); }
  // The connection's page is dereferenced without a test, so it must exist even while no tab is
  // followed; an empty target then means there is none.
  bool onPage() const override { return !connection_.page()->target().empty(); }

 private:
  PortConnection& connection_;
  const BrowserHttp& http_;
};

// A browser on its own pipe: the Target domain of its session, and a session per tab.
class TargetDomainTabs : public TabControl {
 public:
  // The stand-by session none_ has an empty target and is returned by current() until a tab is
  // followed, so callers can dereference the result without a null test.
  explicit TargetDomainTabs(PipeConnection& connection)
      : connection_(connection), none_(std::make_shared<PageSession>(std::make_shared<ConnectionShared>(), "", nullptr)) {}

  Result<BrowserVersion> version(const WaitContext& context) override {
    auto reply = ask(context, devtools::browserVersionMethod, std::nullopt);
    if (!reply) return fail(reply.error());
    // The reply names its fields differently from the HTTP interface, and the last field, which
    // the port variant fills from "WebKit-Version", is left empty.
    return BrowserVersion{text(*reply, "product"), text(*reply, "protocolVersion"), text(*reply, "userAgent"),
                          text(*reply, "jsVersion"), ""};
  }

  Result<std::vector<PageTarget>> list(std::string_view type, const WaitContext& context) override {
    auto reply = ask(context, devtools::getTargetsMethod, std::nullopt);
    if (!reply) return fail(reply.error());
    const JsonValue* infos = member(*reply, "targetInfos");
    if (infos == nullptr || !infos->is_array()) return fail("the target list has no \"targetInfos\"");
    std::vector<PageTarget> pages;
    for (const JsonValue& info : *infos) {
      PageTarget target{text(info, "targetId"), text(info, "type"), ""};
      // An empty type selects every target; otherwise the match is exact.
      if (type.empty() || target.type == type) pages.push_back(std::move(target));
    }
    return pages;
  }

  Result<PageTarget> open(std::string_view url, const WaitContext& context) override {
    auto reply = ask(context, devtools::createTargetMethod, JsonValue{{"url", std::string(url)}});
    if (!reply) return fail(reply.error());
    std::string id = text(*reply, "targetId");
    // text() turns a missing id into an empty one, so this test catches both.
    if (id.empty()) return fail("the browser gave no target id for the new tab");
    return PageTarget{id, std::string(devtools::pageType), ""};
  }

  Result<void> activate(const PageTarget& page, const WaitContext& context) override {
    auto reply = ask(context, devtools::activateTargetMethod, JsonValue{{"targetId", page.id}});
    if (!reply) return fail(reply.error());
    return {};
  }

  // Made also once the run is interrupted, briefly bounded, as the HTTP interface's is.
  Result<void> close(const PageTarget& page, const WaitContext& context) override {
    // The context is replaced because an interrupted run still has to close its tabs, and the
    // caller's own context would end the request.
    auto reply = ask(cleanUpContext(context), devtools::closeTargetMethod, JsonValue{{"targetId", page.id}});
    if (!reply) return fail(reply.error());
    return {};
  }

  Result<void> follow(const PageTarget& page, const WaitContext& context) override {
    // Following the tab already followed succeeds without a new attach, so its session stays the
    // same object and pages that hold it remain current.
    if (current_ && current_->target() == page.id) return {};
    auto attached = connection_.attach(context, page.id, current_);
    if (!attached) return fail(attached.error());
    // Reached only after a successful attach. Pages that share the earlier session keep it alive
    // through their own pointers.
    current_ = *attached;
    return {};
  }
  std::shared_ptr<PageSession> current() const override { return current_ ? current_ : none_; }
  bool onPage() const override { return current_ != nullptr; }

  Result<std::pair<PageTarget, std::shared_ptr<PageSession>>> openBeside(const WaitContext& context) override {
    // A window of its own: a tab behind another one of the same window is hidden, and a hidden
    // page's timers are slowed.
    auto reply = ask(context, devtools::createTargetMethod, JsonValue{{"url", "about:blank"}, {"newWindow", true}});
    if (!reply) return fail(reply.error());
    std::string id = text(*reply, "targetId");
    if (id.empty()) return fail("the browser gave no target id for the new tab");
    // Attached without handing over current_, which is not changed here: the followed tab stays
    // the followed one. Browser::freshPage relies on this when it compares a page's session with
    // current() to tell the two sorts of tab apart.
    auto session = connection_.attach(context, id);
    if (!session) return fail(session.error());
    return std::pair{PageTarget{id, std::string(devtools::pageType), ""}, std::move(*session)};
  }

 private:
  // A request to the browser whose refusal is a failure: its reply's result, or an error that
  // names the method (what the browser said is on a diagnostic line).
  Result<JsonValue> ask(const WaitContext& context, std::string_view method, std::optional<JsonValue> params) {
    // The reply has two layers: the outer one fails when the request got no usable answer, the
    // inner one when the answer holds no result. A Refused error and an empty inner layer give the
    // same text, while other errors, such as an interruption, pass through unchanged so that
    // callers can still test their kind.
    auto reply = connection_.browser()->send(context, method, std::move(params));
    if (!reply) {
      if (reply.error().is(ErrorKind::Refused)) return fail("the browser refused " + std::string(method));
      return fail(reply.error());
    }
    if (!*reply) return fail("the browser refused " + std::string(method));
    return std::move(**reply);
  }

  PipeConnection& connection_;
  std::shared_ptr<PageSession> current_;
  const std::shared_ptr<PageSession> none_;
};

}  // namespace

// The result keeps a reference, not ownership: Browser resets tabs_ before it drops the connection
// for this reason.
std::unique_ptr<TabControl> portTabs(PortConnection& connection) { return std::make_unique<HttpTabs>(connection); }
std::unique_ptr<TabControl> pipeTabs(PipeConnection& connection) { return std::make_unique<TargetDomainTabs>(connection); }

}  // namespace pantograph
