#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wait_context.hpp"
#include "browser/protocol/page_session.hpp"

// The page requests that the diagram's capture makes, each with its reply read into a plain
// record: capture reads fields, not JSON. Every query fails with its request's own error (closed,
// connection lost, the interruption). A reply without result (the browser refused the request, or
// answered null) is an empty optional: the refusal's own words are on the connection's diagnostic
// line, and what the missing result means is the caller's to say. A member of a
// result that is absent, null or of the wrong kind is an empty field. Numbers are truncated
// toward zero to whole ones.
namespace pantograph {

// A size in whole pixels: of a node's box, or of the tab's visible area.
struct BoxSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

template <class Reply>
using PageReply = Result<std::optional<Reply>>;

namespace page {

// Page.navigate to `url`: the browser's report of a failed navigation, its "errorText" (a
// text, or any other value as compact JSON).
struct Navigation {
  std::optional<std::string> errorText;
};
PageReply<Navigation> navigate(PageSession& session, const WaitContext& context, const std::string& url);

// Runtime.evaluate of `expression`, its value returned by value; nothing of the reply is read.
// `secret`: the expression shows in no trace line.
Result<void> evaluate(PageSession& session, const WaitContext& context, const std::string& expression, bool secret);

// Page.getNavigationHistory: the URL of its last entry, empty when there are no entries. The
// reply is decoded as a record of a current index and entries of id, url and title: members that
// are absent stay empty, members of the wrong kind fail with "cannot decode navigation history:
// ...", as does a reply without result ("... empty reply").
Result<std::optional<std::string>> lastHistoryUrl(PageSession& session, const WaitContext& context);

// DOM.getDocument: the node id of its root.
struct Document {
  std::optional<std::int64_t> rootNode;
};
PageReply<Document> document(PageSession& session, const WaitContext& context);

// DOM.querySelector below `node`: the node id of the first match (0 for none).
struct Selected {
  std::optional<std::int64_t> node;
};
PageReply<Selected> querySelector(PageSession& session, const WaitContext& context, std::int64_t node, std::string_view selector);

// DOM.getBoxModel of `node`: the width and height of its model.
struct BoxModel {
  std::optional<BoxSize> size;
};
PageReply<BoxModel> boxModel(PageSession& session, const WaitContext& context, std::int64_t node);

// Page.getLayoutMetrics: the client width and height of the CSS layout viewport.
struct LayoutMetrics {
  std::optional<BoxSize> viewport;
};
PageReply<LayoutMetrics> layoutMetrics(PageSession& session, const WaitContext& context);

// Emulation.setVisibleSize; whatever the browser answers counts as done.
Result<void> setVisibleSize(PageSession& session, const WaitContext& context, BoxSize size);

// Emulation.setDeviceMetricsOverride: the page laid out at `size` and drawn at `scale` device
// pixels per pixel (not mobile). False when the browser refused it.
Result<bool> setDeviceMetrics(PageSession& session, const WaitContext& context, BoxSize size, double scale);
// Emulation.clearDeviceMetricsOverride.
Result<void> clearDeviceMetrics(PageSession& session, const WaitContext& context);

// Page.captureScreenshot as PNG (quality 0) from the surface: the image as base64 text.
struct Screenshot {
  std::optional<std::string> data;
};
PageReply<Screenshot> captureScreenshot(PageSession& session, const WaitContext& context);

}  // namespace page

}  // namespace pantograph
