#pragma once

#include <cstdint>
#include <string>

#include "capture/size_request.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/page_session.hpp"
#include "capture/diagram_page.hpp"

namespace pantograph {

// Sizes the visible area to the first svg element, captures it as PNG and writes
// path + name + ".png", all of the page's document `document` (the one that announced the
// diagram). A page without an svg element shows no diagram: that fails with "the page shows no
// diagram (no svg element)" before the capture, and the old file stays; so does a query for the
// svg element that the browser answers with no node on a document it gave ("the page shows no
// diagram (querySelector returned no node id)"), as a page that left that document does. A page
// that navigates away from the document before the capture is in hand fails with "the page
// navigated away from the diagram", its wait ended at once. Other sizing failures are logged and
// the capture still taken. The file is not replaced once `context` is interrupted.
//
// With a size request the view is sized the same way, and the browser draws it at the
// request's scale: the PNG has the scaled size. When the svg's size cannot be had, the view's
// own size is scaled. A thumbnail that would be too large or too small, or a scale that the
// browser refuses, fails before the capture.
Result<void> takeScreenshot(PageSession& session, const std::string& path, const std::string& name, const SizeRequest& size,
                            const WaitContext& context, std::uint64_t document);

// Makes the visible area `size` large.
Result<void> resizeView(PageSession& session, BoxSize size, const WaitContext& context);

// Ends the scaled drawing of a size request: the view's size is again the one resizeView set.
Result<void> clearScaledView(PageSession& session, const WaitContext& context);

}  // namespace pantograph
