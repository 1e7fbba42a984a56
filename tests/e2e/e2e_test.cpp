// The whole tool against the real Chromium and the stand-in front end. Each scenario runs in
// namespaces of its own: the browser's fixed port and the exit kill stay inside it.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "browser/process/browser_command.hpp"
#include "browser/protocol/devtools_tables.hpp"
#include "png_image.hpp"
#include "process.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::lines;
using testing_support::readFile;
using testing_support::readPng;
using testing_support::Rgba;

const std::string address = "http://127.0.0.1:8080/icingaweb2";
const std::string viewUrl = address + "/tessel/view?name=dummymap&showFullscreen&showCompact&noBorder";

// True when `wanted` appear in `all` in this order (other lines may stand between them).
// A wanted line ending in "*" matches any line that begins with the rest.
bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted, std::string& missing) {
  auto at = all.begin();
  for (const std::string& line : wanted) {
    bool prefix = !line.empty() && line.back() == '*';
    std::string want = prefix ? line.substr(0, line.size() - 1) : line;
    at = std::find_if(at, all.end(), [&](const std::string& l) { return prefix ? l.starts_with(want) : l == want; });
    if (at == all.end()) {
      missing = line;
      return false;
    }
    ++at;
  }
  return true;
}

// The view URL of a name as it stands in the URL (encoded where it needs to be).
std::string viewOf(const std::string& name) {
  return address + "/tessel/view?name=" + name + "&showFullscreen&showCompact&noBorder";
}

std::size_t count(const std::string& output, const std::string& line) { return std::ranges::count(lines(output), line); }

// The command line the tool builds for `browser` when it is the only browser on PATH, as it
// starts it on the debugging port.
std::string commandLineOf(const std::string& browser) {
  const fs::path dir = testing_support::makeTempDir("pantograph-browser-path");
  testing_support::writeScript(dir / browser, "exit 0");
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  setenv("PATH", dir.c_str(), 1);
  auto command = buildCommand(false, std::string(devtools::portSwitch) + std::string(devtools::debugPort));
  setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
  return command ? command->commandLine : "(" + command.error().text() + ")";
}

bool near(const Rgba& a, const Rgba& b) {
  auto close = [](int x, int y) { return std::abs(x - y) <= 8; };
  return close(a.red, b.red) && close(a.green, b.green) && close(a.blue, b.blue) && close(a.alpha, b.alpha);
}

// A thumbnail of the stand-in's diagram of diagramWidth x diagramHeight drawn at `scale`: a
// whole PNG of width x height with the four corner marks where they belong. The diagram is a
// frame on a light ground with a filled triangle in the frame's colour in each corner, its legs
// a 25th of the shorter side (6 px at the least), the frame line a 150th (2 px at the least),
// all drawn at the scale. A pixel a third of the way along the legs, clear of the frame line,
// is the mark's colour; one three quarters of the way is the ground. A thumbnail cut short,
// shifted or drawn at another scale fails at some corner.
void expectScaledThumbnail(const fs::path& file, unsigned diagramWidth, unsigned diagramHeight, double scale, unsigned width,
                           unsigned height) {
  auto png = readPng(file);
  ASSERT_TRUE(png.has_value()) << file << ": " << png.error();
  ASSERT_EQ(png->width, width);
  ASSERT_EQ(png->height, height);
  const Rgba mark{0x2b, 0x4a, 0x6f, 0xff}, ground{0xee, 0xf2, 0xf6, 0xff};
  const double legs = scale * std::max(6.0, std::round(std::min(diagramWidth, diagramHeight) / 25.0));
  const auto side = [&](double part) { return static_cast<unsigned>(legs * part); };
  struct Corner {
    const char* name;
    bool right, bottom;
  };
  for (const Corner& corner : {Corner{"top left", false, false}, Corner{"top right", true, false},
                               Corner{"bottom left", false, true}, Corner{"bottom right", true, true}}) {
    auto x = [&](unsigned in) { return corner.right ? width - 1 - in : in; };
    auto y = [&](unsigned in) { return corner.bottom ? height - 1 - in : in; };
    Rgba inside = png->at(x(side(1.0 / 3)), y(side(1.0 / 3))), outside = png->at(x(side(0.75)), y(side(0.75)));
    EXPECT_TRUE(near(inside, mark)) << file << ", " << corner.name << " mark: " << inside;
    EXPECT_TRUE(near(outside, ground)) << file << ", " << corner.name << " beside the mark: " << outside;
  }
}

// The stand-in's diagram at its own size.
void expectDiagramThumbnail(const fs::path& file, unsigned width, unsigned height) {
  expectScaledThumbnail(file, width, height, 1, width, height);
}

// The lines of a scenario that wait until `file` holds `marker` (a minute at most).
std::string waitForLine(const std::string& file, const std::string& marker) {
  return testing_support::waitForLineCommand(file, marker, 60);
}

// The lines of a scenario that wait until no process is left (zombies aside) whose name matches
// `pattern` as pidwait takes it, 10 s at most. Each look waits for one of them to end: pidwait
// returns as soon as the first does.
std::string waitForNoProcess(const std::string& pattern) {
  return "timeout 10 sh -c 'while pidwait -r R,S,D,T,t,I " + pattern + "; do :; done'\n";
}

// The lines of a scenario that log a browser started on the debugging port in to the front end,
// once its standard error (in `browserErr`) says that the port listens.
std::string listeningThenLogIn(const std::string& browserErr) {
  return testing_support::waitForLineCommand(browserErr, "DevTools listening on", 10) + LOG_IN_BINARY " $A tessel right-pass\n";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    work = testing_support::makeTempDir("pantograph-e2e");
    for (const char* dir : {"bin", "home", "tmp", "out"}) fs::create_directories(work / dir);
    // Records every exit kill; kills only while no "nokill" file is there, and fails while a
    // "failkill" file is there.
    testing_support::writeScript(work / "bin/pkill", "echo \"$@\" >> " + (work / "pkill.log").string() + "\n[ -e " +
                                                         (work / "nokill").string() + " ] && exit 0\n[ -e " +
                                                         (work / "failkill").string() +
                                                         " ] && exit 1\nexec /usr/bin/pkill \"$@\"");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(work);
  }

  // Runs `body` in a fresh sandbox after starting the stand-in on 127.0.0.1:8080. In the
  // body, $P is the tool, $A the front end's address and $W the work directory.
  testing_support::ProcessOutcome scenario(const std::string& body, const std::string& standinArgs = "--pass right-pass",
                                           std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::string script = "P=" PANTOGRAPH_BINARY "\nA=" + address + "\nW=" + work.string() + "\n" +
                         STANDIN_BINARY " --port 8080 " + standinArgs + " > $W/standin.out 2> $W/standin.err &\n" +
                         testing_support::waitForLineCommand("$W/standin.out", "listening", 5) + body;
    testing_support::writeScript(work / "scenario.sh", script);
    return testing_support::runProcess({testing_support::sandboxScript(), (work / "scenario.sh").string()},
                                       {"PATH=" + (work / "bin").string() + ":/usr/bin:/bin", "HOME=" + (work / "home").string(),
                                        "TMPDIR=" + (work / "tmp").string(), "TZ=UTC"},
                                       limit);
  }

  void expectInOrder(const std::string& output, const std::vector<std::string>& wanted) {
    std::string missing;
    EXPECT_TRUE(inOrder(lines(output), wanted, missing)) << "missing or out of order: " << missing << "\nin:\n" << output;
  }

  fs::path work;
};

