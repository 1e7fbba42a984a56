#include "capture/screenshot.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/file_replacement.hpp"
#include "base/logger.hpp"
#include "browser/devtools_tables.hpp"
#include "capture/diagram_page.hpp"

namespace pantograph {

Result<void> setDimensions(DevToolsConnection& connection, const WaitContext& context) {
  auto svg = diagramNode(connection, context);
  if (!svg) return fail(svg.error());
  auto size = boxSize(connection, *svg, context);
  if (!size) return fail(size.error());
  return resizeView(connection, *size, context);
}

Result<void> resizeView(DevToolsConnection& connection, BoxSize size, const WaitContext& context) {
  // The answer does not matter: a refused resize leaves the view at its size.
  auto resized =
      connection.request(context, devtools::setVisibleSizeMethod, nlohmann::json{{"width", size.width}, {"height", size.height}});
  if (!resized) return fail(resized.error().wrap("error in setVisibleSize"));
  return {};
}

namespace {

Result<void> captureTo(DevToolsConnection& connection, const std::string& file, const WaitContext& context) {
  auto reply = connection.request(context, devtools::captureScreenshotMethod,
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
  if (auto sized = setDimensions(connection, context); !sized) {
    // Interrupted, there is nothing to capture any more: no sizing line, the interruption says why.
    if (sized.error().is(ErrorKind::Interrupted)) return fail(context.interruptionError().wrap("error while saving screenshot"));
    log.error("[ERROR] setting dimensions: ", sized.error().text());
  }
  if (auto saved = captureTo(connection, path + name + ".png", context); !saved) {
    return fail(saved.error().wrap("error while saving screenshot"));
  }
  log.info("[INFO ]Successfully took screenshot");
  log.debug("[DEBUG] Saved Screenshot to " + path);
  return {};
}

}  // namespace pantograph
