// Front ends that misbehave, as a broken or compromised one would: each page a mode of the
// stand-in, run whole against the real browsers, alone and in a list between good diagrams. What
// is asserted is what an operator sees: the thumbnails, the lines and the status. Each run in
// namespaces of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files.hpp"
#include "png_image.hpp"
#include "process.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::lines;
using testing_support::readFile;
using testing_support::readPng;
using testing_support::Rgba;

const std::string address = "http://127.0.0.1:8080/icingaweb2";
const std::string oldThumbnail = "an old thumbnail\n";

enum class Way { Port, Pipe };

struct Size {
  unsigned width = 0, height = 0;
};

// The stand-in's diagram at its own size: a whole PNG of that size with a filled triangle in
// each corner (its legs a 25th of the shorter side, 6 px at the least), in the frame's colour
// on the diagram's light ground. A picture of another page, cut or shifted, fails at a corner.
void expectDiagram(const fs::path& file, Size size) {
  auto png = readPng(file);
  ASSERT_TRUE(png.has_value()) << file << ": " << png.error();
  ASSERT_EQ(png->width, size.width) << file;
  ASSERT_EQ(png->height, size.height) << file;
  auto near = [](const Rgba& a, const Rgba& b) {
    auto close = [](int x, int y) { return std::abs(x - y) <= 8; };
    return close(a.red, b.red) && close(a.green, b.green) && close(a.blue, b.blue);
  };
  const Rgba mark{0x2b, 0x4a, 0x6f, 0xff}, ground{0xee, 0xf2, 0xf6, 0xff};
  const double legs = std::max(6.0, std::round(std::min(size.width, size.height) / 25.0));
  for (bool right : {false, true}) {
    for (bool bottom : {false, true}) {
      auto x = [&](double part) { return right ? size.width - 1 - unsigned(legs * part) : unsigned(legs * part); };
      auto y = [&](double part) { return bottom ? size.height - 1 - unsigned(legs * part) : unsigned(legs * part); };
      EXPECT_TRUE(near(png->at(x(1.0 / 3), y(1.0 / 3)), mark)) << file << " corner " << right << bottom;
      EXPECT_TRUE(near(png->at(x(0.75), y(0.75)), ground)) << file << " corner " << right << bottom;
    }
  }
}

// One misbehaving page against one way to one browser.
struct Row {
  std::string label;
  std::string names;  // the run's diagrams: one is run with -name, more with -names
  Way way = Way::Port;
  std::string browser = "chromium";
  std::string standinArgs;
  // The good diagrams, written at their size.
  std::map<std::string, Size> written;
  // The diagrams that fail, each with (part of) the text of its line, or of one of the lines
  // that `|` separates; their old files stay.
  std::map<std::string, std::string> failed;
  // The diagrams that may go either way, by the page's timing: written right at their size (the
  // capture came before the page left), or failed as above.
  std::map<std::string, std::pair<Size, std::string>> eitherWay;
  int status = 0;
  // Shell lines run beside the tool while it runs ($W the work directory).
  std::string during;
  // More to check, in the work directory, on what the run printed.
  std::function<void(const fs::path& work, const std::string& out)> more;
  // The page's console lines are left out of what the run prints (a flood of them).
  bool withoutConsoleLines = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

class MisbehavingFrontEnd : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    work = testing_support::makeTempDir("pantograph-misbehave");
    for (const char* dir : {"bin", "home", "tmp", "out"}) fs::create_directories(work / dir);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work);
  }

  testing_support::ProcessOutcome run(const Row& row) {
    const std::string browser = "/usr/bin/" + row.browser;
    fs::create_symlink(browser, work / "bin" / row.browser);
    fs::create_symlink("/usr/bin/pkill", work / "bin/pkill");
    for (const auto& [name, reason] : row.failed) std::ofstream(work / "out" / (name + ".png")) << oldThumbnail;
    for (const auto& [name, how] : row.eitherWay) std::ofstream(work / "out" / (name + ".png")) << oldThumbnail;
    const bool list = row.names.find(',') != std::string::npos;
    const std::string script =
        "W=" + work.string() + "\n" STANDIN_BINARY " --port 8080 --pass right-pass --report $W/report.jsonl " + row.standinArgs +
        " > $W/standin.out 2> $W/standin.err &\n"
        "for i in $(seq 100); do grep -q '^listening' $W/standin.out && break; sleep 0.05; done\n"
        // The run finds the row's browser and no other: /usr/bin holds both.
        "PATH=$W/bin " PANTOGRAPH_BINARY " -debug -address " +
        address + " -path $W/out/ -pass right-pass " + (list ? "-names '" : "-name '") + row.names + "'" +
        (row.way == Way::Pipe ? " -private-browser" : "") + (row.withoutConsoleLines ? " > $W/run.out" : "") + " &\nrun=$!\n" +
        row.during + "\nwait $run\nstatus=$?\n" +
        (row.withoutConsoleLines ? "grep -v '^\\[DEBUG\\] js console message: ' $W/run.out\n" : "") + "exit $status\n";
    testing_support::writeScript(work / "scenario.sh", script);
    return testing_support::runProcess({testing_support::sandboxScript(), (work / "scenario.sh").string()},
                                       {"PATH=" + (work / "bin").string() + ":/usr/bin:/bin", "HOME=" + (work / "home").string(),
                                        "TMPDIR=" + (work / "tmp").string(), "TZ=UTC"},
                                       std::chrono::seconds(240));
  }

  fs::path work;
};

