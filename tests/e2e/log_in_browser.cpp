// Logs a running browser in to the front end through the tool's own navigation step, and
// leaves its page open: a browser "already logged in" for the runs that follow.
// Usage: log_in_browser ADDRESS USER PASSWORD
#include <cstdio>

#include "browser/protocol/devtools_connection.hpp"
#include "capture/navigation.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: log_in_browser ADDRESS USER PASSWORD\n");
    return 2;
  }
  auto connection = pantograph::PortConnection::open(pantograph::ConnectionSettings{}, pantograph::WaitContext());
  if (!connection) {
    std::fprintf(stderr, "log_in_browser: %s\n", connection.error().text().c_str());
    return 1;
  }
  pantograph::DiagramRequest diagram;
  diagram.address = argv[1];
  diagram.user = argv[2];
  diagram.pass = argv[3];
  auto opened = pantograph::openDiagramView(*(*connection)->page(), diagram, pantograph::WaitContext());
  if (!opened) {
    std::fprintf(stderr, "log_in_browser: %s\n", opened.error().text().c_str());
    return 1;
  }
  return 0;
}
