#include "capture/diagram_page.hpp"

#include "capture/front_end.hpp"

namespace pantograph {

Result<std::int64_t> documentNode(PageSession& session, const WaitContext& context) {
  auto reply = page::document(session, context);
  if (!reply) return fail(reply.error().wrap("error getting document"));
  if (!*reply) return -1;
  return (*reply)->rootNode.value_or(-1);
}

Result<std::int64_t> diagramNode(PageSession& session, const WaitContext& context) {
  auto document = documentNode(session, context);
  if (!document) return fail(document.error());
  auto selected = page::querySelector(session, context, *document, front_end::diagramSelector);
  if (!selected) return fail(selected.error().wrap("error in querySelector"));
  if (!*selected || !(*selected)->node) return fail("querySelector returned no node id");
  return *(*selected)->node;
}

Result<BoxSize> boxSize(PageSession& session, std::int64_t node, const WaitContext& context) {
  auto box = page::boxModel(session, context, node);
  if (!box) return fail(box.error().wrap("error in getBoxModel"));
  if (!*box) return fail("boxmodel not available");
  if (!(*box)->size) return fail("box model has no width and height");
  return *(*box)->size;
}

Result<std::optional<BoxSize>> diagramBox(PageSession& session, const WaitContext& context) {
  auto svg = diagramNode(session, context);
  if (!svg) return fail(svg.error());
  if (*svg <= 0) return std::nullopt;
  auto box = boxSize(session, *svg, context);
  if (!box) return fail(box.error());
  return *box;
}

Result<BoxSize> viewSize(PageSession& session, const WaitContext& context) {
  auto metrics = page::layoutMetrics(session, context);
  if (!metrics) return fail(metrics.error().wrap("error in getLayoutMetrics"));
  if (!*metrics) return fail("layout metrics not available");
  if (!(*metrics)->viewport) return fail("layout metrics have no viewport size");
  return *(*metrics)->viewport;
}

}  // namespace pantograph
