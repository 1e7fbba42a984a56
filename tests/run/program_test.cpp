// The whole program, run in namespaces of its own, as an operator or a cron job runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>

#include "process.hpp"

namespace pantograph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing_support::lines;
using testing_support::makeTempDir;
using testing_support::ProcessOutcome;
using testing_support::runProcess;
using testing_support::sandboxScript;
using testing_support::writeScript;

// Script lines that start a sleeper whose kernel command name is "pantograph" in the
// background and go on once it carries that name (a forked shell takes it only when its exec
// is done). Started first, it has the smaller process id in the fresh pid namespace.
std::string sleeperNamedPantograph(const std::string& bin, int seconds) {
  return bin + "/pantograph " + std::to_string(seconds) +
         " &\n"
         "sleeper=$!\n"
         "for i in $(/usr/bin/seq 500); do\n"
         "  read -r name < /proc/$sleeper/comm && [ \"$name\" = pantograph ] && break\n"
         "  /bin/sleep 0.01\n"
         "done\n"
         "[ \"$name\" = pantograph ] || { echo \"sleeper named $name\"; exit 1; }\n";
}

const std::string timestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { bin = makeTempDir("pantograph-bin"); }
  void TearDown() override { std::filesystem::remove_all(bin); }

  // PATH holds only `bin`; what the test puts there is all the program can find.
  ProcessOutcome run(std::vector<std::string> args) {
    std::vector<std::string> argv = {sandboxScript(), PANTOGRAPH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, {"PATH=" + bin, "HOME=/root", "TZ=UTC"});
  }
  void linkRealPkill() { std::filesystem::create_symlink("/usr/bin/pkill", bin + "/pkill"); }

  std::string bin;
};