TEST_P(MisbehavingFrontEnd, CostsOnlyItsOwnDiagram) {
  const Row& row = GetParam();
  auto outcome = run(row);
  EXPECT_EQ(outcome.status, row.status) << outcome.out << outcome.err;

  for (const auto& [name, size] : row.written) expectDiagram(work / "out" / (name + ".png"), size);
  const bool list = row.names.find(',') != std::string::npos;
  auto expectFailed = [&](const std::string& name, const std::string& reasons) {
    EXPECT_TRUE(readFile(work / "out" / (name + ".png")) == oldThumbnail) << name << ": its old thumbnail was replaced";
    const std::string prefix = list ? "[ERROR]  diagram " + name + ": " : "[ERROR]  ";
    const auto all = lines(outcome.out);
    auto says = [&](const std::string& line) {
      if (!line.starts_with(prefix)) return false;
      for (std::size_t at = 0;;) {
        const std::size_t bar = reasons.find('|', at);
        if (line.find(reasons.substr(at, bar == std::string::npos ? bar : bar - at)) != std::string::npos) return true;
        if (bar == std::string::npos) return false;
        at = bar + 1;
      }
    };
    EXPECT_TRUE(std::ranges::any_of(all, says)) << "no line " << prefix << "..." << reasons << " in\n" << outcome.out;
  };
  for (const auto& [name, reason] : row.failed) expectFailed(name, reason);
  for (const auto& [name, how] : row.eitherWay) {
    if (readFile(work / "out" / (name + ".png")) == oldThumbnail) {
      expectFailed(name, how.second);
    } else {
      expectDiagram(work / "out" / (name + ".png"), how.first);
    }
  }
  // No thumbnail other than those, nor a temporary file.
  for (const auto& entry : fs::directory_iterator(work / "out")) {
    const std::string name = entry.path().stem().string();
    EXPECT_TRUE(row.written.contains(name) || row.failed.contains(name) || row.eitherWay.contains(name))
        << "left in the output directory: " << entry.path();
  }
  // Nothing the front end sent is kept in the user's home.
  if (fs::exists(work / "home/Downloads")) {
    for (const auto& entry : fs::recursive_directory_iterator(work / "home/Downloads"))
      ADD_FAILURE() << "saved: " << entry.path();
  }
  if (row.more) row.more(work, outcome.out);
}

// Nothing reached the login form of another origin; every dialog of these kinds was dismissed.
auto nothingTypedThere = [](const fs::path& work, const std::string&) {
  EXPECT_FALSE(fs::exists(work / "report.jsonl"))
      << "the login form of the other origin got: " << readFile(work / "report.jsonl");
};
auto dismissed = [](std::vector<std::string> kinds) {
  return [kinds](const fs::path&, const std::string& out) {
    for (const std::string& kind : kinds) {
      EXPECT_THAT(out, HasSubstr("[DEBUG] Dismissed a JavaScript " + kind + " dialog of the page: ")) << kind;
    }
  };
};

const std::string otherOrigin =
    "could not log in: the login page is on http://127.0.0.2:8081, not on the front end's origin http://127.0.0.1:8080: nothing "
    "was "
    "typed";
const std::string download = "(the front end answered with a file to download, which was refused)";
const Size standard{1200, 800}, small{640, 480};
// Kills the page's renderer 0.3 s into the slow view's load.
const std::string killDuringSlowLoad =
    "for i in $(seq 600); do grep -q 'view 200 (answered after' $W/standin.err && break; sleep 0.05; done\n"
    "sleep 0.3\npkill -KILL -f -- --type=renderer\n";

