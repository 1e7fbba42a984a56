#pragma once

#include <string>
#include <vector>

namespace pantograph {

// The command-line options of one run. The address has lost one trailing "/" when it
// had one, so that paths can follow it directly.
struct RunOptions {
  std::string address = "http://localhost/icingaweb2";
  std::string path = "/tmp/";
  std::string name = "dummymap";
  // The diagrams of a run that makes several (-names), in order; empty for a run of one, `name`.
  std::vector<std::string> names;
  std::string user = "tessel";
  std::string pass;  // the build's default; see defaultPassword()
  bool sandbox = false;
  bool debug = false;
  bool debugChrome = false;
};

}  // namespace pantograph
