#include "capture/screenshot.hpp"

#include <string_view>

#include "base/base64.hpp"
#include "base/file_replacement.hpp"
#include "base/logger.hpp"
#include "browser/protocol/page_queries.hpp"
#include "capture/diagram_page.hpp"
#include "capture/thumbnail_size.hpp"

namespace pantograph {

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

// A page that left the document that announced the diagram shows something else.
Error documentLeft() { return Error("the page navigated away from the diagram"); }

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

// What the view's sizing makes of the diagram's lookup: the diagram's box, when it was found;
// none (and nothing else done) when the page shows no diagram, which fails the thumbnail; the
// lookup's failure otherwise, which is logged and the capture still taken. A failed query for the
// svg element on a document the browser gave shows no diagram either: the page is not the one that
// announced it (it has left that document, say). A lost way, a crash or the interruption is the
// lookup's failure as it is.
struct Sizing {
  std::optional<BoxSize> box;
  std::optional<Error> shownNothing;
  std::optional<Error> failure;
};

Sizing sizingOf(const DiagramLookup& lookup) {
  if (lookup.box) return Sizing{lookup.box, std::nullopt, std::nullopt};
  if (!lookup.failure) {
    if (!lookup.svgFound) return Sizing{std::nullopt, Error(std::string(noDiagram)), std::nullopt};
    return Sizing{};
  }
  const bool queryRefused = !lookup.svgFound && !lookup.documentRefused && lookup.failure->is(ErrorKind::Failed);
  if (queryRefused)
    return Sizing{std::nullopt, Error("the page shows no diagram (" + lookup.failure->text() + ")"), std::nullopt};
  return Sizing{std::nullopt, std::nullopt, lookup.failure};
}

// Sizes the view for a size request. At scale 1 the view gets the diagram's size; at any other
// scale the view is laid out at the diagram's size and drawn at the scale. When the diagram's
// size cannot be had otherwise, the view's own size is scaled.
Result<void> setScaledDimensions(PageSession& session, const Sizing& sizing, const SizeRequest& size,
                                 const WaitContext& context) {
  Result<BoxSize> box = sizing.box ? Result<BoxSize>(*sizing.box) : fail(*sizing.failure);
  const bool diagramFound = box.has_value();
  if (!diagramFound) {
    log.error("[ERROR] setting dimensions: ", box.error().text());
    box = viewSize(session, context);
    if (!box) return fail(box.error());
  }
  auto scaled = scaledSize(*box, size);
  if (!scaled) return fail(scaled.error());
  if (scaled->scale == 1.0) {
    if (!diagramFound) return {};
    if (auto resized = resizeView(session, *box, context); !resized)
      log.error("[ERROR] setting dimensions: ", resized.error().text());
    return {};
  }
  log.debug("[DEBUG] Drawing the diagram's " + std::to_string(box->width) + "x" + std::to_string(box->height) + " at scale " +
            scaleText(scaled->scale) + ": " + std::to_string(scaled->width) + "x" + std::to_string(scaled->height) + " pixels");
  if (auto drawn = scaleView(session, *box, scaled->scale, context); !drawn) return fail(drawn.error());
  return {};
}

Result<void> captureTo(PageSession& session, const std::string& file, const WaitContext& context, std::uint64_t document) {
  auto reply = page::captureScreenshot(session, context);
  if (!reply) return fail(reply.error());
  if (!*reply) return fail("no response");
  if (!(*reply)->data) return fail("screenshot reply has no data");
  auto image = decodeBase64(*(*reply)->data);
  if (!image) return fail(image.error());
  // A document that the page left before the capture was in hand may be what it shows.
  if (session.document() != document) return fail(documentLeft());
  return replaceFile(file, *image, context);
}

}  // namespace

Result<void> takeScreenshot(PageSession& session, const std::string& path, const std::string& name, const SizeRequest& size,
                            const WaitContext& run, std::uint64_t document) {
  // Every wait from here ends at once when the page leaves the document that announced the
  // diagram.
  const auto watch = session.watchDocument(document, run);
  const WaitContext& context = watch->context();
  auto left = [&] { return session.document() != document; };
  auto stop = [&]() -> Result<void> {
    if (run.interrupted()) return fail(run.interruptionError().wrap("error while saving screenshot"));
    if (left()) return fail(documentLeft());
    return fail(context.interruptionError().wrap("error while saving screenshot"));
  };
  const DiagramLookup lookup = lookUpDiagram(session, context);
  // Interrupted (the run, a crashed page, a navigation away), there is nothing to size any more:
  // no sizing line, the interruption says why.
  if (context.interrupted()) return stop();
  const Sizing sizing = sizingOf(lookup);
  if (sizing.shownNothing) return fail(*sizing.shownNothing);
  if (!size.given()) {
    if (sizing.failure) log.error("[ERROR] setting dimensions: ", sizing.failure->text());
    if (sizing.box) {
      if (auto resized = resizeView(session, *sizing.box, context); !resized) {
        if (context.interrupted()) return stop();
        log.error("[ERROR] setting dimensions: ", resized.error().text());
      }
    }
  } else if (auto sized = setScaledDimensions(session, sizing, size, context); !sized) {
    if (context.interrupted()) return stop();
    return fail(sized.error().wrap("error while saving screenshot"));
  }
  if (auto saved = captureTo(session, path + name + ".png", context, document); !saved) {
    if (context.interrupted()) return stop();
    if (left()) return fail(saved.error());
    return fail(saved.error().wrap("error while saving screenshot"));
  }
  log.info("[INFO ]Successfully took screenshot");
  log.debug("[DEBUG] Saved Screenshot to " + path);
  return {};
}

}  // namespace pantograph
