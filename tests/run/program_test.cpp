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
#include <thread>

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

// A script line that limits the address space of what the script starts next to `mib` MiB, so
// that an unbounded read fails instead of filling the machine's memory. Under a sanitizer, whose
// shadow memory takes terabytes of address space, no limit.
std::string addressSpaceLimit(int mib) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)mib;
  return "";
#else
  return "ulimit -v " + std::to_string(mib * 1024) + "\n";
#endif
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
  struct Case {
    std::vector<std::string> args;
    std::vector<::testing::Matcher<const std::string&>> lines;
  };
  const auto started = MatchesRegex("\\[INFO \\] Script started at " + timestamp);
  const auto finished = MatchesRegex("\\[INFO \\] Script finished at " + timestamp);
  // pkill without a pattern refuses with status 2.
  const std::string killFailed = "[ERROR] could not execute command > pkill  < |  exit status 2";
  const std::vector<Case> cases = {
      {{"-debug"},
       {"[DEBUG] Debug mode active", started, "Detected Operating System: linux", "[ERROR]  chrome could not be found", finished,
        "[DEBUG] Executing: pkill ", killFailed, "[ERROR] exit code: > 2 <"}},
      // Reading stops at the first argument that is no option: debug stays off.
      {{"-name", "x", "extra", "-debug"},
       {started, "[ERROR]  chrome could not be found", finished, killFailed, "[ERROR] exit code: > 2 <"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(lines(outcome.out), ::testing::ElementsAreArray(c.lines));
    EXPECT_EQ(outcome.err, "");
  }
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
      // A kill that never ends is ended by its bound, and reads as killed.
      {"exec /bin/sleep 600", {"[ERROR] could not execute command > pkill  < |  signal: killed", "[ERROR] exit code: > -1 <"}},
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

// A help request, a bad option and an option file that cannot be used end the process before
// the run: standard error alone, no browser started, no exit kill.
TEST_F(ProgramTest, OptionExitsWriteOnlyToStderrAndStartAndKillNothing) {
  // Marks show whether the exit kill ran or a browser was started.
  writeScript(bin + "/pkill", "/bin/touch " + bin + "/killed");
  writeScript(bin + "/chromium", "/bin/touch " + bin + "/started");
  std::ofstream(bin + "/empty");
  std::ofstream(bin + "/text") << "not a certificate\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
    std::string listing;  // a piece of the usage listing that follows; empty: the line comes alone
  };
  const std::string usage = "Usage of " + std::string(PANTOGRAPH_BINARY) + ":";
  const std::string user = "  -user string\n    \tUser name (default \"tessel\")\n";
  const std::string names = "\n  -names string\n    \tDiagram names, comma-separated";
  const auto badFile = [&](const std::string& option, const std::string& file, const std::string& why) {
    return Case{{"-debug", option, bin + file}, 2, "invalid value \"" + bin + file + "\" for flag " + option + ": " + why, ""};
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, usage, user},
      {{"--help"}, 0, usage, user},
      {{"-x"}, 2, "flag provided but not defined: -x", user},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error", user},
      {{"-name"}, 2, "flag needs an argument: -name", user},
      {{"-name", "a", "-names", "b,c"},
       2,
       "flags -name and -names cannot be used together: -names takes the place of -name",
       names},
      {{"-names", ""}, 2, "invalid value \"\" for flag -names: empty list", names},
      {{"-names", "a,,c"}, 2, "invalid value \"a,,c\" for flag -names: name 2 is empty", names},
      badFile("-pass-file", "/missing", "no such file or directory"),
      badFile("-ca", "/missing", "no such file or directory"),
      badFile("-ca", "/empty", "no PEM certificate in the file"),
      badFile("-ca", "/text", "no PEM certificate in the file"),
      badFile("-metrics", "", "is a directory"),
      badFile("-metrics", "/missing/m.prom", "no such file or directory"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    ProcessOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(lines(outcome.err).front(), c.firstLine);
    if (c.listing.empty()) {
      EXPECT_EQ(outcome.err, c.firstLine + "\n");
    } else {
      EXPECT_THAT(outcome.err, ::testing::HasSubstr(c.listing));
    }
    EXPECT_FALSE(std::filesystem::exists(bin + "/killed"));
    EXPECT_FALSE(std::filesystem::exists(bin + "/started"));
  }
}

// Standard input serves as the password file, and an empty one is a bad option too.
TEST_F(ProgramTest, StandardInputServesAsThePasswordFile) {
  std::ofstream(bin + "/empty");
  writeScript(bin + "/stdin.sh", PANTOGRAPH_BINARY " -pass-file - < " + bin +
                                     "/empty; echo status $?\nprintf 'pw\\n' | " PANTOGRAPH_BINARY
                                     " -pass-file - -pass x; echo status $?");
  ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/stdin.sh"}, {"PATH=" + bin, "TZ=UTC"});
  EXPECT_EQ(outcome.out, "status 2\nstatus 2\n");
  EXPECT_EQ(lines(outcome.err).front(), "invalid value \"-\" for flag -pass-file: empty file");
  EXPECT_THAT(outcome.err, ::testing::HasSubstr("flags -pass and -pass-file cannot be used together\nUsage of"));
}

// Option files that never end, are huge, or wait for a writer: no more than a bound is read
// (under an address-space limit that an unbounded read would run into), and a signal that comes
// while the open or the read waits ends the process at once, by that signal. The password given
// with -pass is hidden before any file is opened. Nothing is started and nothing killed.
TEST_F(ProgramTest, OptionFilesAreReadWithinBoundsAndASignalEndsTheWaitForAWriter) {
  writeScript(bin + "/pkill", "/bin/touch " + bin + "/killed");
  writeScript(bin + "/chromium", "/bin/touch " + bin + "/started");
  std::ofstream(bin + "/sparse").close();
  std::filesystem::resize_file(bin + "/sparse", 1ull << 30);  // 1 GB, no line feed
  std::ofstream(bin + "/long-line") << std::string(5'000'000, 'p') << "\n";
  struct Case {
    std::string args;     // as the script writes them; $B is the test's directory
    std::string signal;   // sent once the run waits for a writer; empty: none
    std::string status;   // as the shell reports it
    std::string err;      // standard error
    std::string cmdline;  // what the process list showed while it waited; empty: not looked at
  };
  const auto bad = [&](const std::string& file, const std::string& option, const std::string& why) {
    return "invalid value \"" + file + "\" for flag " + option + ": " + why + "\n";
  };
  using namespace std::string_literals;
  const std::string lineTooLong = "the first line is longer than 4096 bytes", fileTooLarge = "the file is larger than 4 MiB";
  const std::vector<Case> cases = {
      {"-pass-file /dev/zero", "", "2", bad("/dev/zero", "-pass-file", lineTooLong)},
      {"-ca /dev/zero", "", "2", bad("/dev/zero", "-ca", fileTooLarge)},
      {"-pass-file $B/sparse", "", "2", bad(bin + "/sparse", "-pass-file", lineTooLong)},
      {"-ca $B/sparse", "", "2", bad(bin + "/sparse", "-ca", fileTooLarge)},
      {"-pass-file $B/long-line", "", "2", bad(bin + "/long-line", "-pass-file", lineTooLong)},
      {"-pass-file $B/fifo", "TERM", "143", ""},  // 128 + SIGTERM
      // While it waits for the FIFO's writer, the password is hidden already.
      {"-pass secret -ca $B/fifo", "INT", "130", "", PANTOGRAPH_BINARY "\0-pass\0xxxxxx\0-ca\0"s + bin + "/fifo\0"s},
      {"-pass-file - -name n", "HUP", "129", ""},  // standard input, its writer silent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    for (const char* file : {"/fifo", "/in", "/out", "/err", "/cmdline", "/killed", "/started"})
      std::filesystem::remove(bin + file);
    // Standard input is a FIFO whose writer never writes. A background job of a script starts
    // with SIGINT ignored: env gives it its default action back.
    std::string script = "B=" + bin + "\n/usr/bin/mkfifo $B/fifo $B/in\n/bin/sleep 600 > $B/in &\n" + addressSpaceLimit(512) +
                         "/usr/bin/env --default-signal=INT " PANTOGRAPH_BINARY " " + c.args +
                         " < $B/in > $B/out 2> $B/err & run=$!\n";
    if (!c.signal.empty()) {
      script +=
          "for i in $(/usr/bin/seq 200); do /bin/grep -qE 'wait_for_partner|pipe_read|pipe_wait' /proc/$run/wchan && break; "
          "/bin/sleep 0.05; done\n"
          "/bin/cat /proc/$run/cmdline > $B/cmdline\n"
          "kill -" +
          c.signal + " $run\n";
    }
    writeScript(bin + "/files.sh", script + "wait $run; echo status $?");
    ProcessOutcome outcome =
        runProcess({sandboxScript(), bin + "/files.sh"}, {"PATH=" + bin, "TZ=UTC"}, std::chrono::seconds(60));
    EXPECT_EQ(outcome.out, "status " + c.status + "\n") << outcome.err;
    EXPECT_EQ(testing_support::readFile(bin + "/out"), "");
    EXPECT_EQ(testing_support::readFile(bin + "/err"), c.err);
    if (!c.cmdline.empty()) {
      EXPECT_EQ(testing_support::readFile(bin + "/cmdline"), c.cmdline);
    }
    EXPECT_FALSE(std::filesystem::exists(bin + "/killed"));
    EXPECT_FALSE(std::filesystem::exists(bin + "/started"));
  }
}

// Something other than a browser on the browser's port, whose answer to /json/list never ends:
// each answer is read no further than its bound, and the run ends with status 1, an error that
// says so, and its finish.
TEST_F(ProgramTest, AnEndlessAnswerOnTheBrowsersPortIsCutShort) {
  linkRealPkill();
  writeScript(bin + "/chromium", "exit 1");  // the browser the connect loop starts cannot take the port
  writeScript(bin + "/endless.sh", ENDLESS_HTTP_BINARY " 9222 " + bin + "/sent > " + bin + "/listener.out &\n" +
                                       testing_support::waitForLineCommand(bin + "/listener.out", "listening", 5) +
                                       addressSpaceLimit(1024) + PANTOGRAPH_BINARY " -debug; echo status $?\n" +
                                       // The listener notes the last answer once it sees the run gone.
                                       testing_support::waitForLineCommand(bin + "/sent", "", 5, 15));
  ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/endless.sh"}, {"PATH=" + bin, "TZ=UTC"});
  const std::vector<std::string> out = lines(outcome.out);
  ASSERT_GE(out.size(), 3u) << outcome.out << outcome.err;
  EXPECT_EQ(out.back(), "status 1") << outcome.out;
  const std::string tooLarge = "Get \"http://127.0.0.1:9222/json/list\": read: body larger than 4 MiB";
  EXPECT_THAT(out, ::testing::Contains("[DEBUG] Failed attempt 1/15 to connect: " + tooLarge)) << outcome.out;
  EXPECT_THAT(out, ::testing::Contains("[ERROR]  could not connect to headless chrome: " + tooLarge)) << outcome.out;
  EXPECT_THAT(out, ::testing::Contains(MatchesRegex("\\[INFO \\] Script finished at " + timestamp))) << outcome.out;
  // The listener sent each answer until the run went away, far short of its own cap.
  const std::vector<std::string> sent = lines(testing_support::readFile(bin + "/sent"));
  EXPECT_EQ(sent.size(), 15u);
  for (const std::string& bytes : sent) EXPECT_LT(std::stoull(bytes), 64ull << 20);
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
  writeScript(bin + "/queue.sh",
              bin + "/pantograph 4 &\n" PANTOGRAPH_BINARY " -debug -pass '" + first + "' -name n --pass='" + last + "' >" + bin +
                  "/out &\n"
                  "run=$!\n" +
                  testing_support::waitForLineCommand(bin + "/out", "waiting", 10) +
                  "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/cat /proc/$run/cmdline >" + bin +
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
    std::string options;
  };
  std::filesystem::copy_file("/bin/sleep", bin + "/pantograph");
  writeScript(bin + "/pkill", "/bin/touch " + bin + "/killed");
  // With -metrics too: a copy that never started writes none, which would replace the file of
  // the copy whose turn it is.
  for (const Case& c : {Case{"TERM", "143", "terminated", ""}, Case{"INT", "130", "interrupt", " -metrics " + bin + "/m.prom"}}) {
    SCOPED_TRACE(c.signal);
    writeScript(bin + "/queue.sh", sleeperNamedPantograph(bin, 60) +
                                       "trap '' HUP\n"
                                       "/usr/bin/env --default-signal=INT " PANTOGRAPH_BINARY " -debug" +
                                       c.options + " > " + bin + "/run.out & run=$!\n" +
                                       testing_support::waitForLineCommand(bin + "/run.out", "waiting", 10) +
                                       "kill -HUP $run; kill -" + c.signal + " $run; wait $run; echo status $?");
    ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/queue.sh"}, {"PATH=" + bin, "TZ=UTC"});
    EXPECT_THAT(lines(outcome.out), ElementsAre("status " + c.status));
    std::vector<std::string> out = lines(testing_support::readFile(bin + "/run.out"));
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.front(), "[DEBUG] Debug mode active");
    EXPECT_EQ(out[1], "[DEBUG] found other pantograph process - waiting to exit");
    // Only the error: it never started, so it has no finish, and the browser is not its own.
    EXPECT_EQ(out.back(), "[ERROR]  interrupted by signal: " + c.description);
    EXPECT_FALSE(std::filesystem::exists(bin + "/killed"));
    EXPECT_FALSE(std::filesystem::exists(bin + "/m.prom"));
  }
}

