// What another local user does on a shared host, for the end-to-end tests (run it as that user):
//   shared_host_helper squat NAME   binds the abstract Unix socket NAME, prints "bound", waits
//   shared_host_helper zombie       leaves a child named "pantograph" unreaped, prints its pid once
//                                   it is a zombie, waits
//   shared_host_helper page-state   prints the URL, the password field's value and the number of
//                                   pages of the browser on 127.0.0.1:9222, as one JSON text
//   shared_host_helper watch-password SECONDS
//                                   listens on that page's socket for the first form data the page
//                                   sends, prints "watching" and then it (or "(none)")
//   shared_host_helper swap DIR TARGET
//                                   as soon as a hidden file is made in DIR, moves it aside and
//                                   puts a link to TARGET at its name; prints what it did
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/protocol/devtools_connection.hpp"

namespace {

int squat(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("bound\n");
  std::fflush(stdout);
  pause();
  return 0;
}

int zombie() {
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "pantograph");
    _exit(0);
  }
  siginfo_t ended{};
  waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);  // it is a zombie now, and stays one
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  pause();  // never reaps it
  return 0;
}

int pageState() {
  using namespace pantograph;
  auto connection = PortConnection::open(ConnectionSettings{}, WaitContext());
  if (!connection) {
    std::fprintf(stderr, "page-state: %s\n", connection.error().text().c_str());
    return 1;
  }
  const std::string expression =
      "JSON.stringify({url: location.href, password: (document.querySelector('input[type=password]') || {value: null}).value})";
  auto reply = (*connection)
                   ->page()
                   ->send(WaitContext(), "Runtime.evaluate", nlohmann::json{{"expression", expression}, {"returnByValue", true}});
  auto list = (*connection)->http().get("/json/list", WaitContext());
  if (!reply || !*reply || !list) {
    std::fprintf(stderr, "page-state: no answer\n");
    return 1;
  }
  auto state = nlohmann::json::parse((**reply)["result"]["value"].get<std::string>());
  int pages = 0;
  for (const auto& target : nlohmann::json::parse(*list)) pages += target.value("type", "") == "page";
  state["pages"] = pages;
  std::printf("%s\n", state.dump().c_str());
  return 0;
}

int watchPassword(int seconds) {
  using namespace pantograph;
  auto connection = PortConnection::open(ConnectionSettings{}, WaitContext());
  if (!connection) {
    std::fprintf(stderr, "watch-password: %s\n", connection.error().text().c_str());
    return 1;
  }
  // The login form's submission, as the page's own DevTools socket reports it to anyone on it.
  std::mutex mutex;
  std::condition_variable_any seen;
  std::optional<std::string> posted;
  auto listening = (*connection)->page()->onRaw("Network.requestWillBeSent", [&](const JsonValue& params) {
    const auto& request = params.value("request", nlohmann::json::object());
    if (!request.contains("postData")) return;
    std::lock_guard lock(mutex);
    posted = request["postData"].get<std::string>();
    seen.notify_all();
  });
  if (!(*connection)->page()->send(WaitContext(), "Network.enable")) return 1;
  std::printf("watching\n");
  std::fflush(stdout);
  std::unique_lock lock(mutex);
  WaitContext().within(std::chrono::seconds(seconds)).waitUntil(lock, seen, [&] { return posted.has_value(); });
  std::printf("%s\n", posted ? posted->c_str() : "(none)");
  return 0;
}

int swap(const std::string& directory, const std::string& target) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, directory.c_str(), IN_CREATE) < 0) {
    std::perror("inotify");
    return 1;
  }
  std::printf("watching\n");
  std::fflush(stdout);
  alignas(inotify_event) char buffer[4096];
  std::set<std::string> swapped;
  while (true) {
    ssize_t size = read(fd, buffer, sizeof buffer);
    if (size <= 0) return 1;
    for (char* at = buffer; at < buffer + size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->len == 0 || event->name[0] != '.' || std::string_view(event->name).ends_with(".aside")) continue;
      if (!swapped.insert(event->name).second) continue;  // the link it put there itself
      const std::string name = directory + "/" + event->name;
      const bool moved = rename(name.c_str(), (name + ".aside").c_str()) == 0;
      const bool linked = moved && symlink(target.c_str(), name.c_str()) == 0;
      std::printf("%s: %s\n", event->name, linked ? "swapped for a link" : moved ? "moved aside" : "gone already");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "squat" && argc == 3) return squat(argv[2]);
  if (mode == "zombie") return zombie();
  if (mode == "page-state") return pageState();
  if (mode == "watch-password" && argc == 3) return watchPassword(std::atoi(argv[2]));
  if (mode == "swap" && argc == 4) return swap(argv[2], argv[3]);
  std::fprintf(stderr, "usage: shared_host_helper squat NAME | zombie | page-state | watch-password SECONDS | swap DIR TARGET\n");
  return 2;
}
