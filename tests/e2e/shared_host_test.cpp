// The whole tool on a shared host: what another local user (uid 65534) can leave on the machine
// does not hold up a run with a browser of its own, and a browser of theirs on the debugging
// port is handed nothing. Each scenario runs in namespaces of its own, as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "png_image.hpp"
#include "process.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::lines;
using testing_support::readFile;

const std::string address = "http://127.0.0.1:8080/icingaweb2";
const std::string waiting = "[DEBUG] found other pantograph process - waiting to exit";

class SharedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    work = testing_support::makeTempDir("pantograph-shared");
    // The other user reaches their own directory below it, and nothing else of it.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* dir : {"bin", "home", "tmp", "out", "nobody"}) fs::create_directories(work / dir);
    ASSERT_EQ(chown((work / "nobody").c_str(), 65534, 65534), 0);
    // Records every exit kill, and kills only while no "nokill" file is there.
    testing_support::writeScript(work / "bin/pkill", "echo \"$@\" >> " + (work / "pkill.log").string() + "\n[ -e " +
                                                         (work / "nokill").string() + " ] && exit 0\nexec /usr/bin/pkill \"$@\"");
  }
  void TearDown() override {
    if (!work.empty() && !HasFailure()) fs::remove_all(work);
  }

  // Runs `body` in a fresh sandbox after starting the stand-in on 127.0.0.1:8080. In the body,
  // $P is the tool, $A the front end's address, $W the work directory, $H the other user's
  // helper and $N the prefix that runs a command as the other user.
  testing_support::ProcessOutcome scenario(const std::string& body) {
    std::string script = "P=" PANTOGRAPH_BINARY "\nA=" + address + "\nW=" + work.string() +
                         "\nH=" SHARED_HOST_HELPER
                         "\nN='/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups'\n" STANDIN_BINARY
                         " --port 8080 --pass right-pass > $W/standin.out 2> $W/standin.err &\n" +
                         testing_support::waitForLineCommand("$W/standin.out", "listening", 5) + body;
    testing_support::writeScript(work / "scenario.sh", script);
    return testing_support::runProcess({testing_support::sandboxScript(), (work / "scenario.sh").string()},
                                       {"PATH=" + (work / "bin").string() + ":/usr/bin:/bin", "HOME=" + (work / "home").string(),
                                        "TMPDIR=" + (work / "tmp").string(), "TZ=UTC"},
                                       std::chrono::seconds(120));
  }

  fs::path work;
};

// A copy of /bin/sleep named pantograph, a squatter of the port's lock name and a zombie named
// pantograph, all of the other user's and all with smaller process ids, hold no run that has a
// browser of its own: it never waits.
TEST_F(SharedHost, AnotherUsersProcessesDoNotHoldAPrivateBrowserRun) {
  auto outcome = scenario(
      "cp /bin/sleep $W/nobody/pantograph\n"
      "$N $W/nobody/pantograph 600 & sleeper=$!\n"
      "$N $H squat pantograph-9222 > $W/squat.out &\n"
      "$N $H zombie > $W/zombie.out &\n" +
      testing_support::waitForLineCommand("$W/squat.out", "bound", 10) +
      testing_support::waitForLineCommand("$W/zombie.out", "", 10) +
      "read -r dead < $W/zombie.out\n"
      // The sleeper takes its name with its exec, of which nothing tells.
      "for i in $(seq 200); do read -r name < /proc/$sleeper/comm; [ \"$name\" = pantograph ] && break; sleep 0.05; done\n"
      "echo holds: $(cat /proc/$sleeper/comm) $(cat $W/squat.out) $(sed -n 's/^State:.//p' /proc/$dead/status)\n"
      "$P -private-browser -debug -address $A -path $W/out/ -pass right-pass; echo status $?");
  const auto out = lines(outcome.out);
  EXPECT_THAT(out, Contains("holds: pantograph bound Z (zombie)")) << outcome.out;
  EXPECT_THAT(out, Contains("status 0")) << outcome.out << outcome.err;
  EXPECT_THAT(out, Not(Contains(waiting)));
  EXPECT_THAT(outcome.out, Not(HasSubstr("[ERROR]")));
  EXPECT_TRUE(testing_support::readPng(work / "out/dummymap.png").has_value());
}

