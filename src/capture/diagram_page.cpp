#include "capture/diagram_page.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "browser/devtools_tables.hpp"
#include "capture/front_end.hpp"

namespace pantograph {

namespace {

// A reply number as an integer, truncated toward zero; empty when the value is not a
// number or lies outside the 64-bit range.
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

}  // namespace

Result<std::int64_t> documentNode(DevToolsConnection& connection, const WaitContext& context) {
  auto reply = connection.request(context, devtools::getDocumentMethod);
  if (!reply) return fail(reply.error().wrap("error getting document"));
  if (!*reply) return -1;
  const JsonValue* root = member(**reply, "root");
  const JsonValue* nodeId = root != nullptr ? member(*root, "nodeId") : nullptr;
  return truncated(nodeId).value_or(-1);
}

Result<std::int64_t> diagramNode(DevToolsConnection& connection, const WaitContext& context) {
  auto document = documentNode(connection, context);
  if (!document) return fail(document.error());

  auto selected = connection.request(context, devtools::querySelectorMethod,
                                     nlohmann::json{{"nodeId", *document}, {"selector", front_end::diagramSelector}});
  if (!selected) return fail(selected.error().wrap("error in querySelector"));
  std::optional<std::int64_t> svg = *selected ? truncated(member(**selected, "nodeId")) : std::nullopt;
  if (!svg) return fail("querySelector returned no node id");
  return *svg;
}

Result<BoxSize> boxSize(DevToolsConnection& connection, std::int64_t node, const WaitContext& context) {
  auto box = connection.request(context, devtools::getBoxModelMethod, nlohmann::json{{"nodeId", node}});
  if (!box) return fail(box.error().wrap("error in getBoxModel"));
  if (!*box) return fail("boxmodel not available");
  auto size = sizeIn(member(**box, "model"), "width", "height");
  if (!size) return fail("box model has no width and height");
  return *size;
}

Result<std::optional<BoxSize>> diagramBox(DevToolsConnection& connection, const WaitContext& context) {
  auto svg = diagramNode(connection, context);
  if (!svg) return fail(svg.error());
  if (*svg <= 0) return std::nullopt;
  auto box = boxSize(connection, *svg, context);
  if (!box) return fail(box.error());
  return *box;
}

Result<BoxSize> viewSize(DevToolsConnection& connection, const WaitContext& context) {
  auto metrics = connection.request(context, devtools::getLayoutMetricsMethod);
  if (!metrics) return fail(metrics.error().wrap("error in getLayoutMetrics"));
  if (!*metrics) return fail("layout metrics not available");
  auto size = sizeIn(member(**metrics, "cssLayoutViewport"), "clientWidth", "clientHeight");
  if (!size) return fail("layout metrics have no viewport size");
  return *size;
}

Result<std::optional<std::string>> lastHistoryUrl(DevToolsConnection& connection, const WaitContext& context) {
  auto reply = connection.request(context, devtools::navigationHistoryMethod);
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

}  // namespace pantograph
