/*
 * Finds the diagram through a chain of page queries: the document's root node, the first svg below
 * it, then that node's box. A failed step returns an error wrapped with that step's name.
 * lookUpDiagram runs the same chain but records how far it got, while viewSize stands apart and
 * asks only for the viewport.
 */
#include "capture/diagram_page.hpp"

#include "capture/front_end.hpp"

namespace pantograph {

Result<std::int64_t> documentNode(PageSession& session, const WaitContext& context) {
  auto reply = page::document(session, context);
  if (!reply) return fail(reply.error().wrap("error getting document"));
  // No document, like a document without a root node, gives -1 and not an error, so callers still
  // go on to the svg query.
  if (!*reply) return -1;
  return (*reply)->rootNode.value_or(-1);
}

namespace {

// The node id of the first svg element below `document`: 0 when there is none.
Result<std::int64_t> svgNode(PageSession& session, std::int64_t document, const WaitContext& context) {
  auto selected = page::querySelector(session, context, document, front_end::diagramSelector);
  if (!selected) return fail(selected.error().wrap("error in querySelector"));
  // A missing id is an error, unlike the id 0, which is returned as a success.
  if (!*selected || !(*selected)->node) return fail("querySelector returned no node id");
  return *(*selected)->node;
}

}  // namespace

Result<std::int64_t> diagramNode(PageSession& session, const WaitContext& context) {
  auto document = documentNode(session, context);
  if (!document) return fail(document.error());
  return svgNode(session, *document, context);
}

Result<BoxSize> boxSize(PageSession& session, std::int64_t node, const WaitContext& context) {
  auto box = page::boxModel(session, context, node);
  // Three layers are tested in turn before the size is read: the call, its optional result, the
  // optional size inside.
  if (!box) return fail(box.error().wrap("error in getBoxModel"));
  if (!*box) return fail("boxmodel not available");
  if (!(*box)->size) return fail("box model has no width and height");
  return *(*box)->size;
}

DiagramLookup lookUpDiagram(PageSession& session, const WaitContext& context) {
  DiagramLookup lookup;
  auto document = documentNode(session, context);
  if (!document) {
    lookup.failure = document.error();
    return lookup;
  }
  // Without a document the query below is refused, as the browser refuses the id -1.
  lookup.documentRefused = *document == -1;
  auto svg = svgNode(session, *document, context);
  if (!svg) {
    lookup.failure = svg.error();
    return lookup;
  }
  // No svg is an outcome, not a failure: both svgFound and failure stay unset.
  if (*svg <= 0) return lookup;
  lookup.svgFound = true;
  auto box = boxSize(session, *svg, context);
  if (!box) {
    // svgFound is already true, which tells a failed box query from a missing svg.
    lookup.failure = box.error();
    return lookup;
  }
  lookup.box = *box;
  return lookup;
}

Result<BoxSize> viewSize(PageSession& session, const WaitContext& context) {
  auto metrics = page::layoutMetrics(session, context);
  if (!metrics) return fail(metrics.error().wrap("error in getLayoutMetrics"));
  if (!*metrics) return fail("layout metrics not available");
  if (!(*metrics)->viewport) return fail("layout metrics have no viewport size");
  return *(*metrics)->viewport;
}

}  // namespace pantograph
