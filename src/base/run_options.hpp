#pragma once

#include <string>
#include <vector>

#include "base/size_request.hpp"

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
  std::string pass;      // the build's default; see defaultPassword()
  std::string passFile;  // the password's file, "-" for standard input; empty: none
  std::string ca;        // a PEM file of certificates that the started browser trusts; empty: none
  // Read from those files once the options are read (readOptionFiles): the password replaces
  // `pass`, and each certificate of `ca` is one PEM block here.
  std::vector<std::string> caCertificates;
  SizeRequest size;  // -scale or -fit
  bool sandbox = false;
  // The run starts a browser of its own and talks to it over a pipe: no port, no kill by name.
  bool privateBrowser = false;
  bool debug = false;
  bool debugChrome = false;
};

}  // namespace pantograph
