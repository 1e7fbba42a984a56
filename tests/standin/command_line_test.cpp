// The tessel-standin executable as the tool's end-to-end tests start it: a child process on
// a free port, told to stop with SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "http_client.hpp"

namespace {

namespace http = boost::beast::http;

struct Exit {
  int status = -1;  // exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stand-in as a child process, its stdout on a pipe and its stderr in a file.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    errPath_ = std::filesystem::temp_directory_path() /
               ("standin-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    outFd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), STANDIN_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, STANDIN_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(outFd_);
    std::filesystem::remove(errPath_);
  }

  // The first line on stdout, waiting at most 10 s for it.
  std::optional<std::string> firstLine() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char buf[256];
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the end (at most 10 s, then kills it) and collects what it wrote.
  Exit wait() {
    Exit result;
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    char buf[4096];
    for (ssize_t n; (n = ::read(outFd_, buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(n));
    result.err = readFile(errPath_);
    return result;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::filesystem::path errPath_;
};

unsigned short portOf(const std::string& line) {
  std::smatch m;
  static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
  if (!std::regex_match(line, m, listening)) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

TEST(StandinCommandLine, ServesOnAFreePortAndStopsCleanlyOnSigterm) {
  Child child({"--port", "0", "--pass", "Top-Secret-42", "--delay-ms=10"});
  auto line = child.firstLine();
  ASSERT_TRUE(line.has_value());
  unsigned short port = portOf(*line);
  ASSERT_NE(port, 0) << *line;

  auto view = standin_test::get(port, "/icingaweb2/tessel/view?name=dummymap&showFullscreen&showCompact&noBorder");
  EXPECT_EQ(view.result(), http::status::found);
  auto login = standin_test::post(port, "/icingaweb2/authentication/login",
                                  "username=tessel&password=Top-Secret-42&redirect=&btn_submit=Log+in");
  EXPECT_EQ(login.result(), http::status::found);
  auto page = standin_test::get(port, "/icingaweb2/tessel/view?name=dummymap&showFullscreen&showCompact&noBorder",
                                standin_test::cookieOf(login));
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_NE(page.body().find("}, 10);"), std::string::npos);

  child.signal(SIGTERM);
  Exit exit = child.wait();
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(exit.err.find("GET /icingaweb2/tessel/view 302\n"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("POST /icingaweb2/authentication/login 302\n"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("GET /icingaweb2/tessel/view 200\n"), std::string::npos) << exit.err;
  EXPECT_EQ(exit.err.find("Top-Secret-42"), std::string::npos) << "the password must not be logged";
  EXPECT_EQ(exit.err.find("name=dummymap"), std::string::npos) << "paths are logged without the query";
}

TEST(StandinCommandLine, SigintStopsItToo) {
  Child child({"--port=0"});
  ASSERT_TRUE(child.firstLine().has_value());
  child.signal(SIGINT);
  EXPECT_EQ(child.wait().status, 0);
}

TEST(StandinCommandLine, HelpAndBadOptions) {
  {
    Child child({"--help"});
    Exit exit = child.wait();
    EXPECT_EQ(exit.status, 0);
    for (std::string_view option : {"--port", "--user", "--pass", "--base", "--report", "--delay-ms"}) {
      EXPECT_NE(exit.out.find(option), std::string::npos) << option;
    }
  }
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"--port"}, {"--port", "70000"}, {"--port", "12x"}, {"--delay-ms", "-1"}, {"--base", "no-slash"}};
  for (const auto& args : bad) {
    Child child(args);
    Exit exit = child.wait();
    EXPECT_EQ(exit.status, 2) << args[0];
    EXPECT_NE(exit.err.find("tessel-standin: "), std::string::npos) << args[0];
    EXPECT_TRUE(exit.out.empty()) << args[0];
  }
}

}  // namespace