TEST_F(EndToEnd, FirstRunStartsTheBrowserLogsInAndWritesTheDiagramAtItsSize) {
  auto outcome = scenario("$P -debug -address $A -path $W/out/ -pass right-pass");
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const std::string loginPage =
      address + "/authentication/login?redirect=tessel%2Fview%3Fname%3Ddummymap%26showFullscreen%26showCompact%26noBorder";
  expectInOrder(outcome.out, {
                                 "[DEBUG] Debug mode active",
                                 "[INFO ] Script started at *",
                                 "Detected Operating System: linux",
                                 "[DEBUG] Build command: " + commandLineOf("chromium"),
                                 "[DEBUG] Failed attempt 1/15 to connect: *",
                                 "[DEBUG] Failed attempt 2/15 to connect: *",
                                 "[DEBUG] Failed attempt 3/15 to connect: *",
                                 "[DEBUG] Browser remote version: &{*",
                                 "[DEBUG] Reusing old tab",
                                 "[DEBUG] Navigating to  " + viewUrl,
                                 "[DEBUG] Navigated to  " + loginPage,
                                 "[DEBUG] Logging in",
                                 "[DEBUG] js console message: [Tessel] Diagram View loaded - dummymap",
                                 "[DEBUG] Diagram finished loading",
                                 "[DEBUG] Taking Screenshot",
                                 "[INFO ]Successfully took screenshot",
                                 "[DEBUG] Saved Screenshot to " + (work / "out/").string(),
                                 "[INFO ] Script finished at *",
                                 "[DEBUG] Executing: pkill chromium",
                             });
  EXPECT_THAT(outcome.out, Not(HasSubstr("[ERROR]")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Timeout")));
  EXPECT_EQ(readFile(work / "pkill.log"), "chromium\n");

  expectDiagramThumbnail(work / "out/dummymap.png", 1200, 800);

  // The browser the run started kept its profile, cache and temporary files in a private
  // directory, and that is gone once the browser has ended.
  for (const fs::path& place : {work / "home/.config", work / "home/.cache", work / "tmp"}) {
    if (!fs::exists(place)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(place)) ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST_F(EndToEnd, ASecondRunOnALoggedInBrowserNeedsNoLogin) {
  // A browser that was already running and that someone logged in to the front end (with
  // the tool's own navigation step) before the run.
  auto outcome =
      scenario(commandLineOf("chromium") + " > /dev/null 2> $W/browser.err &\n" + listeningThenLogIn("$W/browser.err") +
               "$P -debug -address $A -path $W/out/ -name size-640x480 -pass right-pass");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  const std::string view = address + "/tessel/view?name=size-640x480&showFullscreen&showCompact&noBorder";
  // The notice may come during the pause after the first navigation, before "Navigated to".
  expectInOrder(outcome.out, {"[DEBUG] Reusing old tab", "[DEBUG] Navigating to  " + view, "[DEBUG] Diagram finished loading",
                              "[DEBUG] Taking Screenshot", "[INFO ]Successfully took screenshot"});
  expectInOrder(outcome.out, {"[DEBUG] Navigating to  " + view, "[DEBUG] Navigated to  " + view, "[DEBUG] Taking Screenshot"});
  EXPECT_THAT(outcome.out, Not(HasSubstr("Failed attempt")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Logging in")));
  expectDiagramThumbnail(work / "out/size-640x480.png", 640, 480);
}

TEST_F(EndToEnd, ARefusedLoginSaysSoAndKeepsTheOldThumbnail) {
  struct Case {
    std::string pass;   // as the script passes it
    std::string cause;  // what the error line ends with
  };
  for (const Case& c : {Case{"wrong-pass", "check the password"}, Case{"''", "the password is empty"}}) {
    SCOPED_TRACE(c.pass);
    std::ofstream(work / "out/dummymap.png") << "old-thumbnail";
    auto outcome = scenario("$P -address $A -path $W/out/ -pass " + c.pass);
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    expectInOrder(outcome.out,
                  {"[INFO ] Script started at *", "[INFO ] Timeout loading diagram after 15 seconds",
                   "[ERROR]  diagram not shown after 15 seconds: the login as \"tessel\" did not take (the tab is on " + address +
                       "/authentication/login*",
                   "[INFO ] Script finished at *"});
    EXPECT_THAT(outcome.out, HasSubstr("): " + c.cause + "\n"));
    EXPECT_THAT(outcome.out, Not(HasSubstr("Successfully took screenshot")));
    EXPECT_THAT(outcome.out, Not(HasSubstr("wrong-pass")));
    EXPECT_EQ(readFile(work / "out/dummymap.png"), "old-thumbnail");
    EXPECT_EQ(std::distance(fs::directory_iterator(work / "out"), fs::directory_iterator()), 1);
  }
}

TEST_F(EndToEnd, AnEmptyAddressWritesNoThumbnail) {
  auto outcome = scenario("$P -address '' -path $W/out/ -pass right-pass");
  EXPECT_EQ(outcome.status, 1) << outcome.out;
  expectInOrder(outcome.out, {"[INFO ] Timeout loading diagram after 15 seconds",
                              "[ERROR]  diagram not shown after 15 seconds: the tab is on *", "[INFO ] Script finished at *"});
  EXPECT_FALSE(fs::exists(work / "out/dummymap.png"));
}

TEST_F(EndToEnd, ASlowDiagramWithoutNoticeIsStillSavedWhenItIsDrawn) {
  // "silent" draws its svg but never writes the load notice: the timer ends the wait, the tab
  // is on the view and shows the svg, so the diagram is photographed as it is.
  auto outcome = scenario("$P -address $A -path $W/out/ -name silent -pass right-pass");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  expectInOrder(outcome.out, {"[INFO ] Timeout loading diagram after 15 seconds", "[INFO ]Successfully took screenshot"});
  EXPECT_THAT(outcome.out, Not(HasSubstr("[ERROR]")));
  expectDiagramThumbnail(work / "out/silent.png", 1200, 800);
}

TEST_F(EndToEnd, CopiesStartedTogetherNeverDriveTheBrowserAtOnce) {
  // Five copies forked first and exec'd at the same moment, as cron starts the jobs of one
  // minute: each says it is there and waits for its line on a fifo, then becomes the tool. The
  // script holds the fifo open throughout, so a copy that reaches it late still finds its line.
  // Their lines go to one file as they are written, each behind the copy's number.
  auto outcome = scenario(
      "mkfifo $W/go; exec 3<> $W/go\n"
      "for i in 1 2 3 4 5; do\n"
      "  sh -c \"echo there >> $W/there; read x < $W/go; exec $P -address $A -path $W/out/ -name size-30${i}x200 -pass "
      "right-pass\" 3>&- 2>&1 |\n"
      "    sed -u \"s/^/$i /\" >> $W/all.out &\n"
      "  copies=\"$copies $!\"\n"
      "done\n" +
          testing_support::waitForLineCommand("$W/there", "there", 10, 5) +
          "printf '\\n\\n\\n\\n\\n' >&3\n"
          "wait $copies",  // not the stand-in, which runs on
      "--pass right-pass", std::chrono::seconds(280));
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  std::string all = readFile(work / "all.out");
  EXPECT_THAT(all, Not(HasSubstr("[ERROR]"))) << all;
  // Every start line is followed by the finish line of the same copy before any other start.
  std::string running;
  int finished = 0;
  for (const std::string& line : lines(all)) {
    std::string copy = line.substr(0, 1);
    if (line.find("[INFO ] Script started at ") != std::string::npos) {
      EXPECT_EQ(running, "") << "copy " << copy << " started while copy " << running << " ran:\n" << all;
      running = copy;
    } else if (line.find("[INFO ] Script finished at ") != std::string::npos) {
      EXPECT_EQ(running, copy) << all;
      running.clear();
      ++finished;
    }
  }
  EXPECT_EQ(finished, 5) << all;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(all);
    expectDiagramThumbnail(work / ("out/size-30" + std::to_string(i) + "x200.png"), 300 + i, 200);
  }
}

// A page that shows no svg when the screenshot is due (a diagram announced but not drawn) is no
// thumbnail: the diagram fails and its old file stays, alone and in a list, drawn at a scale too.
TEST_F(EndToEnd, APageWithoutSvgFailsTheDiagramAndKeepsItsOldThumbnailWhateverTheKillDoes) {
  std::ofstream(work / "out/nosvg.png") << "old-thumbnail";
  // The exit kill of the single run fails: logged after the finish, and the status stays 1. Its
  // browser, left running without a page, is ended before the list.
  auto outcome = scenario(
      "touch $W/failkill\n$P -address $A -path $W/out/ -name nosvg -pass right-pass > $W/single.out\n"
      "echo \"status $?\" >> $W/single.out\n"
      "rm $W/failkill; /usr/bin/pkill chromium\n" +
      waitForNoProcess("-x chromium") +
      "$P -address $A -path $W/out/ -names nosvg,size-300x200 -scale 0.5 -pass right-pass > $W/list.out\n"
      "echo \"status $?\" >> $W/list.out");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const std::string noDiagram = "the page shows no diagram (no svg element)";
  const std::string single = readFile(work / "single.out");
  expectInOrder(
      single, {"[INFO ] Script started at *", "[ERROR]  " + noDiagram, "[INFO ] Script finished at *",
               "[ERROR] could not execute command > pkill chromium < |  exit status 1", "[ERROR] exit code: > 1 <", "status 1"});
  const std::string list = readFile(work / "list.out");
  expectInOrder(list, {"[ERROR]  diagram nosvg: " + noDiagram, "[INFO ]Successfully took screenshot",
                       "[ERROR]  1 of 2 thumbnails not written: nosvg", "[INFO ] Script finished at *", "status 1"});
  for (const std::string& out : {single, list}) {
    EXPECT_THAT(out, Not(HasSubstr("setting dimensions"))) << out;
    EXPECT_EQ(count(out, "[INFO ]Successfully took screenshot"), out == list ? 1u : 0u) << out;
  }
  EXPECT_EQ(readFile(work / "out/nosvg.png"), "old-thumbnail");
  expectScaledThumbnail(work / "out/size-300x200.png", 300, 200, 0.5, 150, 100);
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "out"), fs::directory_iterator()), 2);  // no temporary file
}

TEST_F(EndToEnd, AMissingOutputDirectoryEndsTheRunWithStatusOne) {
  auto outcome = scenario("$P -address $A -path $W/missing/ -pass right-pass");
  EXPECT_EQ(outcome.status, 1);
  expectInOrder(outcome.out, {"[ERROR]  error while saving screenshot: open " + (work / "missing/dummymap.png").string() +
                                  ": no such file or directory",
                              "[INFO ] Script finished at *"});
}

TEST_F(EndToEnd, AFailedWriteKeepsTheExistingThumbnail) {
  // A small file system, nearly full: the new image does not fit beside the old one.
  auto outcome = scenario(
      "mount -t tmpfs -o size=256k tmpfs $W/out && printf old-thumbnail > $W/out/large.png\n"
      "head -c 200000 /dev/zero > $W/out/filler\n"
      "$P -address $A -path $W/out/ -name large -pass right-pass\nstatus=$?\n"
      "cp $W/out/large.png $W/kept.png; ls -a $W/out > $W/listing; umount $W/out; exit $status");
  EXPECT_EQ(outcome.status, 1) << outcome.out;
  expectInOrder(outcome.out, {"[ERROR]  error while saving screenshot: write " + (work / "out/large.png").string() +
                              ": no space left on device"});
  EXPECT_EQ(readFile(work / "kept.png"), "old-thumbnail");
  EXPECT_EQ(readFile(work / "listing"), ".\n..\nfiller\nlarge.png\n");  // no temporary file left
}

TEST_F(EndToEnd, ASignalEndsTheRunThroughItsFinishAndThenEndsTheProcess) {
  struct Case {
    std::string signal;       // as kill names it
    int status;               // the shell's status of a process that the signal ended: 128 + its number
    std::string description;  // as the error line names it
    std::string step;         // the line after which the signal is sent
    std::string name;         // the diagram
    std::string before;       // scenario lines before the run
    std::string standinArgs;
  };
  // A browser logged in before the run: the view line is then the last one before the load
  // wait, which the stand-in's delay keeps waiting for 15 s.
  const std::string loggedIn = "mkdir -p $W/elsewhere; TMPDIR=$W/elsewhere " + commandLineOf("chromium") +
                               " > /dev/null 2> $W/elsewhere/browser.err &\n" + listeningThenLogIn("$W/elsewhere/browser.err");
  const std::vector<Case> cases = {
      {"INT", 130, "interrupt", "[DEBUG] Navigating to ", "dummymap", "", "--pass right-pass"},
      {"TERM", 143, "terminated", "[DEBUG] Navigated to  " + viewUrl, "dummymap", loggedIn, "--pass right-pass --delay-ms 60000"},
      {"INT", 130, "interrupt", "[DEBUG] Navigated to  " + viewUrl, "dummymap", loggedIn, "--pass right-pass --delay-ms 60000"},
      // A large capture takes seconds: the signal comes while it is made or written.
      {"HUP", 129, "hangup", "[DEBUG] Taking Screenshot", "size-8000x6000", "", "--pass right-pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    fs::remove_all(work / "out");
    fs::create_directories(work / "out");
    fs::remove(work / "pkill.log");
    std::ofstream(work / "out" / (c.name + ".png")) << "old-thumbnail";
    // A background job of a script starts with SIGINT ignored, and an ignored signal stays so.
    auto outcome =
        scenario(c.before + "env --default-signal=INT $P -debug -address $A -path $W/out/ -name " + c.name +
                     " -pass right-pass > $W/run.out & run=$!\n" + waitForLine("$W/run.out", c.step) + "kill -" + c.signal +
                     " $run; wait $run; status=$?\n"
                     "cat $W/run.out; exit $status",
                 c.standinArgs);
    // The program's own statuses are 0, 1 and 2: this one only a death by the signal gives.
    EXPECT_EQ(outcome.status, c.status) << outcome.out;
    expectInOrder(outcome.out, {c.step + "*", "[ERROR]  interrupted by signal: " + c.description, "[INFO ] Script finished at *",
                                "[DEBUG] Executing: pkill chromium"});
    EXPECT_THAT(outcome.out, Not(HasSubstr("Successfully took screenshot")));
    EXPECT_THAT(outcome.out, Not(HasSubstr("Timeout loading diagram")));
    EXPECT_EQ(readFile(work / "pkill.log"), "chromium\n");
    EXPECT_EQ(readFile(work / "out" / (c.name + ".png")), "old-thumbnail");
    EXPECT_EQ(std::distance(fs::directory_iterator(work / "out"), fs::directory_iterator()), 1);  // no temporary file
    EXPECT_TRUE(fs::is_empty(work / "tmp"));  // the started browser's private directory is gone
  }
}

TEST_F(EndToEnd, TheTraceNeverShowsThePassword) {
  // Every encoding the password can travel in changes it: quotes, backslash, "&", "+", a
  // blank and a non-ASCII letter.
  const std::string password = "p\"a'ss\\w&o+r d\xC3\xBC";
  fs::create_directories(work);
  std::ofstream(work / "password") << password;
  auto outcome = scenario("$P -debug -debug-chrome -address $A -path $W/out/ -pass \"$(cat $W/password)\"",
                          "--pass \"$(cat $W/password)\" --report $W/report");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  expectInOrder(outcome.out, {"[DEBUG] Logging in", "[DEBUG] Diagram finished loading"});
  EXPECT_THAT(outcome.err, HasSubstr("SEND "));
  EXPECT_THAT(outcome.err, HasSubstr("EVENT Network.requestWillBeSent"));
  // The run's tab is closed before the connection.
  EXPECT_THAT(outcome.err, HasSubstr("URL: http://127.0.0.1:9222/json/close/"));
  // The login reached the form: the stand-in received the password unchanged.
  EXPECT_THAT(readFile(work / "report"), HasSubstr("\"password\":\"p\\\"a'ss\\\\w&o+r d\xC3\xBC\""));

  const std::vector<std::string> forms = {
      password,
      "p\\\"a'ss\\\\w&o+r d\xC3\xBC",        // JSON string
      "p\\\"a'ss\\\\w\\u0026o+r d\xC3\xBC",  // JSON string with & escaped
      "p%22a%27ss%5Cw%26o%2Br+d%C3%BC",      // form-encoded
      "p%22a%27ss%5Cw%26o%2Br%20d%C3%BC",    // percent-encoded
      "cCJhJ3NzXHcmbytyIGTDvA",              // base64 of the password alone
      "ss\\w&o",                             // a long piece of it
  };
  for (const std::string& form : forms) {
    EXPECT_THAT(outcome.out, Not(HasSubstr(form))) << form;
    EXPECT_THAT(outcome.err, Not(HasSubstr(form))) << form;
  }
}

TEST_F(EndToEnd, LoginValuesReachTheFormUnchanged) {
  // Values that a script literal, a form encoding or a URL would change: quotes, backslashes,
  // "</script>", "%", "&", "=", "+", blanks inside and at the ends, non-ASCII letters. No line
  // breaks: the browser strips those from an input's value, so no form could carry them.
  const std::string user = " u'\"\\</script> %41&a=b+c \xC3\xBC";
  const std::string password = "a'b\"c\\d</script>%2F&x=y+z \xE2\x82\xAC\\u0041 ";
  std::ofstream(work / "user") << user;
  std::ofstream(work / "password") << password;
  auto outcome = scenario("$P -debug -address $A -path $W/out/ -user \"$(cat $W/user)\" -pass \"$(cat $W/password)\"",
                          "--user \"$(cat $W/user)\" --pass \"$(cat $W/password)\" --report $W/report");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  // One login, and it took: the diagram loaded before the timer ran out.
  std::vector<std::string> attempts = lines(readFile(work / "report"));
  ASSERT_EQ(attempts.size(), 1u) << readFile(work / "report");
  auto sent = nlohmann::json::parse(attempts[0]);
  EXPECT_EQ(sent["username"], user);
  EXPECT_EQ(sent["password"], password);
  expectInOrder(outcome.out, {"[DEBUG] Logging in", "[DEBUG] js console message: [Tessel] Diagram View loaded - dummymap",
                              "[DEBUG] Diagram finished loading", "[INFO ]Successfully took screenshot"});
  EXPECT_THAT(outcome.out, Not(HasSubstr("Timeout")));
  expectDiagramThumbnail(work / "out/dummymap.png", 1200, 800);
}

TEST_F(EndToEnd, APasswordFileOrStandardInputLogsIn) {
  auto outcome = scenario(
      "printf 'right-pass\\n' > $W/password\n"
      "$P -address $A -path $W/out/ -name size-300x200 -pass-file $W/password; echo \"status $?\"\n"
      "printf 'right-pass\\r\\n' | $P -address $A -path $W/out/ -name size-320x200 -pass-file -; echo \"status $?\"",
      "--pass right-pass --report $W/report");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_THAT(lines(outcome.out), ::testing::Contains("status 0").Times(2)) << outcome.out;
  EXPECT_EQ(readFile(work / "report"),
            "{\"password\":\"right-pass\",\"username\":\"tessel\"}\n"
            "{\"password\":\"right-pass\",\"username\":\"tessel\"}\n");
  expectDiagramThumbnail(work / "out/size-300x200.png", 300, 200);
  expectDiagramThumbnail(work / "out/size-320x200.png", 320, 200);
}

// The headless shell, under Debian's name and under its own: a run starts it with no page, gives
// it one, and its exit kill reaches it although the name is longer than the kernel keeps.
TEST_F(EndToEnd, TheHeadlessShellMakesTheThumbnailAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string killed;  // what the exit kill names
  };
  for (const Case& c : {Case{"chromium-headless-shell", "chromium-headle"}, Case{"headless_shell", "headless_shell"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work / "shell");
    fs::create_directories(work / "shell");
    fs::create_symlink("/usr/bin/chromium-headless-shell", work / "shell" / c.name);
    fs::remove(work / "pkill.log");
    // Only the shell and the recording pkill are on the tool's PATH: no chromium.
    auto outcome = scenario(
        "PATH=$W/bin:$W/shell $P -debug -address $A -path $W/out/ -name size-300x200 -pass right-pass\n"
        "status=$?\n"
        "ps -eo stat=,comm= | awk '$1 !~ /^Z/ && $2 ~ /chrom|headless/' > $W/browsers-left\n"
        "exit $status");
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    expectInOrder(outcome.out, {"[DEBUG] Build command: " + commandLineOf(c.name), "[DEBUG] Failed attempt 3/15 to connect: *",
                                "[DEBUG] Opened a blank page in the browser the run started",
                                "[DEBUG] Browser remote version: &{HeadlessChrome/*", "[INFO ]Successfully took screenshot",
                                "[INFO ] Script finished at *", "[DEBUG] Executing: pkill " + c.killed});
    EXPECT_THAT(outcome.out, Not(HasSubstr("[ERROR]")));
    EXPECT_EQ(readFile(work / "pkill.log"), c.killed + "\n");
    expectDiagramThumbnail(work / "out/size-300x200.png", 300, 200);
    EXPECT_EQ(readFile(work / "browsers-left"), "");
    EXPECT_TRUE(fs::is_empty(work / "tmp"));
  }
}

// A CA and a certificate it issued for 127.0.0.1, and a self-signed certificate for 127.0.0.1,
// with their keys, made in `dir`.
void makeCertificates(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string newKey = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
  auto made = testing_support::runProcess(
      {"/bin/sh", "-ec",
       "cd " + dir.string() + "\n" + newKey +
           "-x509 -keyout ca.key -out ca.pem -subj '/CN=pantograph test CA' "
           "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n" +
           newKey + "-keyout server.key -out server.csr -subj /CN=127.0.0.1\n" +
           "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext\n"
           "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out "
           "server.pem\n" +
           newKey + "-x509 -keyout self.key -out self.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1\n"},
      {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(made.status, 0) << made.err;
}

TEST_F(EndToEnd, HttpsWithAPrivateCaNeedsTheCaOption) {
  makeCertificates(work / "tls");
  std::ofstream(work / "out/dummymap.png") << "old-thumbnail";
  // Each run's lines go to a file of its own. The self-signed front end is a second stand-in.
  auto outcome = scenario(
      "S=https://127.0.0.1:8080/icingaweb2\n"
      "$P -address $S -path $W/out/ -pass right-pass > $W/untrusted.out; echo \"status $?\" >> $W/untrusted.out\n"
      "$P -debug -address $S -path $W/out/ -name size-300x200 -pass right-pass -ca $W/tls/ca.pem > $W/ca.out\n"
      "echo \"status $?\" >> $W/ca.out\n"
      "mkdir $W/shell; ln -s /usr/bin/chromium-headless-shell /usr/bin/certutil $W/shell/\n"
      "PATH=$W/bin:$W/shell $P -address $S -path $W/out/ -name size-320x200 -pass right-pass -ca $W/tls/ca.pem > $W/shell.out\n"
      "echo \"status $?\" >> $W/shell.out\n" STANDIN_BINARY
      " --port 8443 --pass right-pass --tls-cert $W/tls/self.pem --tls-key $W/tls/self.key > $W/self-standin.out 2>&1 &\n" +
          testing_support::waitForLineCommand("$W/self-standin.out", "listening", 5) +
          "$P -address https://127.0.0.1:8443/icingaweb2 -path $W/out/ -name size-340x200 -pass right-pass -ca $W/tls/self.pem "
          "> $W/self.out; echo \"status $?\" >> $W/self.out\n"
          "ls -A $W/tmp > $W/tmp-left\n"
          "certutil -L -d sql:$W/home/.local/share/pki/nssdb > $W/user-store 2>&1",
      "--pass right-pass --tls-cert $W/tls/server.pem --tls-key $W/tls/server.key");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  // Without the CA: the certificate error, the hint, the old thumbnail.
  const std::string untrusted = readFile(work / "untrusted.out");
  expectInOrder(untrusted,
                {"[INFO ] Script started at *",
                 "[ERROR]  could not navigate to icingaweb2 diagram view: NavigationError:net::ERR_CERT_AUTHORITY_INVALID",
                 "[INFO ] The browser does not trust the front end's certificate: give the certificate of the "
                 "CA that issued it (or the front end's own self-signed certificate) in a PEM file with -ca",
                 "[INFO ] Script finished at *", "status 1"});
  EXPECT_EQ(readFile(work / "out/dummymap.png"), "old-thumbnail");

  for (const std::string run : {"ca", "shell", "self"}) {
    const std::string out = readFile(work / (run + ".out"));
    EXPECT_THAT(out, Not(HasSubstr("[ERROR]"))) << run << ":\n" << out;
    EXPECT_THAT(out, HasSubstr("[INFO ]Successfully took screenshot\n")) << run;
    EXPECT_THAT(out, HasSubstr("status 0\n")) << run;
  }
  expectDiagramThumbnail(work / "out/size-300x200.png", 300, 200);
  expectDiagramThumbnail(work / "out/size-320x200.png", 320, 200);
  expectDiagramThumbnail(work / "out/size-340x200.png", 340, 200);
  // The certificates were trusted by the started browsers only: the user's store (which the
  // browser made in its new place on the run without -ca) holds none of them, and the private
  // directories that held theirs are gone.
  EXPECT_FALSE(fs::exists(work / "home/.pki"));
  EXPECT_THAT(readFile(work / "user-store"), Not(HasSubstr("pantograph")));
  EXPECT_EQ(readFile(work / "tmp-left"), "");
}

// A browser frozen (every chromium process stopped) at one step of a run: the marker line after
// which it is frozen, the pause after that line, the stand-in's options, and the run's own.
struct FrozenStep {
  std::string step;
  std::string marker;
  std::string pause;
  std::string standinArgs;
  std::string runArgs;
};

void PrintTo(const FrozenStep& step, std::ostream* out) { *out << step.step; }

class FrozenBrowser : public EndToEnd, public ::testing::WithParamInterface<FrozenStep> {};

TEST_P(FrozenBrowser, EndsTheRunWithStatusOneAndLeavesNoBrowserAndNoFiles) {
  const FrozenStep& step = GetParam();
  auto outcome = scenario(FREEZE_SCRIPT " '" + step.marker + "' " + step.pause +
                              " $P -debug -address $A -path $W/out/ -name size-6000x4000 -pass right-pass " + step.runArgs +
                              "\n"
                              "status=$?\n"
                              "ps -eo stat=,comm= | awk '$2 == \"chromium\" && $1 !~ /^Z/' > $W/browsers-left\n"
                              "exit $status",
                          "--pass right-pass " + step.standinArgs, std::chrono::seconds(250));
  EXPECT_EQ(outcome.status, 1) << outcome.out;
  // One wait ran out; everything after it failed at once, and the run says so.
  const auto logged = lines(outcome.out);
  auto finished = std::find_if(logged.begin(), logged.end(),
                               [](const std::string& l) { return l.starts_with("[INFO ] Script finished at "); });
  ASSERT_NE(finished, logged.begin()) << outcome.out;
  EXPECT_THAT(*std::prev(finished), ::testing::MatchesRegex(R"(\[ERROR\]  .*connection lost: .*)")) << outcome.out;
  EXPECT_EQ(readFile(work / "browsers-left"), "");
  EXPECT_TRUE(fs::is_empty(work / "tmp"));
  EXPECT_TRUE(fs::is_empty(work / "out"));
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, FrozenBrowser,
                         // One step over each way to the browser; the other steps, and a list, against a fake
                         // browser with a short bound (session_tests: Thumbnails.AFrozenBrowser...).
                         ::testing::Values(FrozenStep{"Navigation", "[DEBUG] Navigating to", "0", ""},
                                           // A browser of the run's own, frozen on its pipe.
                                           FrozenStep{"OwnBrowserNavigation", "[DEBUG] Navigating to", "0", "",
                                                      "-private-browser"}),
                         [](const ::testing::TestParamInfo<FrozenStep>& info) { return info.param.step; });

TEST_F(EndToEnd, ABrowserThatCannotStartIsReportedAndALongTmpdirIsNoHindrance) {
  // A browser that dies at start: the connect loop still makes its attempts, then says how
  // the browser ended and what it last wrote.
  testing_support::writeScript(work / "bin/chromium", "echo 'starting' >&2; echo 'stub: no display here' >&2; exit 1");
  auto stub = scenario("$P -address $A -path $W/out/ -pass right-pass");
  EXPECT_EQ(stub.status, 1) << stub.out;
  expectInOrder(stub.out, {"[INFO ] Script started at *", "[ERROR] browser exited with status 1: stub: no display here",
                           "[ERROR]  could not connect to headless chrome: *", "[INFO ] Script finished at *"});
  EXPECT_TRUE(fs::is_empty(work / "tmp"));

  // The real browser's socket path outgrows what a Unix socket takes below a long TMPDIR.
  fs::remove(work / "bin/chromium");
  const std::string longTmp = "$W/tmp/" + std::string(60, 'd');
  auto real = scenario("mkdir -p " + longTmp + "\nTMPDIR=" + longTmp + " $P -address $A -path $W/out/ -pass right-pass");
  EXPECT_EQ(real.status, 0) << real.out;
  EXPECT_THAT(real.out, Not(HasSubstr("[ERROR]")));
  expectDiagramThumbnail(work / "out/dummymap.png", 1200, 800);
}

// A browser of the run's own (-private-browser), reached over its pipe.

// The samples of a text in the Prometheus format: each series (its name and labels as the text
// writes them) and its value.
std::map<std::string, double> samplesOf(const std::string& text) {
  std::map<std::string, double> samples;
  for (const std::string& line : lines(text)) {
    if (line.empty() || line.starts_with("#")) continue;
    const std::size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

// Lines of a scenario that write the browser processes still there (zombies aside) to `file`.
std::string browsersLeft(const std::string& file) {
  return "ps -eo stat=,comm= | awk '$1 !~ /^Z/ && ($2 ~ /chrom/ || $2 ~ /headless/)' > " + file + "\n";
}

// The same thumbnail as a run over the port, with each browser. While the run lasts no port but
// the front end's listens, and another user, trying what a script of an ordinary local account
// did to the port's browser (the page list, the page's socket, the login form, the cookies),
// reaches nothing. Nothing is left, and no browser is killed by name.
TEST_F(EndToEnd, ABrowserOfTheRunsOwnMakesTheSameThumbnailAndNoOneElseReachesIt) {
  struct Case {
    std::string browser;
    std::string path;  // the tool's PATH
  };
  for (const Case& c : {Case{"chromium", "$W/bin:/usr/bin:/bin"}, Case{"chromium-headless-shell", "$W/bin:$W/shell"}}) {
    SCOPED_TRACE(c.browser);
    for (const char* dir : {"port", "own", "shell"}) {
      fs::remove_all(work / dir);
      fs::create_directories(work / dir);
    }
    fs::create_symlink("/usr/bin/chromium-headless-shell", work / "shell/chromium-headless-shell");
    fs::remove(work / "pkill.log");
    auto outcome = scenario(
        "PATH=" + c.path +
        " $P -address $A -path $W/port/ -name size-300x200 -pass right-pass > $W/port.out\n"
        "echo \"status $?\" >> $W/port.out\n"
        "cp $W/pkill.log $W/port-kills\n"
        "PATH=" +
        c.path +
        " $P -debug -address $A -path $W/own/ -name size-300x200 -pass right-pass -private-browser "
        "> $W/own.out & run=$!\n" +
        waitForLine("$W/own.out", "[DEBUG] Logging in") +
        "awk '$4 == \"0A\" { print $2 }' /proc/net/tcp /proc/net/tcp6 > $W/listening\n"
        // The other user's program lies where that user may run it.
        "attacker=$(mktemp -d /tmp/pantograph-attacker-XXXXXX); chmod 755 $attacker; cp " LOG_IN_BINARY
        " $attacker/\n"
        "setpriv --reuid=65534 --regid=65534 --clear-groups $attacker/log_in_browser $A tessel right-pass > $W/attack 2>&1\n"
        "echo \"attack $?\" >> $W/attack; rm -r $attacker\n"
        "wait $run; echo \"status $?\" >> $W/own.out\n" +
        browsersLeft("$W/browsers-left"));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::string own = readFile(work / "own.out");
    EXPECT_THAT(readFile(work / "port.out"), HasSubstr("status 0\n"));
    EXPECT_THAT(own, HasSubstr("status 0\n"));
    EXPECT_THAT(own, HasSubstr(" --remote-debugging-pipe "));
    expectInOrder(
        own, {"[DEBUG] Build command: " + c.browser + " *", "[DEBUG] Browser remote version: &{*", "[DEBUG] Creating new tab",
              "[DEBUG] Logging in", "[INFO ]Successfully took screenshot", "[INFO ] Script finished at *"});
    for (const char* absent : {"Failed attempt", "Reusing old tab", "Executing: pkill", "[ERROR]"}) {
      EXPECT_THAT(own, Not(HasSubstr(absent))) << own;
    }
    // Byte for byte the port's thumbnail; only the port's run killed by name.
    expectDiagramThumbnail(work / "own/size-300x200.png", 300, 200);
    EXPECT_TRUE(readFile(work / "own/size-300x200.png") == readFile(work / "port/size-300x200.png"));
    EXPECT_EQ(readFile(work / "pkill.log"), readFile(work / "port-kills"));

    // Only the front end listened while the run lasted (127.0.0.1:8080), and the other user's
    // attempt found no browser to talk to.
    EXPECT_EQ(readFile(work / "listening"), "0100007F:1F90\n");
    const std::string attack = readFile(work / "attack");
    EXPECT_THAT(attack, HasSubstr("/json/list\": connect: Connection refused")) << attack;
    EXPECT_THAT(attack, HasSubstr("attack 1\n")) << attack;

    EXPECT_EQ(readFile(work / "browsers-left"), "");
    EXPECT_TRUE(fs::is_empty(work / "tmp"));
  }
}

// The tool killed outright cannot close anything: the browser of its own ends by itself once its
// pipe has closed.
TEST_F(EndToEnd, ABrowserOfTheRunsOwnEndsWhenTheToolIsKilled) {
  auto outcome = scenario("$P -debug -address $A -path $W/out/ -pass right-pass -private-browser > $W/run.out & run=$!\n" +
                          waitForLine("$W/run.out", "[DEBUG] Navigating to") + "kill -KILL $run; wait $run\n" +
                          waitForNoProcess("chrom") + browsersLeft("$W/browsers-left"));
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_THAT(readFile(work / "run.out"), HasSubstr("[DEBUG] Navigating to"));
  EXPECT_EQ(readFile(work / "browsers-left"), "");
}

// A second signal skips the polite steps, but still ends the browser the run started and removes
// its private directory. A run killed outright cannot: its browser ends with it all the same (over
// the port by a signal the kernel sends when the tool dies, on its pipe by itself), and the next
// run removes the directory it left.
TEST_F(EndToEnd, ASecondSignalOrAKillLeavesNoBrowserAndTheNextRunNoDirectory) {
  for (const std::string flags : {"", "-private-browser"}) {
    SCOPED_TRACE(flags.empty() ? "over the port" : "on its pipe");
    auto outcome = scenario(
        "run() { $P -debug -address $A -path $W/out/ -names size-300x200,size-310x200,size-320x200 -pass right-pass " + flags +
            " > $W/run.out & run=$!\n" + waitForLine("$W/run.out", "[DEBUG] Navigating to  " + viewOf("size-310x200")) +
            "}\n"
            "gone() { " +
            waitForNoProcess("chrom") +
            "}\n"
            "run; kill -TERM $run; kill -TERM $run; wait $run; echo \"twice $?\" > $W/statuses\n"
            "gone; " +
            browsersLeft("$W/left-twice") +
            "ls $W/tmp > $W/dirs-twice\n"
            "run; kill -KILL $run; wait $run; echo \"killed $?\" >> $W/statuses\n"
            "gone; " +
            browsersLeft("$W/left-killed") +
            "ls $W/tmp | wc -l > $W/dirs-killed\n"
            "$P -debug -address $A -path $W/out/ -name size-330x200 -pass right-pass " +
            flags +
            " > $W/next.out\n"
            "ls $W/tmp > $W/dirs-next\n",
        "--pass right-pass --delay-ms 2000");
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(readFile(work / "statuses"), "twice 143\nkilled 137\n");
    EXPECT_EQ(readFile(work / "left-twice"), "");
    EXPECT_EQ(readFile(work / "dirs-twice"), "");
    EXPECT_EQ(readFile(work / "left-killed"), "");
    EXPECT_EQ(readFile(work / "dirs-killed"), "1\n");
    EXPECT_THAT(readFile(work / "next.out"), HasSubstr("[DEBUG] Removed the private directory of a run that was killed: "));
    EXPECT_EQ(readFile(work / "dirs-next"), "");
  }
}

// A crash costs one diagram. The list's page crashes (its renderer killed) or the browser the run
// started dies (its main process killed) while the third of five diagrams is under way: that one
// keeps its old thumbnail, the others are written, in a fresh tab or in the browser started
// again, and nothing is left behind. With each browser, over the port and on its own pipe.
struct CrashSetUp {
  std::string name;
  std::string browser;
  std::string flags;
};

void PrintTo(const CrashSetUp& setUp, std::ostream* out) { *out << setUp.name; }

class ACrash : public EndToEnd, public ::testing::WithParamInterface<CrashSetUp> {};

TEST_P(ACrash, CostsOneDiagramAndTheListGoesOn) {
  const CrashSetUp& setUp = GetParam();
  const std::string names = "size-300x200,size-310x200,size-320x200,size-330x200,size-340x200";
  fs::create_directories(work / "shell");
  fs::create_symlink("/usr/bin/" + setUp.browser, work / "shell" / setUp.browser);
  struct Kill {
    std::string what;
    std::string marker;   // the line after which it is killed
    std::string pattern;  // pkill -f's pattern
    std::string line;     // what the run says of it
    std::string counted;  // what its metrics count: page crashes, browser starts and restarts
  };
  const Kill kills[] = {
      // The view's script has run and waits to draw: its renderer is there.
      {"renderer", "[DEBUG] js console message: [Tessel] Loading diagram size-320x200", "--type=renderer",
       "[ERROR]  diagram size-320x200: the page crashed", "1 1 0"},
      {"browser", "[DEBUG] Navigating to  " + address + "/tessel/view?name=size-320x200", "--remote-debugging",
       "[INFO ] browser restarted after it ended: browser killed by signal 9 (killed)*", "0 2 1"},
  };
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.what);
    fs::remove_all(work / "out");
    fs::create_directories(work / "out");
    std::ofstream(work / "out/size-320x200.png") << "old-thumbnail";
    auto outcome = scenario("PATH=$W/bin:$W/shell $P -debug -address $A -path $W/out/ -names " + names + " -pass right-pass " +
                                setUp.flags + " -metrics $W/m.prom > $W/run.out & run=$!\n" +
                                waitForLine("$W/run.out", kill.marker) + "pkill -KILL -f -- '" + kill.pattern +
                                "'\n"
                                "wait $run; echo \"status $?\" >> $W/run.out\n" +
                                browsersLeft("$W/browsers-left"),
                            "--pass right-pass --delay-ms 1500");
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::string out = readFile(work / "run.out");
    expectInOrder(
        out, {"[DEBUG] Navigating to  " + viewOf("size-320x200"), kill.line, "[DEBUG] Navigating to  " + viewOf("size-330x200"),
              "[ERROR]  1 of 5 thumbnails not written: size-320x200", "[INFO ] Script finished at *", "status 1"});
    EXPECT_EQ(count(out, "[INFO ]Successfully took screenshot"), 4u) << out;
    EXPECT_THAT(out, Not(HasSubstr("Timeout loading diagram"))) << out;
    EXPECT_EQ(readFile(work / "out/size-320x200.png"), "old-thumbnail");
    const auto metrics = samplesOf(readFile(work / "m.prom"));
    const auto value = [&](const std::string& series) {
      return metrics.contains(series) ? std::to_string(static_cast<int>(metrics.at(series))) : "none";
    };
    EXPECT_EQ(value("pantograph_run_page_crashes{run=\"m.prom\"}") + " " +
                  value("pantograph_run_browser_starts{run=\"m.prom\"}") + " " +
                  value("pantograph_run_browser_restarts{run=\"m.prom\"}"),
              kill.counted);
    EXPECT_EQ(value("pantograph_run_thumbnails_written{run=\"m.prom\"}"), "4");
    EXPECT_EQ(value("pantograph_thumbnail_success{name=\"size-320x200\"}"), "0");
    for (const std::string name : {"size-300x200", "size-310x200", "size-330x200", "size-340x200"}) {
      expectDiagramThumbnail(work / "out" / (name + ".png"), std::stoi(name.substr(5, 3)), 200);
    }
    EXPECT_EQ(readFile(work / "browsers-left"), "");
    EXPECT_TRUE(fs::is_empty(work / "tmp"));
  }
}

INSTANTIATE_TEST_SUITE_P(EachBrowserAndWay, ACrash,
                         ::testing::Values(CrashSetUp{"ChromiumOnThePort", "chromium", ""},
                                           CrashSetUp{"ChromiumOnItsPipe", "chromium", "-private-browser"},
                                           CrashSetUp{"HeadlessShellOnThePort", "chromium-headless-shell", ""},
                                           CrashSetUp{"HeadlessShellOnItsPipe", "chromium-headless-shell", "-private-browser"}),
                         [](const ::testing::TestParamInfo<CrashSetUp>& info) { return info.param.name; });

// Runs of several diagrams (-names): one browser, one login, a thumbnail each.

TEST_F(EndToEnd, AListMakesEachThumbnailAtItsSizeWithOneBrowserAndOneLogin) {
  // The large diagram comes before smaller ones: its size must not stay for them. A single
  // run of one of them afterwards gives the same PNG.
  const std::vector<std::string> names = {"size-640x480", "large", "size-300x200", "dummymap"};
  auto outcome = scenario(
      "$P -debug -address $A -path $W/out/ -names size-640x480,large,size-300x200,dummymap -pass right-pass > $W/list.out\n"
      "status=$?; cp $W/report $W/list-logins; mkdir $W/single\n"
      "$P -address $A -path $W/single/ -name size-300x200 -pass right-pass > /dev/null || status=9\n"
      "cat $W/list.out; exit $status",
      "--pass right-pass --report $W/report");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  std::vector<std::string> wanted = {"[DEBUG] Debug mode active", "[INFO ] Script started at *",
                                     "[DEBUG] Failed attempt 3/15 to connect: *", "[DEBUG] Reusing old tab"};
  for (const std::string& name : names) {
    for (std::string line :
         {"[DEBUG] Navigating to  " + viewOf(name), "[DEBUG] js console message: [Tessel] Diagram View loaded - " + name,
          std::string("[DEBUG] Diagram finished loading"), std::string("[DEBUG] Taking Screenshot"),
          std::string("[INFO ]Successfully took screenshot"), "[DEBUG] Saved Screenshot to " + (work / "out/").string()}) {
      wanted.push_back(line);
    }
  }
  wanted.insert(wanted.end(), {"[INFO ] Script finished at *", "[DEBUG] Executing: pkill chromium"});
  expectInOrder(outcome.out, wanted);
  EXPECT_THAT(outcome.out, Not(HasSubstr("[ERROR]")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Timeout")));
  EXPECT_EQ(count(outcome.out, "[DEBUG] Logging in"), 1u) << outcome.out;
  EXPECT_EQ(lines(readFile(work / "list-logins")).size(), 1u);      // one login at the front end
  EXPECT_EQ(readFile(work / "pkill.log"), "chromium\nchromium\n");  // one exit kill per run

  expectDiagramThumbnail(work / "out/size-640x480.png", 640, 480);
  expectDiagramThumbnail(work / "out/large.png", 4000, 3000);
  expectDiagramThumbnail(work / "out/size-300x200.png", 300, 200);
  expectDiagramThumbnail(work / "out/dummymap.png", 1200, 800);
  EXPECT_TRUE(readFile(work / "out/size-300x200.png") == readFile(work / "single/size-300x200.png"));
}

TEST_F(EndToEnd, AListGoesOnPastAFailingDiagramAndKeepsItsOldThumbnail) {
  // "silent" follows a diagram whose notice came: that notice must not end its wait, so it is
  // saved after the timeout. "missing" is not shown at all and keeps its old file.
  std::ofstream(work / "out/missing.png") << "old-thumbnail";
  auto outcome = scenario("$P -debug -address $A -path $W/out/ -names size-320x200,silent,missing,size-330x200 -pass right-pass");
  EXPECT_EQ(outcome.status, 1) << outcome.out;
  expectInOrder(outcome.out, {"[DEBUG] Navigating to  " + viewOf("size-320x200"), "[INFO ]Successfully took screenshot",
                              "[DEBUG] Navigating to  " + viewOf("silent"), "[INFO ] Timeout loading diagram after 15 seconds",
                              "[INFO ]Successfully took screenshot", "[DEBUG] Navigating to  " + viewOf("missing"),
                              "[INFO ] Timeout loading diagram after 15 seconds",
                              "[ERROR]  diagram missing: diagram not shown after 15 seconds: the tab is on " + viewOf("missing") +
                                  " and shows no svg",
                              "[DEBUG] Navigating to  " + viewOf("size-330x200"), "[INFO ]Successfully took screenshot",
                              "[ERROR]  1 of 4 thumbnails not written: missing", "[INFO ] Script finished at *"});
  EXPECT_EQ(count(outcome.out, "[INFO ] Timeout loading diagram after 15 seconds"), 2u) << outcome.out;
  EXPECT_EQ(count(outcome.out, "[INFO ]Successfully took screenshot"), 3u) << outcome.out;
  EXPECT_EQ(readFile(work / "out/missing.png"), "old-thumbnail");
  expectDiagramThumbnail(work / "out/size-320x200.png", 320, 200);
  expectDiagramThumbnail(work / "out/silent.png", 1200, 800);
  expectDiagramThumbnail(work / "out/size-330x200.png", 330, 200);
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "out"), fs::directory_iterator()), 4);  // no temporary file
}

TEST_F(EndToEnd, AListLogsInAgainWhenTheSessionIsLostBetweenDiagrams) {
  // Every session ends after one view: the second diagram finds the login page again.
  auto outcome = scenario("$P -debug -address $A -path $W/out/ -names size-300x200,size-310x200 -pass right-pass",
                          "--pass right-pass --report $W/report --session-views 1");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  expectInOrder(outcome.out, {"[DEBUG] Navigating to  " + viewOf("size-300x200"), "[DEBUG] Logging in",
                              "[INFO ]Successfully took screenshot", "[DEBUG] Navigating to  " + viewOf("size-310x200"),
                              "[DEBUG] Navigated to  " + address + "/authentication/login*", "[DEBUG] Logging in",
                              "[DEBUG] Diagram finished loading", "[INFO ]Successfully took screenshot"});
  EXPECT_THAT(outcome.out, Not(HasSubstr("Timeout")));
  EXPECT_EQ(lines(readFile(work / "report")).size(), 2u);
  expectDiagramThumbnail(work / "out/size-300x200.png", 300, 200);
  expectDiagramThumbnail(work / "out/size-310x200.png", 310, 200);
}

// Names that a URL must carry encoded, each run alone and all in one list after a login: the
// view URL holds the name percent-encoded, the front end announces it as it was given, the tab
// stays on that URL byte for byte (no second login), and each file holds its own diagram (the
// size is in the name), the same bytes alone and in the list.
TEST_F(EndToEnd, NamesThatNeedEncodingReachTheFrontEndAsGiven) {
  struct Case {
    std::string name;
    std::string inUrl;
  };
  const std::vector<Case> cases = {
      {"size-301x201 a b", "size-301x201%20a%20b"},     {"size-302x201\xC3\xA4", "size-302x201%C3%A4"},  // ä
      {"size-303x201&b=c", "size-303x201%26b%3Dc"},     {"size-304x201#b", "size-304x201%23b"},
      {"size-305x201%2e%2e", "size-305x201%252e%252e"}, {"size-306x201+b", "size-306x201%2Bb"},
      {"size-307x201=c", "size-307x201%3Dc"},           {"size-308x201?b", "size-308x201%3Fb"},
  };
  std::string list;
  {
    std::ofstream names(work / "names");
    for (const Case& c : cases) {
      names << c.name << "\n";
      list += (list.empty() ? "" : ",") + c.name;
    }
    std::ofstream(work / "list-names") << list;
  }
  auto outcome = scenario(
      "mkdir $W/single $W/list $W/logs; i=0\n"
      "while IFS= read -r name; do\n"
      "  i=$((i + 1))\n"
      // A browser of the run's own each: the same view URL as over the port, without its pauses.
      "  $P -debug -private-browser -address $A -path $W/single/ -name \"$name\" -pass right-pass < /dev/null > $W/logs/$i.out\n"
      "  echo \"status $?\" >> $W/logs/$i.out\n"
      "done < $W/names\n"
      "cp $W/report $W/single-logins\n"
      "$P -debug -address $A -path $W/list/ -names \"$(cat $W/list-names)\" -pass right-pass > $W/list.out\n"
      "echo \"status $?\" >> $W/list.out",
      "--pass right-pass --report $W/report", std::chrono::seconds(280));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const std::string inList = readFile(work / "list.out");
  // The notice may come during the pause after the view, before "Navigated to".
  std::vector<std::string> listLines = {"[INFO ] Script started at *"}, listViews = listLines;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::vector<std::string> made = {"[DEBUG] Navigating to  " + viewOf(c.inUrl),
                                           "[DEBUG] js console message: [Tessel] Diagram View loaded - " + c.name,
                                           "[DEBUG] Diagram finished loading", "[INFO ]Successfully took screenshot"};
    const std::string alone = readFile(work / "logs" / (std::to_string(i + 1) + ".out"));
    expectInOrder(alone, made);
    EXPECT_THAT(alone, HasSubstr("status 0\n")) << alone;
    EXPECT_EQ(count(alone, "[DEBUG] Logging in"), 1u) << alone;
    for (const char* absent : {"[ERROR]", "Timeout"}) EXPECT_THAT(alone, Not(HasSubstr(absent))) << alone;

    // In the list, logged in already: the tab stays on the view URL as it was asked for.
    listLines.insert(listLines.end(), made.begin(), made.end());
    listViews.push_back(made[0]);
    if (i > 0) listViews.push_back("[DEBUG] Navigated to  " + viewOf(c.inUrl));
    listViews.push_back(made.back());

    const fs::path single = work / "single" / (c.name + ".png"), listed = work / "list" / (c.name + ".png");
    expectDiagramThumbnail(single, 301 + i, 201);
    expectDiagramThumbnail(listed, 301 + i, 201);
    EXPECT_TRUE(readFile(single) == readFile(listed));
  }
  listLines.push_back("[INFO ] Script finished at *");
  expectInOrder(inList, listLines);
  expectInOrder(inList, listViews);
  EXPECT_THAT(inList, HasSubstr("status 0\n")) << inList;
  EXPECT_EQ(count(inList, "[DEBUG] Logging in"), 1u) << inList;
  for (const char* absent : {"[ERROR]", "Timeout"}) EXPECT_THAT(inList, Not(HasSubstr(absent))) << inList;
  // One login at the front end for each single run and one for the list.
  EXPECT_EQ(lines(readFile(work / "single-logins")).size(), cases.size());
  EXPECT_EQ(lines(readFile(work / "report")).size(), cases.size() + 1);
  for (const char* dir : {"single", "list"}) {
    EXPECT_EQ(std::distance(fs::directory_iterator(work / dir), fs::directory_iterator()), std::ssize(cases)) << dir;
  }
}

// A page that writes console text meant to pass for the tool's own lines or to drive the
// terminal, and a name with a line feed and ESC: with the log and the trace on, every such
// text stays inside its own line, escaped, and the notice is still recognised as it was given.
TEST_F(EndToEnd, ConsoleTextAndNamesFromOutsideCannotForgeLines) {
  const std::string name = "size-310x200\n[INFO ] forged\x1b[2J";
  std::ofstream(work / "name") << name;
  auto outcome = scenario(
      "$P -debug -debug-chrome -address $A -path $W/out/ -names \"forged-lines,$(cat $W/name)\" "
      "-pass right-pass 2> $W/trace");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  const std::string message = "[DEBUG] js console message: ";
  expectInOrder(outcome.out, {
                                 "[DEBUG] Navigating to  " + viewOf("forged-lines"),
                                 message + "drawn\\n[INFO ]Successfully took screenshot",
                                 message + "console.warning",
                                 message + "50%\\r[ERROR] forged",
                                 message + "\\x1b[2J\\x1b[Hscreen cleared",
                                 message + "\\u009b2J, DEL \\x7f, NUL \\x00, tab \\t; Gr\u00fc\u00dfe stay",
                                 message + "[Tessel] Diagram View loaded - forged-lines",
                                 "[DEBUG] Diagram finished loading",
                                 "[INFO ]Successfully took screenshot",
                                 "[DEBUG] Navigating to  " + viewOf("size-310x200%0A%5BINFO%20%5D%20forged%1B%5B2J"),
                                 message + "[Tessel] Diagram View loaded - size-310x200\\n[INFO ] forged\\x1b[2J",
                                 "[DEBUG] Diagram finished loading",
                                 "[INFO ]Successfully took screenshot",
                                 "[INFO ] Script finished at *",
                             });
  // Nothing else came of it: no line of the page's own, no control character but the line ends.
  EXPECT_EQ(count(outcome.out, "[INFO ]Successfully took screenshot"), 2u) << outcome.out;
  for (const std::string& line : lines(outcome.out)) {
    EXPECT_FALSE(line.starts_with("[ERROR]") || line.starts_with("[INFO ] forged")) << line;
  }
  const std::string trace = readFile(work / "trace");
  EXPECT_THAT(trace, HasSubstr(" EVENT Runtime.consoleAPICalled "));
  for (const auto& [what, output] : {std::pair{"log", outcome.out}, std::pair{"trace", trace}}) {
    for (const char* control : {"\x1b", "\u009b", "\x7f", "\t"}) EXPECT_THAT(output, Not(HasSubstr(control))) << what;
    EXPECT_EQ(output.find('\0'), std::string::npos) << what;
  }
  expectDiagramThumbnail(work / "out/forged-lines.png", 1200, 800);
  expectDiagramThumbnail(work / "out" / (name + ".png"), 310, 200);
}

TEST_F(EndToEnd, ASignalDuringTheSecondDiagramEndsTheListThroughItsFinish) {
  // The second diagram never announces itself, so the signal finds the run waiting for it.
  for (const char* name : {"silent", "size-320x200"})
    std::ofstream(work / "out" / (std::string(name) + ".png")) << "old-thumbnail";
  auto outcome = scenario(
      "$P -debug -address $A -path $W/out/ -names size-300x200,silent,size-320x200 -pass right-pass "
      "> $W/run.out & run=$!\n" +
      waitForLine("$W/run.out", "[DEBUG] Navigating to  " + viewOf("silent")) +
      "kill -TERM $run; wait $run; status=$?\n"
      "cat $W/run.out; exit $status");
  EXPECT_EQ(outcome.status, 143) << outcome.out;  // 128 + SIGTERM: after its finish the process ends by the signal
  expectInOrder(outcome.out, {"[INFO ]Successfully took screenshot", "[DEBUG] Navigating to  " + viewOf("silent"),
                              "[ERROR]  diagram silent: interrupted by signal: terminated",
                              "[ERROR]  diagram size-320x200: not made: interrupted by signal: terminated",
                              "[ERROR]  interrupted by signal: terminated", "[INFO ] Script finished at *",
                              "[DEBUG] Executing: pkill chromium"});
  EXPECT_EQ(count(outcome.out, "[INFO ]Successfully took screenshot"), 1u) << outcome.out;
  EXPECT_THAT(outcome.out, Not(HasSubstr("Timeout loading diagram")));
  expectDiagramThumbnail(work / "out/size-300x200.png", 300, 200);
  EXPECT_EQ(readFile(work / "out/silent.png"), "old-thumbnail");
  EXPECT_EQ(readFile(work / "out/size-320x200.png"), "old-thumbnail");
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "out"), fs::directory_iterator()), 3);  // no temporary file
  EXPECT_TRUE(fs::is_empty(work / "tmp"));
}

