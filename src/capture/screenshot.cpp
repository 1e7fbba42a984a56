#include "capture/screenshot.hpp"

#include "base/base64.hpp"
#include "base/file_replacement.hpp"
#include "base/logger.hpp"
#include "browser/page_queries.hpp"
#include "capture/diagram_page.hpp"
#include "capture/thumbnail_size.hpp"

namespace pantograph {

Result<void> setDimensions(DevToolsConnection& connection, const WaitContext& context) {
  auto box = diagramBox(connection, context);
  if (!box) return fail(box.error());
  return resizeView(connection, *box, context);
}

Result<void> resizeView(DevToolsConnection& connection, BoxSize size, const WaitContext& context) {
  // The answer does not matter: a refused resize leaves the view at its size.
  if (auto resized = page::setVisibleSize(connection, context, size); !resized) {
    return fail(resized.error().wrap("error in setVisibleSize"));
  }
  return {};
}

Result<void> clearScaledView(DevToolsConnection& connection, const WaitContext& context) {
  if (auto cleared = page::clearDeviceMetrics(connection, context); !cleared) {
    return fail(cleared.error().wrap("error in clearDeviceMetricsOverride"));
  }
  return {};
}

namespace {

// Lays the view out at `box`, as resizeView does, and has the browser draw each of its pixels
// as `scale` pixels of the capture. The page is drawn anew at that size, so lines and text stay
// sharp. The override takes the place of the visible size until clearScaledView.
Result<void> scaleView(DevToolsConnection& connection, BoxSize box, double scale, const WaitContext& context) {
  auto scaled = page::setDeviceMetrics(connection, context, box, scale);
  if (!scaled) return fail(scaled.error().wrap("error in setDeviceMetricsOverride"));
  // Unlike a refused resize, a refused scale would give a thumbnail of the wrong size.
  if (!*scaled) return fail("the browser refused to draw at scale " + scaleText(scale));
  return {};
}

// Sizes the view for a size request. At scale 1 this is setDimensions; at any other scale the
// view is laid out at the diagram's size and drawn at the scale.
Result<void> setScaledDimensions(DevToolsConnection& connection, const SizeRequest& size, const WaitContext& context) {
  auto box = diagramBox(connection, context);
  const bool diagramFound = box.has_value();
  if (!diagramFound) {
    log.error("[ERROR] setting dimensions: ", box.error().text());
    box = viewSize(connection, context);
    if (!box) return fail(box.error());
  }
  auto scaled = scaledSize(*box, size);
  if (!scaled) return fail(scaled.error());
  if (scaled->scale == 1.0) {
    if (!diagramFound) return {};
    if (auto resized = resizeView(connection, *box, context); !resized)
      log.error("[ERROR] setting dimensions: ", resized.error().text());
    return {};
  }
  log.debug("[DEBUG] Drawing the diagram's " + std::to_string(box->width) + "x" + std::to_string(box->height) + " at scale " +
            scaleText(scaled->scale) + ": " + std::to_string(scaled->width) + "x" + std::to_string(scaled->height) + " pixels");
  return scaleView(connection, *box, scaled->scale, context);
}

Result<void> captureTo(DevToolsConnection& connection, const std::string& file, const WaitContext& context) {
  auto reply = page::captureScreenshot(connection, context);
  if (!reply) return fail(reply.error());
  if (!*reply) return fail("no response");
  if (!(*reply)->data) return fail("screenshot reply has no data");
  auto image = decodeBase64(*(*reply)->data);
  if (!image) return fail(image.error());
  return replaceFile(file, *image, context);
}

}  // namespace

Result<void> takeScreenshot(DevToolsConnection& connection, const std::string& path, const std::string& name,
                            const SizeRequest& size, const WaitContext& context) {
  if (!size.given()) {
    if (auto sized = setDimensions(connection, context); !sized) {
      // Interrupted (the run, or a crashed page), there is nothing to capture any more: no sizing
      // line, the interruption says why.
      if (context.interrupted()) return fail(context.interruptionError().wrap("error while saving screenshot"));
      log.error("[ERROR] setting dimensions: ", sized.error().text());
    }
  } else if (auto sized = setScaledDimensions(connection, size, context); !sized) {
    return fail(sized.error().wrap("error while saving screenshot"));
  }
  if (auto saved = captureTo(connection, path + name + ".png", context); !saved) {
    return fail(saved.error().wrap("error while saving screenshot"));
  }
  log.info("[INFO ]Successfully took screenshot");
  log.debug("[DEBUG] Saved Screenshot to " + path);
  return {};
}

}  // namespace pantograph
