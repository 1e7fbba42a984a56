#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/size_request.hpp"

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
  // The file that the run's metrics are written to at its finish; empty: none.
  std::string metrics;
  bool sandbox = false;
  // The run starts a browser of its own and talks to it over a pipe: no port, no kill by name.
  bool privateBrowser = false;
  // How many diagrams of a list are made at once, each in a tab of its own (-tabs; only with
  // -private-browser).
  int tabs = 1;
  bool debug = false;
  bool debugChrome = false;
};

// Why option reading ended the process: the status to exit with (0 after a help request,
// 2 for a bad option) and what goes to standard error (a message line and the usage listing).
struct OptionsExit {
  int status;
  std::string stderrText;
};

// Reads the options that follow the program name. Options take one or two dashes; a text
// option's value follows after "=" or as the next argument; a flag takes a value only after
// "=". Reading stops at the first argument that is not an option, or after "--". One
// trailing "/" of the address is dropped here, once, for the whole run.
std::expected<RunOptions, OptionsExit> parseOptions(std::string_view programPath, std::span<const std::string> args);

// The most tabs a list may make at once.
inline constexpr int maxTabs = 16;

// Overwrites, in the process's own argument memory, every value that parseOptions takes as
// the password with "x" characters, so that the process list shows "-pass xxxx". argv is
// main's; the values read before stay as they are.
void hidePasswordArgument(int argc, char** argv);

// The usage listing, as written for -h and after an option error.
std::string usageListing(std::string_view programPath);

}  // namespace pantograph
