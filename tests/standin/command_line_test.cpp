// The tessel-standin executable as the tool's end-to-end tests start it: a child process on
// a free port, told to stop with SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "process.hpp"

namespace {

namespace http = boost::beast::http;

using pantograph::testing_support::ChildProcess;
using pantograph::testing_support::ProcessOutcome;

// The stand-in as a child process with these arguments.
ChildProcess standin(std::vector<std::string> args) {
  // The program comes first and its arguments follow, moved out of args, which is this function's
  // own copy.
  std::vector<std::string> command{STANDIN_EXECUTABLE};
  command.insert(command.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return ChildProcess(std::move(command));
}

unsigned short portOf(const std::string& line) {
  std::smatch m;
  static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
  if (!std::regex_match(line, m, listening)) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

TEST(StandinCommandLine, ServesOnAFreePortAndStopsCleanlyOnSigtermOrSigint) {
  // Port 0 leaves the choice to the system. The options are given in both forms, with the value as
  // the next argument and after "=".
  ChildProcess child = standin({"--port", "0", "--pass", "Top-Secret-42", "--delay-ms=10"});
  // The chosen port is known only from this line, so it has to be read before the first request.
  auto line = child.firstLine();
  ASSERT_TRUE(line.has_value());
  unsigned short port = portOf(*line);
  ASSERT_NE(port, 0) << *line;

  auto view = standin_test::get(port, "/icingaweb2/tessel/view?name=dummymap&showFullscreen&showCompact&noBorder");
  EXPECT_EQ(view.result(), http::status::found);
  // No --user was given, so "tessel" is the default user, while the password is the one from the
  // command line.
  auto login = standin_test::post(port, "/icingaweb2/authentication/login",
                                  "username=tessel&password=Top-Secret-42&redirect=&btn_submit=Log+in");
  EXPECT_EQ(login.result(), http::status::found);
  auto page = standin_test::get(port, "/icingaweb2/tessel/view?name=dummymap&showFullscreen&showCompact&noBorder",
                                standin_test::cookieOf(login));
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_NE(page.body().find("}, 10);"), std::string::npos);

  child.signal(SIGTERM);
  ProcessOutcome exit = child.wait();
  EXPECT_EQ(exit.status, 0);
  // The first line is read before the signal is sent, so that SIGINT meets a server that already
  // listens and not one still starting.
  ChildProcess interrupted = standin({"--port=0"});
  ASSERT_TRUE(interrupted.firstLine().has_value());
  interrupted.signal(SIGINT);
  EXPECT_EQ(interrupted.wait().status, 0);
  EXPECT_NE(exit.err.find("GET /icingaweb2/tessel/view 302\n"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("POST /icingaweb2/authentication/login 302\n"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("GET /icingaweb2/tessel/view 200\n"), std::string::npos) << exit.err;
  EXPECT_EQ(exit.err.find("Top-Secret-42"), std::string::npos) << "the password must not be logged";
  EXPECT_EQ(exit.err.find("name=dummymap"), std::string::npos) << "paths are logged without the query";
}

TEST(StandinCommandLine, HelpAndBadOptions) {
  {
    ChildProcess child = standin({"--help"});
    ProcessOutcome exit = child.wait();
    EXPECT_EQ(exit.status, 0);
    for (std::string_view option : {"--port", "--user", "--pass", "--base", "--report", "--delay-ms", "--login-origin",
                                    "--login-dialog", "navigate-away-blank-N", "download-FILE", "popups", "console-flood",
                                    "dialog-KIND-before", "dialog-beforeunload", "hang", "busy-after-notice", "slow-N"}) {
      EXPECT_NE(exit.out.find(option), std::string::npos) << option;
    }
  }
  const std::vector<std::vector<std::string>> bad = {{"--bogus"},
                                                     {"--port"},
                                                     {"--port", "70000"},
                                                     {"--port", "12x"},
                                                     {"--delay-ms", "-1"},
                                                     {"--base", "no-slash"},
                                                     {"--login-origin", "https://127.0.0.2:8081"},
                                                     {"--login-origin", "http://192.0.2.1:8081"},
                                                     {"--login-origin", "http://127.0.0.2"},
                                                     {"--login-dialog", "print"}};
  for (const auto& args : bad) {
    ChildProcess child = standin(args);
    ProcessOutcome exit = child.wait();
    EXPECT_EQ(exit.status, 2) << args[0];
    EXPECT_NE(exit.err.find("tessel-standin: "), std::string::npos) << args[0];
    EXPECT_TRUE(exit.out.empty()) << args[0];
  }
}

}  // namespace
