#include "browser/protocol/page_queries.hpp"

#include <cmath>

#include "browser/protocol/devtools_tables.hpp"

namespace pantograph::page {

namespace {

// A reply number as an integer, truncated toward zero; empty when the value is not a number or
// lies outside the 64-bit range.
std::optional<std::int64_t> truncated(const JsonValue* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double number = std::trunc(value->get<double>());
  // 2^63 is the first double past the range; NaN fails both comparisons.
  if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// The size that the members `width` and `height` of `object` give; empty when either is missing.
std::optional<BoxSize> sizeIn(const JsonValue* object, std::string_view width, std::string_view height) {
  if (object == nullptr) return std::nullopt;
  std::optional<std::int64_t> w = truncated(member(*object, width)), h = truncated(member(*object, height));
  if (!w || !h) return std::nullopt;
  return BoxSize{*w, *h};
}

// The one place where a refusal becomes a reply without result, as a null result is one: what that
// means is the caller's to say.
Result<std::optional<ReplyResult>> answered(Result<std::optional<ReplyResult>> reply) {
  if (!reply && reply.error().is(ErrorKind::Refused)) return std::optional<ReplyResult>();
  return reply;
}

// The request's result read by `read`, nothing for a reply without result, or the request's error.
// `read` may take values out of the result, which is not used again.
template <class Read>
auto ask(PageSession& session, const WaitContext& context, std::string_view method, std::optional<JsonValue> params, Read read)
    -> PageReply<decltype(read(std::declval<JsonValue&>()))> {
  auto reply = answered(session.send(context, method, std::move(params)));
  if (!reply) return fail(reply.error());
  if (!*reply) return std::nullopt;
  return read(**reply);
}

}  // namespace

PageReply<Navigation> navigate(PageSession& session, const WaitContext& context, const std::string& url) {
  return ask(session, context, devtools::navigateMethod, JsonValue{{"url", url}}, [](const JsonValue& result) {
    Navigation navigation;
    if (const JsonValue* errorText = member(result, "errorText")) {
      navigation.errorText = errorText->is_string() ? errorText->get<std::string>()
                                                    : errorText->dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    }
    return navigation;
  });
}

Result<void> evaluate(PageSession& session, const WaitContext& context, const std::string& expression, bool secret) {
  auto reply = answered(session.send(context, devtools::evaluateMethod,
                                     JsonValue{{"expression", expression}, {"returnByValue", true}}, {.secretParams = secret}));
  if (!reply) return fail(reply.error());
  return {};
}

Result<std::optional<std::string>> lastHistoryUrl(PageSession& session, const WaitContext& context) {
  auto reply = answered(session.send(context, devtools::navigationHistoryMethod));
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

PageReply<Document> document(PageSession& session, const WaitContext& context) {
  return ask(session, context, devtools::getDocumentMethod, std::nullopt, [](const JsonValue& result) {
    const JsonValue* root = member(result, "root");
    return Document{truncated(root != nullptr ? member(*root, "nodeId") : nullptr)};
  });
}

PageReply<Selected> querySelector(PageSession& session, const WaitContext& context, std::int64_t node,
                                  std::string_view selector) {
  return ask(session, context, devtools::querySelectorMethod, JsonValue{{"nodeId", node}, {"selector", std::string(selector)}},
             [](const JsonValue& result) { return Selected{truncated(member(result, "nodeId"))}; });
}

PageReply<BoxModel> boxModel(PageSession& session, const WaitContext& context, std::int64_t node) {
  return ask(session, context, devtools::getBoxModelMethod, JsonValue{{"nodeId", node}},
             [](const JsonValue& result) { return BoxModel{sizeIn(member(result, "model"), "width", "height")}; });
}

PageReply<LayoutMetrics> layoutMetrics(PageSession& session, const WaitContext& context) {
  return ask(session, context, devtools::getLayoutMetricsMethod, std::nullopt, [](const JsonValue& result) {
    return LayoutMetrics{sizeIn(member(result, "cssLayoutViewport"), "clientWidth", "clientHeight")};
  });
}

Result<void> setVisibleSize(PageSession& session, const WaitContext& context, BoxSize size) {
  auto reply =
      answered(session.send(context, devtools::setVisibleSizeMethod, JsonValue{{"width", size.width}, {"height", size.height}}));
  if (!reply) return fail(reply.error());
  return {};
}

Result<bool> setDeviceMetrics(PageSession& session, const WaitContext& context, BoxSize size, double scale) {
  auto reply = answered(
      session.send(context, devtools::setDeviceMetricsOverrideMethod,
                   JsonValue{{"width", size.width}, {"height", size.height}, {"deviceScaleFactor", scale}, {"mobile", false}}));
  if (!reply) return fail(reply.error());
  return reply->has_value();
}

Result<void> clearDeviceMetrics(PageSession& session, const WaitContext& context) {
  auto reply = answered(session.send(context, devtools::clearDeviceMetricsOverrideMethod));
  if (!reply) return fail(reply.error());
  return {};
}

PageReply<Screenshot> captureScreenshot(PageSession& session, const WaitContext& context) {
  return ask(session, context, devtools::captureScreenshotMethod,
             JsonValue{{"format", "png"}, {"quality", 0}, {"fromSurface", true}}, [](JsonValue& result) {
               // Megabytes of base64: moved out, not copied.
               const JsonValue* data = member(result, "data");
               if (data == nullptr || !data->is_string()) return Screenshot{};
               return Screenshot{std::move(result["data"].get_ref<std::string&>())};
             });
}

}  // namespace pantograph::page
