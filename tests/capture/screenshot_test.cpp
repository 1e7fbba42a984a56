/*
 * Runs takeScreenshot over a real loopback connection to a fake browser and checks what it sends,
 * prints, returns and leaves on disk. The fixture scripts a browser in which everything succeeds;
 * a test then overrides single replies, puts an old picture in place and calls the function. The
 * table-driven tests share one connection, one directory and one set of scripted replies among
 * their cases, so each round has to restore the replies and the file before it acts. The rule
 * behind most checks is that a failed run leaves the old picture's bytes as they were, while a
 * successful one replaces them.
 */
#include "capture/screenshot.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "peer_session.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;

using testing::PeerReply;

// Each test gets a fresh fixture, so a size, reply or file set in one test cannot reach another.
// Within a test they persist from case to case.
class TakeScreenshot : public PeerSession {
 protected:
  void SetUp() override {
    PeerSession::SetUp();
    std::string pattern = (fs::temp_directory_path() / "take-screenshot-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer, and
    // pattern holds the real directory only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The slash belongs to the value: file names are appended to it directly, and the expected log
    // lines print it as it stands.
    path = pattern + "/";
    answerAsABrowser();
  }
  void TearDown() override {
    fs::remove_all(path);
    PeerSession::TearDown();
  }

  // A page with an svg of 1280.75 x 719.5 and a capture that succeeds.
  void answerAsABrowser() {
    // The numbers in these replies are doubles on purpose, so that the tests can see how
    // fractional sizes and ids are turned into request parameters. The table-driven tests call
    // this again before every case to undo the overrides of the case before; only the five methods
    // named here are restored.
    answer("DOM.getDocument", PeerReply::withResult({{"root", {{"nodeId", 1.0}, {"nodeName", "#document"}}}}));
    answer("DOM.querySelector", PeerReply::withResult({{"nodeId", 5.0}}));
    answer("DOM.getBoxModel", PeerReply::withResult({{"model", {{"width", 1280.75}, {"height", 719.5}}}}));
    answer("Emulation.setVisibleSize", PeerReply::withResult(nlohmann::json::object()));
    // The data is the base64 form of the eight bytes in png, which is what a successful run must
    // leave in the file.
    answer("Page.captureScreenshot", PeerReply::withResult({{"data", "iVBORw0KGgo="}}));
  }

  // Runs one screenshot and returns what it printed to standard output. The error text goes to the
  // member error, so that member is meaningful only after this call.
  std::string take(const WaitContext& context = {}) {
    ::testing::internal::CaptureStdout();
    // The document is read at the moment of the call, so the page counts as not having navigated
    // unless an event arrives during the run.
    auto taken = takeScreenshot(*session, path, "diagram", size, context, session->document());
    std::string output = ::testing::internal::GetCapturedStdout();
    // Overwritten on every call: an empty text stands for success, and no earlier failure can
    // linger.
    error = taken ? std::string() : taken.error().text();
    return output;
  }
  std::string picture() const { return readFile(path + "diagram.png"); }

  std::string path;
  // Left at its default, it asks for neither a scale nor a fit. Only the test of scaled drawing
  // changes it.
  SizeRequest size;
  std::string error;
  const std::string png = "\x89PNG\r\n\x1a\n";
};

TEST_F(TakeScreenshot, SizesTheViewToTheSvgAndSavesThePicture) {
  EXPECT_EQ(take(), "[INFO ]Successfully took screenshot\n[DEBUG] Saved Screenshot to " + path + "\n");
  EXPECT_EQ(error, "");
  EXPECT_EQ(picture(), png);
  // The order matters below as well, where sent is indexed by position: 1 is the query, 2 the box,
  // 3 the sizing and 4 the capture.
  EXPECT_EQ(methods(), (std::vector<std::string>{"DOM.getDocument", "DOM.querySelector", "DOM.getBoxModel",
                                                 "Emulation.setVisibleSize", "Page.captureScreenshot"}));
  auto sent = requests();
  EXPECT_EQ(sent[1]["params"], (nlohmann::json{{"nodeId", 1}, {"selector", "svg"}}));
  EXPECT_EQ(sent[2]["params"], (nlohmann::json{{"nodeId", 5}}));
  // Fractions are cut off, not rounded: 1280.75 x 719.5 becomes 1280 x 719, where rounding would
  // give 1281 x 720.
  EXPECT_EQ(sent[3]["params"], (nlohmann::json{{"width", 1280}, {"height", 719}}));
  // The comparison above cannot tell 1280 from 1280.0, because the JSON library compares numbers
  // by value. The type is therefore checked separately.
  EXPECT_TRUE(sent[3]["params"]["width"].is_number_integer());
  EXPECT_EQ(sent[4]["params"], (nlohmann::json{{"format", "png"}, {"quality", 0}, {"fromSurface", true}}));
  EXPECT_TRUE(sent[4]["params"]["quality"].is_number_integer());
}

TEST_F(TakeScreenshot, SizingFailuresAreLoggedAndSavingFailuresReturned) {
  const std::string saved = "[INFO ]Successfully took screenshot\n[DEBUG] Saved Screenshot to " + path + "\n";
  // An empty error means that the run succeeds and the file must hold the new picture. An output
  // with an [ERROR] line can still go with success, since a failure to size the view is only
  // logged.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, PeerReply>> replies;
    std::string output;
    std::string error;
  };
  // Two cases refuse the svg query and end differently: without a root node the run logs the
  // failure and still saves, with one it gives up. In the last case the "!" is the fourth
  // character, hence byte 3 counted from zero.
  const Case cases[] = {
      // A page without an svg element (a login form, an error page) is no thumbnail of the diagram.
      {"no svg",
       {{"DOM.querySelector", PeerReply::withResult({{"nodeId", 0.0}})}},
       "",
       "the page shows no diagram (no svg element)"},
      {"svg without a box",
       {{"DOM.getBoxModel", PeerReply::error("Could not compute box model.")}},
       "[ERROR] setting dimensions:  boxmodel not available\n" + saved,
       ""},
      {"document without root",
       {{"DOM.getDocument", PeerReply::withResult({{"other", 1}})}, {"DOM.querySelector", PeerReply::error()}},
       "[ERROR] setting dimensions:  querySelector returned no node id\n" + saved,
       ""},
      // The document the browser gave holds no such node any more: the page is not the one that
      // announced the diagram (it went on to another), whatever it shows now.
      {"svg query refused on a document",
       {{"DOM.querySelector", PeerReply::error("Could not find node with given id")}},
       "",
       "the page shows no diagram (querySelector returned no node id)"},
      {"box model without size",
       {{"DOM.getBoxModel", PeerReply::withResult({{"model", {{"width", 3.0}}}})}},
       "[ERROR] setting dimensions:  box model has no width and height\n" + saved,
       ""},
      {"resize refused", {{"Emulation.setVisibleSize", PeerReply::error("deprecated")}}, saved, ""},
      {"capture refused",
       {{"Page.captureScreenshot", PeerReply::error("Unable to capture")}},
       "",
       "error while saving screenshot: no response"},
      {"capture without data",
       {{"Page.captureScreenshot", PeerReply::withResult({{"data", 7.0}})}},
       "",
       "error while saving screenshot: screenshot reply has no data"},
      {"capture not base64",
       {{"Page.captureScreenshot", PeerReply::withResult({{"data", "iVB!ORw0"}})}},
       "",
       "error while saving screenshot: illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answerAsABrowser();
    for (const auto& [method, reply] : c.replies) answer(method, reply);
    // Written anew for each case because a successful one has replaced it. The temporary stream
    // closes at the end of the statement, so the text is on disk before the run starts.
    std::ofstream(path + "diagram.png") << "old picture";
    // This has to come before the check of error, which take() fills in.
    EXPECT_EQ(take(), c.output);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(picture(), c.error.empty() ? png : "old picture");
  }
}

// A page that navigates away after its notice (to a blank page or another one) shows another
// document than the one that announced the diagram: no thumbnail, whenever the navigation comes
// before the capture is in hand; a capture under way that the page leaves ends at once.
TEST_F(TakeScreenshot, APageThatNavigatesAwayKeepsTheOldPicture) {
  // The frame has no parentId, which marks it as the page's main frame. The child frame's event
  // below names F as its parent and must not count as leaving the page.
  const std::string away = testing::eventMessage("Page.frameNavigated", {{"frame", {{"id", "F"}, {"loaderId", "L2"}}}});
  const std::string childFrame =
      testing::eventMessage("Page.frameNavigated", {{"frame", {{"id", "C"}, {"parentId", "F"}, {"loaderId", "L3"}}}});
  struct Case {
    const char* what;
    std::string method;  // the request before whose answer the page navigates
    PeerReply reply;
    std::string error;
  };
  // The event is sent ahead of the scripted reply, so the navigation is known before the answer
  // arrives. With the silent reply no answer comes at all, and the run can end with this error
  // only because the event breaks off the wait.
  const Case cases[] = {
      {"before the sizing", "DOM.getDocument", PeerReply::withResult({{"root", {{"nodeId", 1.0}}}}).precededBy(away),
       "the page navigated away from the diagram"},
      {"before the capture's answer", "Page.captureScreenshot",
       PeerReply::withResult({{"data", "iVBORw0KGgo="}}).precededBy(away), "the page navigated away from the diagram"},
      {"while the capture waits, which then never comes", "Page.captureScreenshot", PeerReply::silent().precededBy(away),
       "the page navigated away from the diagram"},
      {"a frame inside the page is no navigation away", "Page.captureScreenshot",
       PeerReply::withResult({{"data", "iVBORw0KGgo="}}).precededBy(childFrame), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answerAsABrowser();
    answer(c.method, c.reply);
    std::ofstream(path + "diagram.png") << "old picture";
    // Read again for every case: the cases share one session, and the navigation of an earlier
    // case must not make the next one fail.
    const std::uint64_t announced = session->document();
    ::testing::internal::CaptureStdout();
    auto taken = takeScreenshot(*session, path, "diagram", size, ctx, announced);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(taken ? std::string() : taken.error().text(), c.error);
    EXPECT_EQ(picture(), c.error.empty() ? png : "old picture");
  }
}

// An interruption that came before the file was replaced: the capture's bytes never take the
// old picture's place.
TEST_F(TakeScreenshot, InterruptedRunKeepsTheOldPicture) {
  std::ofstream(path + "diagram.png") << "old picture";
  Interruption interruption;
  // Raised before the run begins, so the context is already interrupted at the first wait. The
  // empty output expected below shows that neither a sizing error nor a success is logged.
  interruption.interrupt(SIGTERM);
  EXPECT_EQ(take(WaitContext(interruption)), "");
  EXPECT_EQ(error, "error while saving screenshot: interrupted by signal: terminated");
  EXPECT_EQ(picture(), "old picture");
}

}  // namespace
}  // namespace pantograph