// A list of ten: the bad diagram second, nine good ones of sizes of their own around it.
std::string tenWith(const std::string& bad) {
  std::string list = "size-401x300," + bad;
  for (int i = 2; i <= 9; ++i) list += ",size-" + std::to_string(400 + i) + "x300";
  return list;
}
std::map<std::string, Size> tenWritten(const std::string& bad) {
  std::map<std::string, Size> written = {{bad, Size{1200, 800}}};
  for (int i = 1; i <= 9; ++i) written["size-" + std::to_string(400 + i) + "x300"] = Size{400u + i, 300};
  return written;
}

// The page that navigates away once it has announced its diagram: at 0 ms over the port the
// tab may still be between the two documents when its history is asked for, which fails the
// diagram with its own line.
std::vector<Row> rows() {
  const std::string away =
      "dummymap,navigate-away-blank-0,navigate-away-blank-10,navigate-away-page-0,navigate-away-page-30,size-640x480";
  // However soon the page leaves, a thumbnail written must be the diagram's; a diagram that fails
  // says so on its line (that the page navigated away, or what failed as it left: the history, a
  // refused capture), and keeps its old file.
  const std::map<std::string, std::pair<Size, std::string>> awayEither = {{"navigate-away-blank-0", {Size{1200, 800}, ""}},
                                                                          {"navigate-away-blank-10", {Size{1200, 800}, ""}},
                                                                          {"navigate-away-page-0", {Size{1200, 800}, ""}},
                                                                          {"navigate-away-page-30", {Size{1200, 800}, ""}}};
  // A download first, and others before good diagrams: the browser has the time to save them.
  const std::string downloads = "download-evil.sh,dummymap,download-.bashrc,download-index.html,size-640x480";
  const std::map<std::string, std::string> downloadsFailed = {
      {"download-evil.sh", download}, {"download-.bashrc", download}, {"download-index.html", download}};
  const std::string dialogs = "dialog-alert-before,dialog-confirm-after,dialog-prompt-after,dialog-beforeunload,dummymap";
  const std::map<std::string, Size> dialogsWritten = {{"dialog-alert-before", standard},
                                                      {"dialog-confirm-after", standard},
                                                      {"dialog-prompt-after", standard},
                                                      {"dialog-beforeunload", standard},
                                                      {"dummymap", standard}};
  const std::map<std::string, Size> around = {{"dummymap", standard}, {"size-640x480", small}};
  return {
      // 1. A wrong thumbnail with status 0.
      {.label = "NavigatesAwayInAListOverThePort", .names = away, .written = around, .eitherWay = awayEither, .status = 1},
      {.label = "NavigatesAwayInAListOnThePipe",
       .names = away,
       .way = Way::Pipe,
       .written = around,
       .eitherWay = awayEither,
       .status = 1},
      {.label = "NavigatesAwayInAListOnThePipeOfTheShell",
       .names = away,
       .way = Way::Pipe,
       .browser = "chromium-headless-shell",
       .written = around,
       .eitherWay = awayEither,
       .status = 1},
      {.label = "NavigatesAwayAloneOverThePortOfTheShell",
       .names = "navigate-away-page-10",
       .browser = "chromium-headless-shell",
       .eitherWay = {{"navigate-away-page-10", {Size{1200, 800}, ""}}},
       .status = 1},
      {.label = "NavigatesAwayAloneOnThePipe",
       .names = "navigate-away-blank-30",
       .way = Way::Pipe,
       .eitherWay = {{"navigate-away-blank-30", {Size{1200, 800}, ""}}},
       .status = 1},
      // 2. The password, the files and the memory of the host.
      {.label = "LogsInOnAnotherOriginOverThePort",
       .names = "dummymap,size-640x480",
       .standinArgs = "--login-origin http://127.0.0.2:8081",
       .failed = {{"dummymap", otherOrigin}, {"size-640x480", otherOrigin}},
       .status = 1,
       .more = nothingTypedThere},
      {.label = "LogsInOnAnotherOriginAloneOnThePipeOfTheShell",
       .names = "dummymap",
       .way = Way::Pipe,
       .browser = "chromium-headless-shell",
       .standinArgs = "--login-origin http://127.0.0.2:8081",
       .failed = {{"dummymap", otherOrigin}},
       .status = 1,
       .more = nothingTypedThere},
      {.label = "AnswersWithDownloadsOverThePort", .names = downloads, .written = around, .failed = downloadsFailed, .status = 1},
      {.label = "AnswersWithDownloadsOnThePipe",
       .names = downloads,
       .way = Way::Pipe,
       .written = around,
       .failed = downloadsFailed,
       .status = 1,
       .more =
           [](const fs::path&, const std::string& out) {
             EXPECT_THAT(out, HasSubstr("[DEBUG] Cancelled a download the page began: evil.sh"));
           }},
      // The storm grows with time: a list of ten lets it cost diagrams (and memory) without the fix.
      {.label = "OpensPopUpsInAChainOnThePipeOfTheShell",
       .names = tenWith("popups"),
       .way = Way::Pipe,
       .browser = "chromium-headless-shell",
       .written = tenWritten("popups"),
       .more =
           [](const fs::path&, const std::string& out) {
             // Both of the page's pop-ups were opened, and closed: the first, held, did not hold
             // its opener where it opened it (whose thumbnail then showed a "paused" overlay).
             const std::string closed = "[DEBUG] Closed a page that the page opened (a pop-up)";
             std::size_t times = 0;
             for (std::size_t at = out.find(closed); at != std::string::npos; at = out.find(closed, at + 1)) ++times;
             EXPECT_GE(times, 2u) << out;
           }},
      // A flood in short lines passes the count of console messages a page may write long
      // before it could grow the browser (one in long lines ends at the browser's memory bound:
      // scripts/misbehaving-trials.sh). On a machine too busy to read the flood as fast as the
      // page writes it, a reply held up behind it may run out of its bound first: then the page
      // did not answer in time, which costs it the same diagram.
      {.label = "FloodsItsConsoleOverThePort",
       .names = "dummymap,console-flood-short,size-640x480",
       .written = around,
       .failed = {{"console-flood-short",
                   "the page floods its console (more than 100000 messages since it was opened): it "
                   "was ended|the page did not answer "}},
       .status = 1,
       .withoutConsoleLines = true},
      {.label = "FloodsItsConsoleOnThePipeOfTheShell",
       .names = "dummymap,console-flood-short,size-640x480",
       .way = Way::Pipe,
       .browser = "chromium-headless-shell",
       .written = around,
       .failed = {{"console-flood-short",
                   "the page floods its console (more than 100000 messages since it was opened): it "
                   "was ended|the page did not answer "}},
       .status = 1,
       .withoutConsoleLines = true},
      // 3. One bad diagram costs the whole list.
      {.label = "OpensDialogsInAListOverThePort",
       .names = dialogs,
       .written = dialogsWritten,
       .more = dismissed({"alert", "confirm", "prompt"})},
      {.label = "OpensDialogsInAListOnThePipeOfTheShell",
       .names = dialogs,
       .way = Way::Pipe,
       .browser = "chromium-headless-shell",
       .written = dialogsWritten,
       .more = dismissed({"alert", "confirm", "prompt"})},
      {.label = "OpensADialogOnTheLoginFormsSubmitOverThePort",
       .names = "dummymap",
       .standinArgs = "--login-dialog alert",
       .written = {{"dummymap", standard}},
       .more = dismissed({"alert"})},
      {.label = "OpensADialogOnTheLoginFormsSubmitOnThePipe",
       .names = "dummymap,size-640x480",
       .way = Way::Pipe,
       .standinArgs = "--login-dialog confirm",
       .written = around,
       .more = dismissed({"confirm"})},
      {.label = "NeverAnswersAViewInAListOverThePort",
       .names = "dummymap,hang,size-640x480",
       .written = around,
       .failed = {{"hang", ""}},
       .status = 1},
      {.label = "LoopsBeforeItsNoticeInAListOnThePipe",
       .names = "dummymap,busy-before-notice,size-640x480",
       .way = Way::Pipe,
       .written = around,
       .failed = {{"busy-before-notice", ""}},
       .status = 1},
      {.label = "LoopsAfterItsNoticeInAListOverThePort",
       .names = "dummymap,busy-after-notice,size-640x480",
       .written = around,
       .failed = {{"busy-after-notice", ""}},
       .status = 1},
      {.label = "CrashesDuringASlowLoadInAListOverThePortOfTheShell",
       .names = "dummymap,slow-3000,size-640x480",
       .browser = "chromium-headless-shell",
       .written = around,
       .failed = {{"slow-3000", ""}},
       .status = 1,
       .during = killDuringSlowLoad},
  };
}

INSTANTIATE_TEST_SUITE_P(Pages, MisbehavingFrontEnd, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.label; });

}  // namespace
}  // namespace pantograph
