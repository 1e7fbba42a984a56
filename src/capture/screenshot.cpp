#include "capture/screenshot.hpp"

#include <string_view>

#include "base/base64.hpp"
#include "base/file_replacement.hpp"
#include "base/logger.hpp"
#include "browser/protocol/page_queries.hpp"
#include "capture/diagram_page.hpp"
#include "capture/thumbnail_size.hpp"

namespace pantograph {

Result<bool> setDimensions(PageSession& session, const WaitContext& context) {
  auto box = diagramBox(session, context);
  if (!box) return fail(box.error());
  if (!*box) return false;
  if (auto resized = resizeView(session, **box, context); !resized) return fail(resized.error());
  return true;
}

Result<void> resizeView(PageSession& session, BoxSize size, const WaitContext& context) {
  // The answer does not matter: a refused resize leaves the view at its size.
  if (auto resized = page::setVisibleSize(session, context, size); !resized) {
    return fail(resized.error().wrap("error in setVisibleSize"));
  }
  return {};
}

Result<void> clearScaledView(PageSession& session, const WaitContext& context) {
  if (auto cleared = page::clearDeviceMetrics(session, context); !cleared) {
    return fail(cleared.error().wrap("error in clearDeviceMetricsOverride"));
  }
  return {};
}

namespace {

// A page without an svg element shows no diagram: its capture would be a wrong thumbnail.
constexpr std::string_view noDiagram = "the page shows no diagram (no svg element)";

// Lays the view out at `box`, as resizeView does, and has the browser draw each of its pixels
// as `scale` pixels of the capture. The page is drawn anew at that size, so lines and text stay
// sharp. The override takes the place of the visible size until clearScaledView.
Result<void> scaleView(PageSession& session, BoxSize box, double scale, const WaitContext& context) {
  auto scaled = page::setDeviceMetrics(session, context, box, scale);
  if (!scaled) return fail(scaled.error().wrap("error in setDeviceMetricsOverride"));
  // Unlike a refused resize, a refused scale would give a thumbnail of the wrong size.
  if (!*scaled) return fail("the browser refused to draw at scale " + scaleText(scale));
  return {};
}

// Sizes the view for a size request. At scale 1 this is setDimensions; at any other scale the
// view is laid out at the diagram's size and drawn at the scale. False, and nothing done, when
// the page has no svg element; when the diagram's size cannot be had otherwise, the view's own
// size is scaled.
Result<bool> setScaledDimensions(PageSession& session, const SizeRequest& size, const WaitContext& context) {
  auto shown = diagramBox(session, context);
  if (shown && !*shown) return false;
  Result<BoxSize> box = shown ? Result<BoxSize>(**shown) : fail(shown.error());
  const bool diagramFound = box.has_value();
  if (!diagramFound) {
    // As unscaled: interrupted, there is nothing left to size, and no sizing line.
    if (context.interrupted()) return fail(context.interruptionError());
    log.error("[ERROR] setting dimensions: ", box.error().text());
    box = viewSize(session, context);
    if (!box) return fail(box.error());
  }
  auto scaled = scaledSize(*box, size);
  if (!scaled) return fail(scaled.error());
  if (scaled->scale == 1.0) {
    if (!diagramFound) return true;
    if (auto resized = resizeView(session, *box, context); !resized)
      log.error("[ERROR] setting dimensions: ", resized.error().text());
    return true;
  }
  log.debug("[DEBUG] Drawing the diagram's " + std::to_string(box->width) + "x" + std::to_string(box->height) + " at scale " +
            scaleText(scaled->scale) + ": " + std::to_string(scaled->width) + "x" + std::to_string(scaled->height) + " pixels");
  if (auto drawn = scaleView(session, *box, scaled->scale, context); !drawn) return fail(drawn.error());
  return true;
}

Result<void> captureTo(PageSession& session, const std::string& file, const WaitContext& context) {
  auto reply = page::captureScreenshot(session, context);
  if (!reply) return fail(reply.error());
  if (!*reply) return fail("no response");
  if (!(*reply)->data) return fail("screenshot reply has no data");
  auto image = decodeBase64(*(*reply)->data);
  if (!image) return fail(image.error());
  return replaceFile(file, *image, context);
}

}  // namespace

Result<void> takeScreenshot(PageSession& session, const std::string& path, const std::string& name, const SizeRequest& size,
                            const WaitContext& context) {
  bool shown = true;
  if (!size.given()) {
    auto sized = setDimensions(session, context);
    if (sized) {
      shown = *sized;
    } else {
      // Interrupted (the run, or a crashed page), there is nothing to capture any more: no sizing
      // line, the interruption says why.
      if (context.interrupted()) return fail(context.interruptionError().wrap("error while saving screenshot"));
      log.error("[ERROR] setting dimensions: ", sized.error().text());
    }
  } else {
    auto sized = setScaledDimensions(session, size, context);
    if (!sized) return fail(sized.error().wrap("error while saving screenshot"));
    shown = *sized;
  }
  // Whatever the page shows instead (a login form, an error page, a blank page) is no thumbnail
  // of the diagram: the old one stays.
  if (!shown) return fail(std::string(noDiagram));
  if (auto saved = captureTo(session, path + name + ".png", context); !saved) {
    return fail(saved.error().wrap("error while saving screenshot"));
  }
  log.info("[INFO ]Successfully took screenshot");
  log.debug("[DEBUG] Saved Screenshot to " + path);
  return {};
}

}  // namespace pantograph