// Thumbnails of the size a dashboard needs: -scale and -fit.

TEST_F(EndToEnd, ScaleAndFitDrawEachThumbnailAtItsSizeWithBothBrowsers) {
  // Each run writes to a directory of its own. In the lists, a diagram at scale 1 follows
  // scaled ones: the scale drawn for them must not stay for it.
  auto outcome = scenario(
      "mkdir $W/shell; ln -s /usr/bin/chromium-headless-shell $W/shell/\n"
      "run() { dir=$1; shift; mkdir $W/$dir; \"$@\" -address $A -path $W/$dir/ -pass right-pass > $W/$dir.out; "
      "echo \"status $?\" >> $W/$dir.out; }\n"
      "run fit $P -fit 400x300 -names large,size-1600x800,size-700x1000,size-200x100,size-1201x799\n"
      "run double $P -debug -scale 2\n"
      "run smallest $P -scale 0.05 -name large\n"
      "run half $P -scale 0.5 -name size-1201x799\n"
      "PATH=$W/bin:$W/shell run shell $P -debug -fit 400x300 -names size-700x1000,size-200x100,large",
      "--pass right-pass", std::chrono::seconds(300));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  for (const std::string run : {"fit", "double", "smallest", "half", "shell"}) {
    const std::string out = readFile(work / (run + ".out"));
    EXPECT_THAT(out, HasSubstr("status 0\n")) << run << ":\n" << out;
    EXPECT_THAT(out, Not(HasSubstr("[ERROR]"))) << run << ":\n" << out;
  }
  EXPECT_THAT(readFile(work / "double.out"), HasSubstr("[DEBUG] Drawing the diagram's 1200x800 at scale 2: 2400x1600 pixels\n"));
  EXPECT_THAT(readFile(work / "shell.out"), HasSubstr("[DEBUG] Build command: chromium-headless-shell "));

  struct Case {
    std::string file;
    unsigned diagramWidth, diagramHeight;
    double scale;
    unsigned width, height;
  };
  const Case cases[] = {
      {"fit/large.png", 4000, 3000, 0.1, 400, 300},
      {"fit/size-1600x800.png", 1600, 800, 0.25, 400, 200},  // wider than tall: the width decides
      {"fit/size-700x1000.png", 700, 1000, 0.3, 210, 300},   // taller than wide: the height decides
      {"fit/size-200x100.png", 200, 100, 1, 200, 100},       // fits already: stays at its size
      {"fit/size-1201x799.png", 1201, 799, 400.0 / 1201, 400, 266},
      {"double/dummymap.png", 1200, 800, 2, 2400, 1600},
      {"smallest/large.png", 4000, 3000, 0.05, 200, 150},
      {"half/size-1201x799.png", 1201, 799, 0.5, 601, 400},  // 600.5 x 399.5, rounded up
      {"shell/size-700x1000.png", 700, 1000, 0.3, 210, 300},
      {"shell/size-200x100.png", 200, 100, 1, 200, 100},
      {"shell/large.png", 4000, 3000, 0.1, 400, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    expectScaledThumbnail(work / c.file, c.diagramWidth, c.diagramHeight, c.scale, c.width, c.height);
  }
}

TEST_F(EndToEnd, ScaleOneAndAFitLargerThanTheDiagramWriteTheBytesOfARunWithoutThem) {
  auto outcome = scenario(
      "for run in plain:  one:'-scale 1'  larger:'-fit 1600x1600'; do\n"
      "  dir=${run%%:*}; mkdir $W/$dir\n"
      "  $P -address $A -path $W/$dir/ -name size-300x200 -pass right-pass ${run#*:} > $W/$dir.out || exit 9\n"
      "done");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const std::string plain = readFile(work / "plain/size-300x200.png");
  expectDiagramThumbnail(work / "plain/size-300x200.png", 300, 200);
  EXPECT_TRUE(readFile(work / "one/size-300x200.png") == plain);
  EXPECT_TRUE(readFile(work / "larger/size-300x200.png") == plain);
}

TEST_F(EndToEnd, AThumbnailTooLargeFailsBeforeTheCaptureAndKeepsTheOldFile) {
  std::ofstream(work / "out/large.png") << "old-thumbnail";
  const std::string tooLarge =
      "error while saving screenshot: thumbnail too large: the diagram's 4000x3000 at scale 4 is 16000x12000 pixels, more than "
      "100000000 in all";
  auto outcome = scenario(
      "$P -debug-chrome -address $A -path $W/out/ -name large -scale 4 -pass right-pass > $W/single.out 2> $W/single.err\n"
      "echo \"status $?\" >> $W/single.out\n"
      "$P -address $A -path $W/out/ -names large,size-300x200 -scale 4 -pass right-pass > $W/list.out\n"
      "echo \"status $?\" >> $W/list.out");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;

  const std::string single = readFile(work / "single.out");
  expectInOrder(single, {"[INFO ] Script started at *", "[ERROR]  " + tooLarge, "[INFO ] Script finished at *", "status 1"});
  EXPECT_THAT(single, Not(HasSubstr("Successfully took screenshot")));
  EXPECT_THAT(readFile(work / "single.err"), HasSubstr("DOM.getBoxModel"));
  EXPECT_THAT(readFile(work / "single.err"), Not(HasSubstr("Page.captureScreenshot")));

  // In a list, the next diagram is still made at the scale.
  expectInOrder(readFile(work / "list.out"), {"[ERROR]  diagram large: " + tooLarge, "[INFO ]Successfully took screenshot",
                                              "[ERROR]  1 of 2 thumbnails not written: large", "status 1"});
  expectScaledThumbnail(work / "out/size-300x200.png", 300, 200, 4, 1200, 800);

  EXPECT_EQ(readFile(work / "out/large.png"), "old-thumbnail");
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "out"), fs::directory_iterator()), 2);  // no temporary file
}

