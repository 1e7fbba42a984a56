// What another local user does on a shared host, for the end-to-end tests (run it as that user):
//   shared_host_helper squat NAME   binds the abstract Unix socket NAME, prints "bound", waits
//   shared_host_helper zombie       leaves a child named "pantograph" unreaped, prints its pid, waits
//   shared_host_helper page-state   prints the URL, the password field's value and the number of
//                                   pages of the browser on 127.0.0.1:9222, as one JSON text
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/devtools_connection.hpp"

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
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  pause();  // never reaps it
  return 0;
}

int pageState() {
  using namespace pantograph;
  auto connection = DevToolsConnection::connect(ConnectionSettings{}, WaitContext());
  if (!connection) {
    std::fprintf(stderr, "page-state: %s\n", connection.error().text().c_str());
    return 1;
  }
  const std::string expression =
      "JSON.stringify({url: location.href, password: (document.querySelector('input[type=password]') || {value: null}).value})";
  auto reply =
      (*connection)
          ->request(WaitContext(), "Runtime.evaluate", nlohmann::json{{"expression", expression}, {"returnByValue", true}});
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "squat" && argc == 3) return squat(argv[2]);
  if (mode == "zombie") return zombie();
  if (mode == "page-state") return pageState();
  std::fprintf(stderr, "usage: shared_host_helper squat NAME | zombie | page-state\n");
  return 2;
}
