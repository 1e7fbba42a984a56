#include "capture/screenshot.hpp"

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

class TakeScreenshot : public PeerSession {
 protected:
  void SetUp() override {
    PeerSession::SetUp();
    std::string pattern = (fs::temp_directory_path() / "take-screenshot-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    path = pattern + "/";
    answerAsABrowser();
  }
  void TearDown() override {
    fs::remove_all(path);
    PeerSession::TearDown();
  }

  // A page with an svg of 1280.75 x 719.5 and a capture that succeeds.
  void answerAsABrowser() {
    answer("DOM.getDocument", PeerReply::withResult({{"root", {{"nodeId", 1.0}, {"nodeName", "#document"}}}}));
    answer("DOM.querySelector", PeerReply::withResult({{"nodeId", 5.0}}));
    answer("DOM.getBoxModel", PeerReply::withResult({{"model", {{"width", 1280.75}, {"height", 719.5}}}}));
    answer("Emulation.setVisibleSize", PeerReply::withResult(nlohmann::json::object()));
    answer("Page.captureScreenshot", PeerReply::withResult({{"data", "iVBORw0KGgo="}}));
  }

  std::string take(const WaitContext& context = {}) {
    ::testing::internal::CaptureStdout();
    auto taken = takeScreenshot(*connection, path, "diagram", context);
    std::string output = ::testing::internal::GetCapturedStdout();
    error = taken ? std::string() : taken.error().text();
    return output;
  }
  std::string picture() const { return readFile(path + "diagram.png"); }

  std::string path;
  std::string error;
  const std::string png = "\x89PNG\r\n\x1a\n";
};

TEST_F(TakeScreenshot, SizesTheViewToTheSvgAndSavesThePicture) {
  EXPECT_EQ(take(), "[INFO ]Successfully took screenshot\n[DEBUG] Saved Screenshot to " + path + "\n");
  EXPECT_EQ(error, "");
  EXPECT_EQ(picture(), png);
  EXPECT_EQ(methods(), (std::vector<std::string>{"DOM.getDocument", "DOM.querySelector", "DOM.getBoxModel",
                                                 "Emulation.setVisibleSize", "Page.captureScreenshot"}));
  auto sent = requests();
  EXPECT_EQ(sent[1]["params"], (nlohmann::json{{"nodeId", 1}, {"selector", "svg"}}));
  EXPECT_EQ(sent[2]["params"], (nlohmann::json{{"nodeId", 5}}));
  EXPECT_EQ(sent[3]["params"], (nlohmann::json{{"width", 1280}, {"height", 719}}));
  EXPECT_TRUE(sent[3]["params"]["width"].is_number_integer());
  EXPECT_EQ(sent[4]["params"], (nlohmann::json{{"format", "png"}, {"quality", 0}, {"fromSurface", true}}));
  EXPECT_TRUE(sent[4]["params"]["quality"].is_number_integer());
}

TEST_F(TakeScreenshot, SizingFailuresAreLoggedAndSavingFailuresReturned) {
  const std::string saved = "[INFO ]Successfully took screenshot\n[DEBUG] Saved Screenshot to " + path + "\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, PeerReply>> replies;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"no svg",
       {{"DOM.querySelector", PeerReply::withResult({{"nodeId", 0.0}})},
        {"DOM.getBoxModel", PeerReply::error("Could not compute box model.")}},
       "[ERROR] setting dimensions:  boxmodel not available\n" + saved,
       ""},
      {"document without root",
       {{"DOM.getDocument", PeerReply::withResult({{"other", 1}})}, {"DOM.querySelector", PeerReply::error()}},
       "[ERROR] setting dimensions:  querySelector returned no node id\n" + saved,
       ""},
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
    std::ofstream(path + "diagram.png") << "old picture";
    EXPECT_EQ(take(), c.output);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(picture(), c.error.empty() ? png : "old picture");
  }
}

// An interruption that came before the file was replaced: the capture's bytes never take the
// old picture's place.
TEST_F(TakeScreenshot, InterruptedRunKeepsTheOldPicture) {
  std::ofstream(path + "diagram.png") << "old picture";
  Interruption interruption;
  interruption.interrupt(SIGTERM);
  EXPECT_EQ(take(WaitContext(interruption)), "");
  EXPECT_EQ(error, "error while saving screenshot: interrupted by signal: terminated");
  EXPECT_EQ(picture(), "old picture");
}

}  // namespace
}  // namespace pantograph