// The files of the list unit (a diagram that fails, a name that needs escapes, a name twice) and
// of two template units (one written, one stopped by a signal), side by side in the directory
// that Debian's node exporter reads: it reads each whole (no scrape error), shows every series
// of each, and none twice (it would drop one without an error, and only its log would say so). A
// metrics file that cannot be written (a link at its name) costs the run nothing but a line.
TEST_F(EndToEnd, TheMetricsOfEachKindOfRunReachTheNodeExporter) {
  const std::string escaped = "size-304x201 \"q\" \\ \xc3\xa4";
  std::ofstream(work / "escaped") << escaped;
  std::ofstream(work / "victim") << "victim\n";
  const std::string started = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto outcome = scenario(
      "mkdir $W/metrics $W/elsewhere; ln -s $W/victim $W/elsewhere/linked.prom\n"
      "prometheus-node-exporter --web.listen-address=127.0.0.1:9100 --collector.disable-defaults --collector.textfile "
      "--collector.textfile.directory=$W/metrics > $W/exporter.log 2>&1 &\n"
      "$P -address $A -path $W/out/ -names \"size-300x200,nosvg,$(cat $W/escaped),size-300x200\" -pass right-pass "
      "-metrics $W/metrics/pantograph.prom > $W/list.out; echo \"status $?\" >> $W/list.out\n"
      "$P -address $A -path $W/out/ -name size-302x201 -pass right-pass -metrics $W/metrics/pantograph@size-302x201.prom "
      "> $W/single.out; echo \"status $?\" >> $W/single.out\n"
      "env --default-signal=INT $P -debug -address $A -path $W/out/ -name silent -pass right-pass "
      "-metrics $W/metrics/pantograph@silent.prom > $W/silent.out & run=$!\n" +
      waitForLine("$W/silent.out", "[DEBUG] Navigating to") +
      "kill -TERM $run; wait $run; echo \"status $?\" >> $W/silent.out\n"
      "$P -address $A -path $W/out/ -name size-303x201 -pass right-pass -metrics $W/elsewhere/linked.prom > $W/linked.out; "
      "echo \"status $?\" >> $W/linked.out\n"
      "for i in $(seq 100); do curl -sf http://127.0.0.1:9100/metrics > $W/scrape && break; sleep 0.1; done\n");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(lines(readFile(work / "list.out")).back(), "status 1");
  EXPECT_EQ(lines(readFile(work / "single.out")).back(), "status 0");
  EXPECT_EQ(lines(readFile(work / "silent.out")).back(), "status 143");  // 128 + SIGTERM
  const std::string linked = readFile(work / "linked.out");
  expectInOrder(linked, {"[INFO ]Successfully took screenshot", "[INFO ] Script finished at *",
                         "[ERROR]  could not write the metrics file: open " + (work / "elsewhere/linked.prom").string() +
                             ": refused: a symbolic link, which is not followed here",
                         "status 0"});
  EXPECT_EQ(readFile(work / "victim"), "victim\n");
  expectDiagramThumbnail(work / "out/size-303x201.png", 303, 201);
  expectDiagramThumbnail(work / ("out/" + escaped + ".png"), 304, 201);

  const std::string scrape = readFile(work / "scrape");
  const auto scraped = samplesOf(scrape);
  EXPECT_EQ(scraped.at("node_textfile_scrape_error"), 0) << scrape;
  EXPECT_THAT(readFile(work / "exporter.log"), Not(HasSubstr("collected before"))) << readFile(work / "exporter.log");
  for (const char* file : {"pantograph.prom", "pantograph@size-302x201.prom", "pantograph@silent.prom"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(scraped.contains("node_textfile_mtime_seconds{file=\"" + (work / "metrics" / file).string() + "\"}"));
    const auto written = samplesOf(readFile(work / "metrics" / file));
    EXPECT_GE(written.size(), 9u);
    for (const auto& [series, value] : written) {
      ASSERT_TRUE(scraped.contains(series)) << series << "\nnot in:\n" << scrape;
      EXPECT_EQ(scraped.at(series), value) << series;
    }
  }

  const std::string name = "size-304x201 \\\"q\\\" \\\\ \xc3\xa4";  // as a label value writes it
  struct stat picture {};
  ASSERT_EQ(stat((work / "out/size-300x200.png").c_str(), &picture), 0);
  const std::vector<std::pair<std::string, double>> expected = {
      {"pantograph_thumbnail_success{name=\"size-300x200\"}", 1},
      {"pantograph_thumbnail_success{name=\"nosvg\"}", 0},
      {"pantograph_thumbnail_success{name=\"" + name + "\"}", 1},
      {"pantograph_thumbnail_width_pixels{name=\"" + name + "\"}", 304},
      {"pantograph_thumbnail_height_pixels{name=\"" + name + "\"}", 201},
      {"pantograph_thumbnail_width_pixels{name=\"size-300x200\"}", 300},
      {"pantograph_thumbnail_last_success_timestamp_seconds{name=\"size-300x200\"}", static_cast<double>(picture.st_mtim.tv_sec)},
      {"pantograph_thumbnail_size_bytes{name=\"size-300x200\"}", static_cast<double>(picture.st_size)},
      {"pantograph_thumbnail_success{name=\"size-302x201\"}", 1},
      {"pantograph_thumbnail_success{name=\"silent\"}", 0},
      {"pantograph_run_exit_status{run=\"pantograph.prom\"}", 1},
      {"pantograph_run_exit_status{run=\"pantograph@size-302x201.prom\"}", 0},
      {"pantograph_run_exit_status{run=\"pantograph@silent.prom\"}", 143},
      {"pantograph_run_thumbnails_requested{run=\"pantograph.prom\"}", 3},
      {"pantograph_run_thumbnails_written{run=\"pantograph.prom\"}", 2},
      {"pantograph_run_browser_starts{run=\"pantograph.prom\"}", 1},
      {"pantograph_run_browser_restarts{run=\"pantograph.prom\"}", 0},
      {"pantograph_run_page_crashes{run=\"pantograph.prom\"}", 0},
  };
  for (const auto& [series, value] : expected) {
    ASSERT_TRUE(scraped.contains(series)) << series << "\nnot in:\n" << scrape;
    EXPECT_EQ(scraped.at(series), value) << series;
  }
  EXPECT_FALSE(scraped.contains("pantograph_thumbnail_last_success_timestamp_seconds{name=\"nosvg\"}"));
  EXPECT_GE(scraped.at("pantograph_run_start_timestamp_seconds{run=\"pantograph.prom\"}"), std::stod(started));
  EXPECT_GT(scraped.at("pantograph_thumbnail_duration_seconds{name=\"nosvg\"}"), 0);
  EXPECT_GT(scraped.at("pantograph_run_duration_seconds{run=\"pantograph@silent.prom\"}"), 0);
  // No other file: the temporary names are gone, and the link's file was not written through it.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(work / "metrics")) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"pantograph.prom", "pantograph@size-302x201.prom", "pantograph@silent.prom"}));
}

// Several diagrams at once (-tabs), with each browser: the same thumbnails, byte for byte, and the
// same lines in the same order as one after another; every tab seen (not hidden, whose timers the
// browser slows) when its diagram is drawn; a crash in one tab costs its diagram only.
TEST_F(EndToEnd, SeveralTabsMakeTheSameThumbnailsAndLinesAsOneAfterAnother) {
  std::string names;
  for (int i = 0; i < 7; ++i) names += (names.empty() ? "" : ",") + std::string("size-") + std::to_string(300 + 10 * i) + "x200";
  for (const std::string browser : {"chromium", "chromium-headless-shell"}) {
    SCOPED_TRACE(browser);
    fs::remove_all(work / "shell");
    fs::create_directories(work / "shell");
    fs::create_symlink("/usr/bin/" + browser, work / "shell" / browser);
    for (const char* dir : {"out1", "out3", "crash"}) fs::create_directories(work / dir);
    auto outcome = scenario(
        "for tabs in 1 3; do\n"
        "  PATH=$W/bin:$W/shell $P -debug -private-browser -tabs $tabs -address $A -path $W/out$tabs/ -names " +
            names +
            " -pass right-pass > $W/run$tabs.out; echo \"status $?\" >> $W/run$tabs.out\n"
            "done\n"
            // A renderer killed while the fourth diagram's view waits to draw.
            "PATH=$W/bin:$W/shell $P -debug -private-browser -tabs 3 -address $A -path $W/crash/ -names " +
            names + " -pass right-pass > $W/crash.out & run=$!\n" +
            waitForLine("$W/crash.out", "[DEBUG] js console message: [Tessel] Loading diagram size-330x200") +
            "pkill -KILL -f -- '--type=renderer'\n"
            "wait $run; echo \"status $?\" >> $W/crash.out\n" +
            browsersLeft("$W/browsers-left"),
        "--pass right-pass --delay-ms 600");
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::string one = readFile(work / "run1.out"), three = readFile(work / "run3.out");
    EXPECT_THAT(one, HasSubstr("status 0\n"));
    EXPECT_THAT(three, HasSubstr("status 0\n"));
    // Of the page's console, the notices: whether the view that the login's answer brings runs
    // its first scripts before the run's own navigation replaces it is the browser's timing.
    auto steady = [](std::string text, const std::string& dir) {
      std::vector<std::string> kept;
      for (std::string line : lines(text)) {
        if (line.starts_with("[INFO ] Script ")) continue;
        if (line.starts_with("[DEBUG] js console message: ") && line.find("[Tessel] Diagram View loaded - ") == std::string::npos)
          continue;
        if (auto at = line.find(dir); at != std::string::npos) line.replace(at, dir.size(), "OUT/");
        kept.push_back(line);
      }
      return kept;
    };
    EXPECT_EQ(steady(three, (work / "out3/").string()), steady(one, (work / "out1/").string()));
    EXPECT_EQ(count(three, "[DEBUG] js console message: [Tessel] Drawn while the page was visible"), 7u) << three;
    for (const auto& entry : fs::directory_iterator(work / "out1")) {
      EXPECT_EQ(readFile(entry.path()), readFile(work / "out3" / entry.path().filename())) << entry.path().filename();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(work / "out3"), fs::directory_iterator()), 7);

    // The crash: the diagrams of the tabs whose renderer died, and no other.
    const std::string crash = readFile(work / "crash.out");
    EXPECT_THAT(crash, HasSubstr("the page crashed")) << crash;
    EXPECT_THAT(crash, HasSubstr("status 1\n")) << crash;
    const std::vector<std::string> crashLines = lines(crash);
    std::size_t crashed = 0;
    for (const std::string& line : crashLines) crashed += line.find(": the page crashed") != std::string::npos ? 1 : 0;
    EXPECT_GE(crashed, 1u);
    EXPECT_LE(crashed, 3u);  // at most the diagrams under way, one per tab
    EXPECT_EQ(count(crash, "[INFO ]Successfully took screenshot"), 7u - crashed) << crash;
    // The diagrams not written are named in the list's order, not in the order their tabs ended.
    const auto summary = std::ranges::find_if(crashLines, [](const std::string& line) {
      return line.find(" thumbnails not written: ") != std::string::npos;
    });
    ASSERT_NE(summary, crashLines.end()) << crash;
    std::vector<std::string> named;
    std::string listed = summary->substr(summary->find(": ") + 2);
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t comma = listed.find(", ", at);
      named.push_back(listed.substr(at, comma == std::string::npos ? comma : comma - at));
      at = comma == std::string::npos ? comma : comma + 2;
    }
    EXPECT_EQ(named.size(), crashed);
    EXPECT_TRUE(std::ranges::is_sorted(named)) << *summary;  // the list's names sort as it runs
    EXPECT_EQ(readFile(work / "browsers-left"), "");
    EXPECT_TRUE(fs::is_empty(work / "tmp"));
    for (const char* dir : {"out1", "out3", "crash"}) fs::remove_all(work / dir);
  }
}

}  // namespace
}  // namespace pantograph