// Two runs of the same user, each with a browser of its own, still take turns.
TEST_F(SharedHost, TwoPrivateBrowserRunsOfOneUserTakeTurns) {
  auto outcome =
      scenario("$P -private-browser -debug -address $A -path $W/out/ -name first -pass right-pass > $W/first.out & first=$!\n" +
               testing_support::waitForLineCommand("$W/first.out", "Script started", 10) +
               "$P -private-browser -debug -address $A -path $W/out/ -name second -pass right-pass > $W/second.out\n"
               "echo second $?; wait $first; echo first $?");
  EXPECT_THAT(lines(outcome.out), ::testing::ElementsAre("second 0", "first 0")) << outcome.err;
  const auto first = lines(readFile(work / "first.out")), second = lines(readFile(work / "second.out"));
  EXPECT_THAT(first, Not(Contains(waiting)));
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[1], waiting);  // right after "Debug mode active", before its start line
  EXPECT_TRUE(fs::exists(work / "out/first.png"));
  EXPECT_TRUE(fs::exists(work / "out/second.png"));
}

// The other user's Chromium listens on 127.0.0.1:9222 first, showing the front end's login
// form. A run over the port sees whose it is, ends at its first attempt with the line that says
// so, and navigates and types nothing: the other browser's page is as it was. The exit kill runs
// as always (here it kills nothing, so that the page can be looked at afterwards).
TEST_F(SharedHost, AnotherUsersBrowserOnThePortGetsNothing) {
  auto outcome = scenario(
      "mkdir -p $W/nobody/tmp && chown -R 65534:65534 $W/nobody\n"
      "$N env HOME=$W/nobody TMPDIR=$W/nobody/tmp /usr/bin/chromium --headless --no-sandbox --remote-debugging-port=9222 "
      "--user-data-dir=$W/nobody/profile --no-first-run $A/authentication/login > $W/nobody/browser.log 2>&1 &\n"
      "for i in $(seq 200); do $N $H page-state > $W/before 2>/dev/null && grep -q '\"password\":\"\"' $W/before && break; "
      "sleep 0.1; done\n"
      "touch $W/nokill\n"
      "$P -debug -address $A -path $W/out/ -pass right-pass > $W/run.out; echo status $?\n"
      "$N $H page-state > $W/after\n");
  EXPECT_EQ(outcome.out, "status 1\n") << outcome.err;
  const std::string refused =
      "Get \"http://127.0.0.1:9222/json/list\": refused: 127.0.0.1:9222 is held by another user (uid 65534), who would be "
      "handed the password; -private-browser runs a browser of the run's own";
  const auto run = lines(readFile(work / "run.out"));
  EXPECT_THAT(run, Contains("[DEBUG] Failed attempt 1/15 to connect: " + refused)) << readFile(work / "run.out");
  EXPECT_THAT(run, Contains("[ERROR]  could not connect to headless chrome: " + refused));
  EXPECT_THAT(run, Not(Contains(HasSubstr("Failed attempt 2/15"))));
  EXPECT_THAT(run, Not(Contains(HasSubstr("Navigating"))));
  EXPECT_EQ(readFile(work / "pkill.log"), "chromium\n");
  const std::string before = readFile(work / "before");
  EXPECT_THAT(before, HasSubstr("\"password\":\"\""));
  EXPECT_THAT(before, HasSubstr("/authentication/login"));
  EXPECT_EQ(readFile(work / "after"), before);  // same page, empty password field, no new tab
  EXPECT_FALSE(fs::exists(work / "out/dummymap.png"));
}

}  // namespace
}  // namespace pantograph
