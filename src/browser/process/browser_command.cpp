/*
 * Builds two command lines as plain strings: one starts the first browser candidate that lookPath
 * finds, the other kills it by name.
 */
#include "browser/process/browser_command.hpp"

#include "base/logger.hpp"
#include "browser/process/child_process.hpp"

namespace pantograph {

Result<BrowserCommand> buildCommand(bool sandbox, std::string_view devToolsSwitch, std::span<const std::string_view> extra) {
  log.debug("Detected Operating System: linux");
  std::string_view found;
  for (std::string_view candidate : browserCandidates) {
    if (lookPath(candidate)) {
      found = candidate;
      break;
    }
  }
  if (found.empty()) return fail("chrome could not be found");

  // Holds the bare name, not the path lookPath returned, so starting it searches PATH again.
  std::string command(found);
  // The headless shell is headless by itself and runs without its sandbox.
  if (found == "headless_shell" || found == "chromium-headless-shell") {
    command += " --no-sandbox";
  } else {
    command += " --headless=new";
    if (!sandbox) command += " --no-sandbox";
  }
  command += " --bwsi --disable-setuid-sandbox ";
  command += devToolsSwitch;
  command += " --hide-scrollbars --disable-extensions --disable-gpu";
  // Words are joined unquoted, and splitWords later cuts at whitespace, so an extra containing a
  // space would become two arguments.
  for (std::string_view word : extra) {
    command += ' ';
    command += word;
  }
  log.debug("[DEBUG] Build command: " + command);
  return BrowserCommand{std::string(found), command};
}

std::string exitKillCommand(std::string_view executable) {
  constexpr std::size_t commandNameMax = 15;
  // "chromium-headless-shell" becomes "pkill chromium-headle"; shorter names stay whole.
  return "pkill " + std::string(executable.substr(0, commandNameMax));
}

}  // namespace pantograph
