#include "capture/screenshot.hpp"

#include <cmath>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/file_replacement.hpp"
#include "base/logger.hpp"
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

}  // namespace

Result<std::int64_t> documentNode(DevToolsConnection& connection) {
  auto reply = connection.request(devtools::getDocumentMethod);
  if (!reply) return fail(reply.error().wrap("error getting document"));
  if (!*reply) return -1;
  const JsonValue* root = member(**reply, "root");
  const JsonValue* nodeId = root != nullptr ? member(*root, "nodeId") : nullptr;
  return truncated(nodeId).value_or(-1);
}

Result<std::int64_t> diagramNode(DevToolsConnection& connection) {
  auto document = documentNode(connection);
  if (!document) return fail(document.error());

  auto selected = connection.request(devtools::querySelectorMethod,
                                     nlohmann::json{{"nodeId", *document}, {"selector", front_end::diagramSelector}});
  if (!selected) return fail(selected.error().wrap("error in querySelector"));
  std::optional<std::int64_t> svg = *selected ? truncated(member(**selected, "nodeId")) : std::nullopt;
  if (!svg) return fail("querySelector returned no node id");
  return *svg;
}

Result<void> setDimensions(DevToolsConnection& connection) {
  auto svg = diagramNode(connection);
  if (!svg) return fail(svg.error());

  auto box = connection.request(devtools::getBoxModelMethod, nlohmann::json{{"nodeId", *svg}});
  if (!box) return fail(box.error().wrap("error in getBoxModel"));
  if (!*box) return fail("boxmodel not available");
  const JsonValue* model = member(**box, "model");
  std::optional<std::int64_t> width = model != nullptr ? truncated(member(*model, "width")) : std::nullopt;
  std::optional<std::int64_t> height = model != nullptr ? truncated(member(*model, "height")) : std::nullopt;
  if (!width || !height) return fail("box model has no width and height");

  // The answer does not matter: a refused resize leaves the view at its size.
  auto resized = connection.request(devtools::setVisibleSizeMethod, nlohmann::json{{"width", *width}, {"height", *height}});
  if (!resized) return fail(resized.error().wrap("error in setVisibleSize"));
  return {};
}

namespace {

Result<void> captureTo(DevToolsConnection& connection, const std::string& file, const WaitContext& context) {
  auto reply = connection.request(devtools::captureScreenshotMethod,
                                  nlohmann::json{{"format", "png"}, {"quality", 0}, {"fromSurface", true}});
  if (!reply) return fail(reply.error());
  if (!*reply) return fail("no response");
  const JsonValue* data = member(**reply, "data");
  if (data == nullptr || !data->is_string()) return fail("screenshot reply has no data");
  auto image = decodeBase64(data->get_ref<const std::string&>());
  if (!image) return fail(image.error());
  return replaceFile(file, *image, context);
}

}  // namespace

Result<void> takeScreenshot(DevToolsConnection& connection, const std::string& path, const std::string& name,
                            const WaitContext& context) {
  try {
    if (auto sized = setDimensions(connection); !sized) log.error("[ERROR] setting dimensions: ", sized.error().text());
    if (auto saved = captureTo(connection, path + name + ".png", context); !saved) {
      return fail(saved.error().wrap("error while saving screenshot"));
    }
  } catch (const std::exception& e) {
    return fail(Error(e.what()).wrap("error while saving screenshot"));
  }
  log.info("[INFO ]Successfully took screenshot");
  log.debug("[DEBUG] Saved Screenshot to " + path);
  return {};
}

}  // namespace pantograph