namespace pantograph {
namespace {

// With a size request: the view is laid out at the svg's size as without one and drawn at the
// request's scale; at scale 1 the requests are those of a run without one. A thumbnail that
// cannot be made leaves the old picture and asks for no capture.
TEST_F(TakeScreenshot, DrawsAtTheRequestedScaleOrFailsBeforeTheCapture) {
  // Null marks the cases in which no sizing request is expected, and the parameter check at the
  // end skips them.
  const nlohmann::json unscaled = nullptr;
  struct Case {
    const char* what;
    SizeRequest size;
    std::vector<std::pair<std::string, PeerReply>> replies;
    std::vector<std::string> methods;  // after the svg's box
    nlohmann::json sizing;             // the params of the request that sizes the view
    std::string output;
    std::string error;
  };
  const std::vector<std::string> scaled = {"Emulation.setDeviceMetricsOverride", "Page.captureScreenshot"};
  // The layout keeps the svg's full size and only deviceScaleFactor carries the scale, so the page
  // is not laid out differently for a small thumbnail.
  const nlohmann::json halfScale = {{"width", 1280}, {"height", 719}, {"deviceScaleFactor", 0.5}, {"mobile", false}};
  // Pixel counts are rounded up: 719 x 0.5 is 359.5, drawn as 360.
  const std::string drawnAtHalf = "[DEBUG] Drawing the diagram's 1280x719 at scale 0.5: 640x360 pixels\n";
  const std::string saved = "[INFO ]Successfully took screenshot\n[DEBUG] Saved Screenshot to " + path + "\n";
  // A fit takes the smaller ratio and never enlarges: 640/1280 = 0.5 beats 640/719, while a 4000
  // box stays at scale 1. Too large means 16000 x 12000 = 192000000 pixels against the limit of
  // 100000000; too small means 19 x 0.05 = 0.95 pixels. The refused scale must stay last, because
  // answerAsABrowser() does not restore the reply to Emulation.setDeviceMetricsOverride.
  const Case cases[] = {
      {"scale", {0.5, std::nullopt}, {}, scaled, halfScale, drawnAtHalf + saved, ""},
      {"fit", {std::nullopt, FitBox{640, 640}}, {}, scaled, halfScale, drawnAtHalf + saved, ""},
      {"scale 1",
       {1.0, std::nullopt},
       {},
       {"Emulation.setVisibleSize", "Page.captureScreenshot"},
       {{"width", 1280}, {"height", 719}},
       saved,
       ""},
      {"fit larger than the diagram",
       {std::nullopt, FitBox{4000, 4000}},
       {},
       {"Emulation.setVisibleSize", "Page.captureScreenshot"},
       {{"width", 1280}, {"height", 719}},
       saved,
       ""},
      {"no svg",
       {std::nullopt, FitBox{390, 390}},
       {{"DOM.querySelector", PeerReply::withResult({{"nodeId", 0.0}})}},
       {},
       unscaled,
       "",
       "the page shows no diagram (no svg element)"},
      {"svg without a box: the view's size is fitted",
       {std::nullopt, FitBox{390, 390}},
       {{"DOM.getBoxModel", PeerReply::error("Could not compute box model.")},
        {"Page.getLayoutMetrics", PeerReply::withResult({{"cssLayoutViewport", {{"clientWidth", 780}, {"clientHeight", 437}}}})}},
       {"Page.getLayoutMetrics", "Emulation.setDeviceMetricsOverride", "Page.captureScreenshot"},
       {{"width", 780}, {"height", 437}, {"deviceScaleFactor", 0.5}, {"mobile", false}},
       "[ERROR] setting dimensions:  boxmodel not available\n[DEBUG] Drawing the diagram's 780x437 at scale 0.5: 390x219 "
       "pixels\n" +
           saved,
       ""},
      {"too large",
       {4.0, std::nullopt},
       {{"DOM.getBoxModel", PeerReply::withResult({{"model", {{"width", 4000}, {"height", 3000}}}})}},
       {},
       unscaled,
       "",
       "error while saving screenshot: thumbnail too large: the diagram's 4000x3000 at scale 4 is 16000x12000 pixels, more than "
       "100000000 in all"},
      {"too small",
       {0.05, std::nullopt},
       {{"DOM.getBoxModel", PeerReply::withResult({{"model", {{"width", 19}, {"height", 300}}}})}},
       {},
       unscaled,
       "",
       "error while saving screenshot: thumbnail too small: the diagram's 19x300 at scale 0.05 is at most one pixel wide"},
      {"scale refused",
       {0.5, std::nullopt},
       {{"Emulation.setDeviceMetricsOverride", PeerReply::error("Invalid parameters")}},
       {"Emulation.setDeviceMetricsOverride"},
       halfScale,
       drawnAtHalf,
       "error while saving screenshot: the browser refused to draw at scale 0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answerAsABrowser();
    for (const auto& [method, reply] : c.replies) answer(method, reply);
    std::ofstream(path + "diagram.png") << "old picture";
    // The peer keeps the requests of all earlier cases, so this count marks where the present case
    // begins.
    const std::size_t before = requests().size();
    size = c.size;
    EXPECT_EQ(take(), c.output);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(picture(), c.error.empty() ? png : "old picture");

    auto sent = requests();
    // The svg's box (two requests only when there is no svg).
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(std::min(sent.size(), before + 3)));
    // Hides the fixture's methods(), which would list the requests of every case so far.
    std::vector<std::string> methods;
    for (const auto& request : sent) methods.push_back(request["method"]);
    EXPECT_EQ(methods, c.methods);
    // Page.getLayoutMetrics only asks for the view's size, when the svg has no box. The first
    // request other than that is the one that sets it.
    auto sizing = std::ranges::find_if(sent, [](const nlohmann::json& r) { return r["method"] != "Page.getLayoutMetrics"; });
    if (!c.sizing.is_null() && sizing != sent.end()) {
      EXPECT_EQ((*sizing)["params"], c.sizing);
    }
  }
}

}  // namespace
}  // namespace pantograph
