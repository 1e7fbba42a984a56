// The option reader and the hiding of the password in the argument memory.
// The input is the argument list, arguments separated by NUL bytes. Checks: reading never
// fails otherwise than with status 0 or 2 and a listing; hiding the password changes only the
// password's bytes, each into "x", and the hidden arguments read as before with the password
// turned into as many "x".
#include <cstdint>
#include <string>
#include <vector>

#include "run/options.hpp"
#include "check.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() || args.empty()) args.push_back(current);

  auto before = pantograph::parseOptions("p", args);
  if (!before) {
    check(before.error().status == 0 || before.error().status == 2);
    check(before.error().stderrText.ends_with(pantograph::usageListing("p")));
  }

  std::vector<std::string> storage = {"p"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pantograph::hidePasswordArgument(static_cast<int>(storage.size()), argv.data());

  std::vector<std::string> hidden;
  for (std::size_t i = 1; i < storage.size(); ++i) {
    hidden.emplace_back(argv[i]);
    check(hidden.back().size() == args[i - 1].size());
    for (std::size_t at = 0; at < args[i - 1].size(); ++at) {
      check(hidden.back()[at] == args[i - 1][at] || hidden.back()[at] == 'x');
    }
  }

  auto after = pantograph::parseOptions("p", hidden);
  check(before.has_value() == after.has_value());
  if (!before) return 0;
  const pantograph::RunOptions& b = *before;
  const pantograph::RunOptions& a = *after;
  check(a.address == b.address && a.path == b.path && a.name == b.name && a.names == b.names && a.user == b.user);
  check(a.sandbox == b.sandbox && a.debug == b.debug && a.debugChrome == b.debugChrome);
  const pantograph::RunOptions defaults = pantograph::parseOptions("p", std::vector<std::string>{}).value();
  check(a.pass == b.pass ? a.pass == defaults.pass || b.pass.find_first_not_of('x') == std::string::npos
                         : a.pass == std::string(b.pass.size(), 'x'));
  return 0;
}