TEST_F(ProgramTest, NoBrowserOnPathEndsWithTheErrorLineFinishAndKill) {
  linkRealPkill();
  ProcessOutcome outcome = run({"-debug"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(lines(outcome.out),
              ElementsAre("[DEBUG] Debug mode active", MatchesRegex("\\[INFO \\] Script started at " + timestamp),
                          "Detected Operating System: linux", "[ERROR]  chrome could not be found",
                          MatchesRegex("\\[INFO \\] Script finished at " + timestamp), "[DEBUG] Executing: pkill ",
                          // pkill without a pattern refuses with status 2
                          "[ERROR] could not execute command > pkill  < |  exit status 2", "[ERROR] exit code: > 2 <"));
  EXPECT_EQ(outcome.err, "");
}

TEST_F(ProgramTest, ReadingStopsAtTheFirstNonOptionSoDebugStaysOff) {
  linkRealPkill();
  ProcessOutcome outcome = run({"-name", "x", "extra", "-debug"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(lines(outcome.out),
              ElementsAre(MatchesRegex("\\[INFO \\] Script started at " + timestamp), "[ERROR]  chrome could not be found",
                          MatchesRegex("\\[INFO \\] Script finished at " + timestamp),
                          "[ERROR] could not execute command > pkill  < |  exit status 2", "[ERROR] exit code: > 2 <"));
}

TEST_F(ProgramTest, AFailingOrMissingKillIsLoggedAndLeavesTheStatusAlone) {
  struct Case {
    std::string pkill;  // script body; empty: no pkill at all
    std::vector<std::string> killLines;
  };
  const std::vector<Case> cases = {
      {"", {"[ERROR] could not execute command > pkill  < |  exec: \"pkill\": executable file not found in $PATH"}},
      {"exit 1", {"[ERROR] could not execute command > pkill  < |  exit status 1", "[ERROR] exit code: > 1 <"}},
      {"kill -9 $$", {"[ERROR] could not execute command > pkill  < |  signal: killed", "[ERROR] exit code: > -1 <"}},
      {"exit 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkill);
    std::filesystem::remove(bin + "/pkill");
    if (!c.pkill.empty()) writeScript(bin + "/pkill", c.pkill);
    ProcessOutcome outcome = run({});
    EXPECT_EQ(outcome.status, 1);
    std::vector<std::string> out = lines(outcome.out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(out.begin() + 3, out.end()), c.killLines);
  }
}

TEST_F(ProgramTest, OptionExitsWriteOnlyToStderrAndKillNothing) {
  // A pkill that leaves a mark shows whether the exit kill ran.
  writeScript(bin + "/pkill", "/bin/touch " + bin + "/killed");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of " + std::string(PANTOGRAPH_BINARY) + ":"},
      {{"--help"}, 0, "Usage of " + std::string(PANTOGRAPH_BINARY) + ":"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-name"}, 2, "flag needs an argument: -name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProcessOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(lines(outcome.err).front(), c.firstLine);
    EXPECT_THAT(outcome.err, ::testing::HasSubstr("  -user string\n    \tUser name (default \"tessel\")\n"));
    EXPECT_FALSE(std::filesystem::exists(bin + "/killed"));
  }
}

TEST_F(ProgramTest, BadNamesListsEndAsBadOptionsDo) {
  writeScript(bin + "/pkill", "/bin/touch " + bin + "/killed");
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"-name", "a", "-names", "b,c"}, "flags -name and -names cannot be used together: -names takes the place of -name"},
      {{"-names", ""}, "invalid value \"\" for flag -names: empty list"},
      {{"-names", "a,,c"}, "invalid value \"a,,c\" for flag -names: name 2 is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    ProcessOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(lines(outcome.err).front(), c.firstLine);
    EXPECT_THAT(outcome.err, ::testing::HasSubstr("\n  -names string\n    \tDiagram names, comma-separated"));
    EXPECT_FALSE(std::filesystem::exists(bin + "/killed"));
  }
}

TEST_F(ProgramTest, ACopyWithASmallerPidGoesFirst) {
  // The program waits for the sleeper to end.
  std::filesystem::copy_file("/bin/sleep", bin + "/pantograph");
  linkRealPkill();
  writeScript(bin + "/queue.sh", sleeperNamedPantograph(bin, 4) + PANTOGRAPH_BINARY " -debug; echo status $?");
  ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/queue.sh"}, {"PATH=" + bin, "TZ=UTC"});
  std::vector<std::string> out = lines(outcome.out);
  ASSERT_GE(out.size(), 4u) << outcome.out;
  EXPECT_EQ(out[0], "[DEBUG] Debug mode active");
  std::size_t waits = 0;
  while (waits + 1 < out.size() && out[waits + 1] == "[DEBUG] found other pantograph process - waiting to exit") ++waits;
  EXPECT_GE(waits, 1u);  // a look every 3 s while the 4-s sleeper runs
  EXPECT_LE(waits, 2u);
  EXPECT_THAT(out[waits + 1], MatchesRegex("\\[INFO \\] Script started at " + timestamp));
  EXPECT_EQ(out.back(), "status 1");
}

// While the run waits in the queue, another user reads its command line: the options are
// there, the password's bytes are not. The passwords are non-ASCII, so no byte of theirs can
// stand anywhere else in the command line.
TEST_F(ProgramTest, AQueuedRunShowsNoByteOfThePasswordInItsCommandLine) {
  std::filesystem::copy_file("/bin/sleep", bin + "/pantograph");
  linkRealPkill();
  const std::string first = "\xc3\x84\xc3\x96";     // 4 bytes
  const std::string last = "\xe2\x82\xac\xc2\xa7";  // 5 bytes
  writeScript(bin + "/queue.sh", bin + "/pantograph 4 &\n" PANTOGRAPH_BINARY " -debug -pass '" + first + "' -name n --pass='" +
                                     last + "' >" + bin +
                                     "/out &\n"
                                     "run=$!\n"
                                     "for i in $(/usr/bin/seq 100); do /bin/grep -q waiting " +
                                     bin +
                                     "/out && break; /bin/sleep 0.1; done\n"
                                     "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/cat /proc/$run/cmdline >" +
                                     bin +
                                     "/cmdline\n"
                                     "wait $run; echo status $?");
  ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/queue.sh"}, {"PATH=" + bin, "TZ=UTC"});
  EXPECT_EQ(outcome.out, "status 1\n") << outcome.err;
  std::ifstream in(bin + "/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
  using namespace std::string_literals;
  EXPECT_EQ(cmdline, PANTOGRAPH_BINARY "\0-debug\0-pass\0xxxx\0-name\0n\0--pass=xxxxx\0"s);
  EXPECT_EQ(std::ranges::count_if(cmdline, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }), 0);
}

// With -pass-file the password never stands on the command line: another user who reads the
// run's command line again and again from its start to its end finds no byte of it.
TEST_F(ProgramTest, APasswordFromAFileIsNeverOnTheCommandLine) {
  std::filesystem::copy_file("/bin/sleep", bin + "/pantograph");
  linkRealPkill();
  const std::string password = "\xc3\x84\xc3\x96\xe2\x82\xac";  // non-ASCII: no other byte of the line is like these
  std::ofstream(bin + "/pass") << password << "\n";
  writeScript(bin + "/watch.sh",
              bin + "/pantograph 2 &\n" PANTOGRAPH_BINARY " -debug -pass-file " + bin + "/pass -name n >" + bin +
                  "/out &\n"
                  "run=$!\n"
                  "while [ -e /proc/$run/cmdline ] && ! /bin/grep -q finished " +
                  bin +
                  "/out; do\n"
                  "  /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/cat /proc/$run/cmdline >>" +
                  bin +
                  "/cmdlines 2>/dev/null\n"
                  "  echo >> " +
                  bin +
                  "/cmdlines\n"
                  "done\n"
                  "wait $run; echo status $?");
  ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/watch.sh"}, {"PATH=" + bin, "TZ=UTC"});
  EXPECT_EQ(lines(outcome.out).back(), "status 1") << outcome.out << outcome.err;
  std::ifstream in(bin + "/cmdlines", std::ios::binary);
  const std::string seen{std::istreambuf_iterator<char>(in), {}};
  using namespace std::string_literals;
  // Read while it waited in the queue, and more than once.
  EXPECT_GE(std::ranges::count(lines(seen), PANTOGRAPH_BINARY "\0-debug\0-pass-file\0"s + bin + "/pass\0-name\0n\0"s), 2);
  EXPECT_EQ(std::ranges::count_if(seen, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }), 0);
}

// The options that name files: a file that cannot be used is a bad option, found before anything
// runs; standard input serves as the password file.
TEST_F(ProgramTest, AnUnusableOptionFileEndsTheProcessBeforeTheRun) {
  // Marks show whether the exit kill ran or a browser was started.
  writeScript(bin + "/pkill", "/bin/touch " + bin + "/killed");
  writeScript(bin + "/chromium", "/bin/touch " + bin + "/started");
  std::ofstream(bin + "/empty");
  std::ofstream(bin + "/text") << "not a certificate\n";
  struct Case {
    std::string option, file, why;
  };
  const std::vector<Case> cases = {
      {"-pass-file", bin + "/missing", "no such file or directory"},
      {"-ca", bin + "/missing", "no such file or directory"},
      {"-ca", bin + "/empty", "no PEM certificate in the file"},
      {"-ca", bin + "/text", "no PEM certificate in the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.file);
    ProcessOutcome outcome = run({"-debug", c.option, c.file});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "invalid value \"" + c.file + "\" for flag " + c.option + ": " + c.why + "\n");
    EXPECT_FALSE(std::filesystem::exists(bin + "/killed"));
    EXPECT_FALSE(std::filesystem::exists(bin + "/started"));
  }
  writeScript(bin + "/stdin.sh", "/bin/echo -n > " + bin + "/empty\n" PANTOGRAPH_BINARY " -pass-file - < " + bin +
                                     "/empty; echo status $?\nprintf 'pw\\n' | " PANTOGRAPH_BINARY
                                     " -pass-file - -pass x; echo status $?");
  ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/stdin.sh"}, {"PATH=" + bin, "TZ=UTC"});
  EXPECT_EQ(outcome.out, "status 2\nstatus 2\n");
  EXPECT_EQ(lines(outcome.err).front(), "invalid value \"-\" for flag -pass-file: empty file");
  EXPECT_THAT(outcome.err, ::testing::HasSubstr("flags -pass and -pass-file cannot be used together\nUsage of"));
}

TEST_F(ProgramTest, ACopyInterruptedInTheQueueEndsByTheSignalWithoutKill) {
  // As above, the sleeper holds the program in the queue. The script runs the program with
  // SIGHUP ignored, as nohup does: that signal stays ignored, and the signal sent after it ends
  // the wait. A hangup that counted would be taken before it (its lower number goes first among
  // pending signals): it would end the run, or make the other one a second signal. A background
  // job of a script starts with SIGINT ignored: env gives it its default action back.
  struct Case {
    std::string signal;       // as kill names it
    std::string status;       // as the shell reports a process that the signal ended: 128 + its number
    std::string description;  // as the error line names it
  };
  std::filesystem::copy_file("/bin/sleep", bin + "/pantograph");
  writeScript(bin + "/pkill", "/bin/touch " + bin + "/killed");
  for (const Case& c : {Case{"TERM", "143", "terminated"}, Case{"INT", "130", "interrupt"}}) {
    SCOPED_TRACE(c.signal);
    writeScript(bin + "/queue.sh", sleeperNamedPantograph(bin, 60) +
                                       "trap '' HUP\n"
                                       "/usr/bin/env --default-signal=INT " PANTOGRAPH_BINARY " -debug > " +
                                       bin +
                                       "/run.out & run=$!\n"
                                       "for i in $(/usr/bin/seq 200); do /bin/grep -q waiting " +
                                       bin +
                                       "/run.out && break; /bin/sleep 0.05; done\n"
                                       "kill -HUP $run; kill -" +
                                       c.signal + " $run; wait $run; echo status $?");
    ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/queue.sh"}, {"PATH=" + bin, "TZ=UTC"});
    EXPECT_THAT(lines(outcome.out), ElementsAre("status " + c.status));
    std::vector<std::string> out = lines(testing_support::readFile(bin + "/run.out"));
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.front(), "[DEBUG] Debug mode active");
    EXPECT_EQ(out[1], "[DEBUG] found other pantograph process - waiting to exit");
    // Only the error: it never started, so it has no finish, and the browser is not its own.
    EXPECT_EQ(out.back(), "[ERROR]  interrupted by signal: " + c.description);
    EXPECT_FALSE(std::filesystem::exists(bin + "/killed"));
  }
}

TEST_F(ProgramTest, ASecondSignalEndsTheProcessAtOnce) {
  // The first signal comes during the exit kill, which takes a minute; the second ends the
  // process by its default action, without waiting for the kill. The second is sent once the
  // first is taken (no longer pending in /proc/<pid>/status), or the two would merge into one;
  // a first signal that ended the process would leave it pending until the process is gone.
  writeScript(bin + "/pkill", "/bin/touch " + bin + "/killing; exec /bin/sleep 60");
  writeScript(bin + "/signals.sh", PANTOGRAPH_BINARY " > " + bin +
                                       "/run.out & run=$!\n"
                                       "for i in $(/usr/bin/seq 200); do [ -e " +
                                       bin +
                                       "/killing ] && break; /bin/sleep 0.05; done\n"
                                       "kill -TERM $run\n"
                                       "for i in $(/usr/bin/seq 200); do\n"
                                       "  pending=$(/bin/sed -n 's/^ShdPnd:[[:space:]]*//p' /proc/$run/status)\n"
                                       "  [ -n \"$pending\" ] && [ $((0x$pending & 0x4000)) -eq 0 ] && break\n"  // SIGTERM's bit
                                       "  /bin/sleep 0.05\n"
                                       "done\n"
                                       "/bin/grep -q '^State:[[:space:]]*[^Z]' /proc/$run/status && echo alive after one\n"
                                       "kill -TERM $run; wait $run; echo status $?");
  ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/signals.sh"}, {"PATH=" + bin, "TZ=UTC"});
  EXPECT_THAT(lines(outcome.out), ElementsAre("alive after one", "status 143"));  // 128 + SIGTERM
}

}  // namespace
}  // namespace pantograph