TEST_F(ProgramTest, ASecondSignalEndsTheProcessAtOnce) {
  // The first signal comes during the exit kill, which takes a minute; the second ends the
  // process by its default action, without waiting for the kill. The second is sent once the
  // first is taken (no longer pending in /proc/<pid>/status), or the two would merge into one;
  // a first signal that ended the process would leave it pending until the process is gone.
  writeScript(bin + "/pkill", "echo killing > " + bin + "/killing; exec /bin/sleep 60");
  writeScript(bin + "/signals.sh", PANTOGRAPH_BINARY " > " + bin + "/run.out & run=$!\n" +
                                       testing_support::waitForLineCommand(bin + "/killing", "killing", 10) +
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

// A run that started writes its metrics at its finish, after the finish line and before the exit
// kill, whatever ended it; a file it cannot write is one error line and changes nothing else.
// Without the option, or with an empty one, nothing is written and the lines stay as they were.
TEST_F(ProgramTest, EveryRunThatStartedWritesItsMetricsBeforeTheExitKill) {
  writeScript(bin + "/pkill", "exit 0");
  std::filesystem::create_directories(bin + "/m");
  std::filesystem::create_symlink(bin + "/victim", bin + "/m/linked.prom");
  std::ofstream(bin + "/victim") << "victim\n";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<::testing::Matcher<const std::string&>> finish;  // the lines from the finish line on
    std::string file;                                            // the metrics file written; empty: none
  };
  const auto finished = MatchesRegex("\\[INFO \\] Script finished at " + timestamp);
  const std::string file = bin + "/m/pantograph.prom";
  const std::vector<Case> cases = {
      {"a failed run",
       {"-debug", "-names", "a,b", "-metrics", file},
       {finished, "[DEBUG] Metrics written to " + file, "[DEBUG] Executing: pkill "},
       file},
      {"without debug", {"-metrics", file}, {finished}, file},
      {"a link at the name",
       {"-debug", "-metrics", bin + "/m/linked.prom"},
       {finished,
        "[ERROR]  could not write the metrics file: open " + bin +
            "/m/linked.prom: refused: a symbolic link, which is not followed here",
        "[DEBUG] Executing: pkill "},
       ""},
      {"an empty name", {"-debug", "-metrics="}, {finished, "[DEBUG] Executing: pkill "}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    ProcessOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, 1);
    std::vector<std::string> out = lines(outcome.out);
    auto at = std::ranges::find_if(out, [](const std::string& line) { return line.starts_with("[INFO ] Script finished"); });
    EXPECT_THAT(std::vector<std::string>(at, out.end()), ::testing::ElementsAreArray(c.finish)) << outcome.out;
    EXPECT_EQ(std::filesystem::exists(file), !c.file.empty());
    EXPECT_EQ(testing_support::readFile(bin + "/victim"), "victim\n");
    EXPECT_EQ(std::filesystem::symlink_status(bin + "/m/linked.prom").type(), std::filesystem::file_type::symlink);
    if (c.file.empty()) continue;
    const std::string text = testing_support::readFile(c.file);
    EXPECT_THAT(lines(text), ::testing::Contains("pantograph_run_exit_status{run=\"pantograph.prom\"} 1")) << text;
    ProcessOutcome checked =
        runProcess({"/bin/sh", "-c", "promtool check metrics < " + c.file + " 2>&1"}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, "");
  }
}

// A directory that takes no new file from the run's user, but holds an old metrics file of that
// user's: written in place, a reader could find it half-written, so it is not written at all.
TEST_F(ProgramTest, MetricsAreWrittenByARenameOrNotAtAll) {
  writeScript(bin + "/pkill", "exit 0");
  std::filesystem::permissions(bin, std::filesystem::perms(0755));
  const std::string dir = bin + "/root-only";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/m.prom") << "old\n";
  ASSERT_EQ(chown((dir + "/m.prom").c_str(), 65534, 65534), 0);
  writeScript(bin + "/as-nobody.sh", "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " PANTOGRAPH_BINARY
                                     " -metrics " +
                                         dir + "/m.prom; echo status $?");
  ProcessOutcome outcome = runProcess({sandboxScript(), bin + "/as-nobody.sh"}, {"PATH=" + bin, "TZ=UTC"});
  EXPECT_THAT(lines(outcome.out),
              ::testing::Contains("[ERROR]  could not write the metrics file: open " + dir + "/m.prom: permission denied"))
      << outcome.out;
  EXPECT_EQ(lines(outcome.out).back(), "status 1");
  EXPECT_EQ(testing_support::readFile(dir + "/m.prom"), "old\n");
}

// Runs one after another replace the file while a reader reads it as fast as it can: every read
// finds a whole file, and the directory never holds another name that a reader of "*.prom"
// would take.
TEST_F(ProgramTest, AReaderNeverFindsAHalfWrittenMetricsFile) {
  writeScript(bin + "/pkill", "exit 0");
  std::filesystem::create_directories(bin + "/m");
  std::string names;
  for (int i = 0; i < 300; ++i) names += (names.empty() ? "" : ",") + std::string("diagram-number-") + std::to_string(i);
  const std::string file = bin + "/m/pantograph.prom";
  writeScript(bin + "/runs.sh", "for i in $(/usr/bin/seq 100); do " PANTOGRAPH_BINARY " -names " + names + " -metrics " + file +
                                    " > /dev/null; done; echo done");
  testing_support::ChildProcess runs({sandboxScript(), bin + "/runs.sh"}, std::vector<std::string>{"PATH=" + bin, "TZ=UTC"});
  const std::string last = "pantograph_thumbnail_success{name=\"diagram-number-299\"} 0";
  int reads = 0, whole = 0, temporaries = 0;
  std::optional<std::string> finished;
  std::thread waiter([&] { finished = runs.firstLine(std::chrono::seconds(120)); });
  std::atomic<bool> ended = false;
  std::thread reader([&] {
    while (!ended) {
      const std::string text = testing_support::readFile(file);
      if (text.empty()) continue;  // not there yet
      ++reads;
      if (text.ends_with(last + "\n") && std::ranges::count(text, '\n') == 326) {
        ++whole;
      } else {
        ADD_FAILURE() << "a read of " << text.size()
                      << " bytes ends with: " << text.substr(text.size() - std::min<std::size_t>(80, text.size()));
      }
      for (const auto& entry : std::filesystem::directory_iterator(bin + "/m")) {
        const std::string name = entry.path().filename().string();
        if (name == "pantograph.prom") continue;
        ++temporaries;
        EXPECT_FALSE(name.ends_with(".prom")) << name;
        EXPECT_TRUE(name.starts_with(".")) << name;
      }
    }
  });
  waiter.join();
  ended = true;
  reader.join();
  EXPECT_EQ(finished, "done");
  EXPECT_EQ(whole, reads);
  EXPECT_GT(reads, 100);  // the reader read while the runs wrote
}

}  // namespace
}  // namespace pantograph
