/*
 * One table drives both the reading of the arguments and the usage listing: an entry ties an
 * option's name to the RunOptions member or the setter that takes its value. Reading starts from
 * the defaults and goes from left to right, so an option given twice ends with its last value; the
 * rules between options are checked after the loop, once it is known what was given. The first
 * error ends the reading and comes back as a value, with nothing printed here. The same reader
 * runs a second time to find where the password stood, so that hiding it follows the same rules as
 * parsing it.
 */
#include "run/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <expected>
#include <optional>
#include <vector>

#include "run/build_settings.hpp"
#include "base/error.hpp"
#include "base/text_format.hpp"

namespace pantograph {

namespace {

// Decides which member of OptionDefinition the reader uses: `text`, `flag`, `list` or `setSize`.
// Only a Flag may stand without a value; the other kinds take the next argument when nothing is
// attached with "=".
enum class Kind { Text, Flag, List, Size };

// Reads a -scale or -fit value into the options; the reason when it is not one.
using SizeSetter = std::optional<std::string> (*)(RunOptions&, std::string_view);
// Declared ahead because the table below holds their addresses. They return the reason on failure,
// so an empty result means the value was stored.
std::optional<std::string> setScale(RunOptions& options, std::string_view text);
std::optional<std::string> setFit(RunOptions& options, std::string_view text);
std::optional<std::string> setTabs(RunOptions& options, std::string_view text);

// An entry must fill the member that its kind calls for, since the reader uses it without a null
// check; the other targets stay null.
struct OptionDefinition {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  // Pointers to members, not to data: the table is constant and shared, and the reader applies
  // them to the RunOptions it is filling.
  std::string RunOptions::*text = nullptr;
  bool RunOptions::*flag = nullptr;
  bool showDefault = true;                               // the password's default is never shown
  std::vector<std::string> RunOptions::*list = nullptr;  // a comma-separated text, split
  SizeSetter setSize = nullptr;
};

// In byte order of their names, as the usage listing shows them.
const std::array<OptionDefinition, 16> optionDefinitions = {{
    {"address", Kind::Text, "Icinga address", &RunOptions::address},
    {"ca", Kind::Text, "PEM file of certificates the started browser trusts", &RunOptions::ca},
    {"debug", Kind::Flag, "Debug mode", nullptr, &RunOptions::debug},
    {"debug-chrome", Kind::Flag, "Debug mode for chrome", nullptr, &RunOptions::debugChrome},
    {"fit", Kind::Size,
     "Thumbnail at most WIDTHxHEIGHT pixels, e.g. 400x300: the diagram drawn smaller, its aspect kept (instead of -scale)",
     nullptr, nullptr, true, nullptr, setFit},
    {"metrics", Kind::Text, "File that the run's metrics are written to at its end, in the Prometheus text format",
     &RunOptions::metrics},
    {"name", Kind::Text, "Diagram name", &RunOptions::name},
    {"names", Kind::List, "Diagram names, comma-separated, made in one run (instead of -name)", nullptr, nullptr, true,
     &RunOptions::names},
    {"pass", Kind::Text,
     "User password; other local users can read it on the command line while the run starts, so prefer -pass-file",
     &RunOptions::pass, nullptr, false},
    {"pass-file", Kind::Text, "File whose first line is the user password (- for standard input)", &RunOptions::passFile},
    {"path", Kind::Text, "Thumbnail path", &RunOptions::path},
    {"private-browser", Kind::Flag, "Start a browser of the run's own, reached over a pipe: no debugging port, no kill by name",
     nullptr, &RunOptions::privateBrowser},
    {"sandbox", Kind::Flag, "Sandbox flag", nullptr, &RunOptions::sandbox},
    {"scale", Kind::Size, "Thumbnail at this scale of the diagram's size, 0.05 to 4, e.g. 0.5 or 2 (instead of -fit)", nullptr,
     nullptr, true, nullptr, setScale},
    {"tabs", Kind::Size,
     "Diagrams of -names made at once, each in a tab of its own, 1 to 16 (with -private-browser; default 1: one after "
     "another)",
     nullptr, nullptr, true, nullptr, setTabs},
    {"user", Kind::Text, "User name", &RunOptions::user},
}};

// Matches whole words in just these spellings: "tRUE" or "yes" gives nullopt, which the reader
// reports as a parse error.
std::optional<bool> parseBool(std::string_view word) {
  static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(yes, word) != yes.end()) return true;
  if (std::ranges::find(no, word) != no.end()) return false;
  return std::nullopt;
}

// The names of a comma-separated list; why not, when the list or one of its names is empty.
std::expected<std::vector<std::string>, std::string> splitList(std::string_view text) {
  // Without this check an empty text would be reported as an empty first name.
  if (text.empty()) return std::unexpected("empty list");
  std::vector<std::string> items;
  // For "a,,b" the first pass takes "a" and moves start to 2; the next comma is also at 2, so the
  // item is empty and the reason is "name 2 is empty". A trailing comma ends the same way. Spaces
  // and repeated names are kept as given.
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return std::unexpected("name " + std::to_string(items.size() + 1) + " is empty");
    items.emplace_back(item);
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

bool allDigits(std::string_view text) {
  // The empty check is needed because all_of is true for an empty range. Signs, spaces and
  // exponents are refused here too, which from_chars alone would not do for a minus sign.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// -scale: a plain decimal number (digits, optionally a point and digits) from 0.05 to 4.
std::optional<std::string> setScale(RunOptions& options, std::string_view text) {
  // Both sides of the point need digits, so ".5" and "1." are refused; in "1.2.3" the part after
  // the first point is "2.3", which still holds a point and fails.
  std::size_t point = text.find('.');
  bool plain =
      point == std::string_view::npos ? allDigits(text) : allDigits(text.substr(0, point)) && allDigits(text.substr(point + 1));
  if (!plain) return "not a decimal number such as 0.5";
  double scale = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), scale, std::chars_format::fixed);
  if (ec != std::errc{} || end != text.data() + text.size() || !(scale >= 0.05 && scale <= 4)) {
    return "out of range: the scale is from 0.05 to 4";
  }
  // Only the scale is set here. Whether -fit was given as well is settled after all the arguments
  // are read.
  options.size.scale = scale;
  return std::nullopt;
}

// -fit: WIDTHxHEIGHT, two whole numbers from 16 to 16384.
std::optional<std::string> setFit(RunOptions& options, std::string_view text) {
  // Splits at the first "x": in "400x300x2" the second part is "300x2", which is not all digits.
  std::size_t x = text.find('x');
  if (x == std::string_view::npos || !allDigits(text.substr(0, x)) || !allDigits(text.substr(x + 1))) {
    return "not WIDTHxHEIGHT such as 400x300";
  }
  // Expects digits only, so it need not check where from_chars stopped. A number too large for 64
  // bits sets ec and is reported as out of range like any other.
  auto side = [](std::string_view digits) -> std::optional<std::int64_t> {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || value < 16 || value > 16384) return std::nullopt;
    return value;
  };
  std::optional<std::int64_t> width = side(text.substr(0, x)), height = side(text.substr(x + 1));
  if (!width || !height) return "out of range: width and height are from 16 to 16384";
  options.size.fit = FitBox{*width, *height};
  return std::nullopt;
}

// -tabs: a whole number from 1 to 16.
std::optional<std::string> setTabs(RunOptions& options, std::string_view text) {
  int tabs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tabs);
  // The digit check refuses "-1" here, before the range is looked at, while "0" passes and fails
  // on the range below. A number that does not fit an int also gets this message.
  if (!allDigits(text) || ec != std::errc{} || end != text.data() + text.size()) return "not a whole number such as 4";
  if (tabs < 1 || tabs > maxTabs) return "out of range: from 1 to " + std::to_string(maxTabs);
  options.tabs = tabs;
  return std::nullopt;
}

// The member initialisers of RunOptions give the other defaults; only the password comes from the
// build.
RunOptions defaults() {
  RunOptions options;
  options.pass = std::string(defaultPassword());
  return options;
}

}  // namespace

std::string usageListing(std::string_view programPath) {
  // The defaults shown are read from a fresh RunOptions, so a changed initialiser shows up in the
  // listing by itself.
  const RunOptions initial = defaults();
  std::string out = formatMessage("Usage of %s:\n", {programPath});
  for (const OptionDefinition& option : optionDefinitions) {
    out += "  -";
    out += option.name;
    if (option.kind != Kind::Flag) out += " string";
    out += "\n    \t";
    out += option.usage;
    // The kind is tested first because `text` is null for the other kinds. An empty default is
    // left out.
    if (option.kind == Kind::Text && option.showDefault && !(initial.*option.text).empty()) {
      out += " (default " + quote(initial.*option.text) + ")";
    }
    out += "\n";
  }
  return out;
}

namespace {

// Where a value that was read as the password stands: the argument and the offset of the
// value in it (past the "=" when it was attached).
struct ValuePlace {
  // Index into the arguments without the program name, so one less than the index in argv.
  std::size_t argument;
  std::size_t offset;
};

// Reads the options; records in `passwordPlaces`, when given, every argument (part) that was
// taken as the password's value.
std::expected<RunOptions, OptionsExit> readOptions(std::string_view programPath, std::span<const std::string> args,
                                                   std::vector<ValuePlace>* passwordPlaces) {
  RunOptions options = defaults();
  std::vector<std::string_view> given;  // the options read, by name
  // Ends the reading with status 2: the message line, then the whole usage listing.
  auto bad = [&](std::string message) { return std::unexpected(OptionsExit{2, message + "\n" + usageListing(programPath)}); };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view body = arg.substr(dashes);
    // "---x" and "-=x" end here. A bare "--" has already left the loop.
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad(formatMessage("bad flag syntax: %s", {arg}));

    std::string_view name = body;
    std::optional<std::string_view> attached;
    // Splits at the first "=" only, so a value may hold more of them: "-pass=a=b" gives the value
    // "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      attached = body.substr(eq + 1);
    }

    auto option = std::ranges::find(optionDefinitions, name, &OptionDefinition::name);
    if (option == optionDefinitions.end()) {
      // Reached only for names that the table does not define, so an entry called "h" or "help"
      // would take the place of the help request.
      if (name == "h" || name == "help") return std::unexpected(OptionsExit{0, usageListing(programPath)});
      return bad(formatMessage("flag provided but not defined: -%s", {name}));
    }

    if (option->kind == Kind::Flag) {
      // The next argument is not looked at: in "-debug false" the flag becomes true, and "false"
      // then stops the reading as the first argument that is not an option.
      if (!attached) {
        options.*option->flag = true;
        continue;
      }
      auto value = parseBool(*attached);
      if (!value) return bad(formatMessage("invalid boolean value %q for -%s: %v", {*attached, name, "parse error"}));
      options.*option->flag = *value;
      continue;
    }

    ValuePlace place{};
    std::string value;
    if (attached) {
      value = std::string(*attached);
      // For "-pass=secret" the argument has 12 bytes and the value 6, so the offset is 6. Counting
      // from the end makes it right for two dashes as well.
      place = {i, arg.size() - attached->size()};
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even with a leading dash, and steps past
      // it so that it is not read as an option.
      value = args[++i];
      place = {i, 0};
    } else {
      return bad(formatMessage("flag needs an argument: -%s", {name}));
    }
    // Recorded at each occurrence, not just the last: with -pass given twice, both values stand in
    // the argument memory.
    if (passwordPlaces != nullptr && option->text == &RunOptions::pass) passwordPlaces->push_back(place);
    if (option->kind == Kind::List) {
      auto items = splitList(value);
      if (!items) return bad(formatMessage("invalid value %q for flag -%s: %v", {value, name, items.error()}));
      options.*option->list = std::move(*items);
    } else if (option->kind == Kind::Size) {
      // A filled result is the reason for a refusal; on success the setter has already stored the
      // value.
      if (auto why = option->setSize(options, value))
        return bad(formatMessage("invalid value %q for flag -%s: %v", {value, name, *why}));
    } else {
      options.*option->text = std::move(value);
    }
    given.push_back(option->name);
  }
  // Asks what was given, not what the members hold: `name` has a default, so its value could not
  // tell whether -name was used. Flags are not recorded in the list.
  auto wasGiven = [&](std::string_view option) { return std::ranges::find(given, option) != given.end(); };
  if (wasGiven("name") && wasGiven("names")) {
    return bad("flags -name and -names cannot be used together: -names takes the place of -name");
  }
  if (wasGiven("pass") && wasGiven("pass-file")) return bad("flags -pass and -pass-file cannot be used together");
  if (wasGiven("fit") && wasGiven("scale")) return bad("flags -fit and -scale cannot be used together");
  // Over the port the run drives one page, the one it finds there.
  if (options.tabs > 1 && !options.privateBrowser) return bad("flag -tabs above 1 needs -private-browser");
  if (options.address.ends_with('/')) options.address.pop_back();
  return options;
}

}  // namespace

std::expected<RunOptions, OptionsExit> parseOptions(std::string_view programPath, std::span<const std::string> args) {
  return readOptions(programPath, args, nullptr);
}

// Must run after the arguments have been copied for parseOptions, which would otherwise read the
// "x" characters as the password.
void hidePasswordArgument(int argc, char** argv) {
  // Also keeps the range below valid when argc is 0.
  if (argc < 2) return;
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<ValuePlace> places;
  (void)readOptions("", args, &places);
  // With "-pass=secret" as the first argument, the place is argument 0 and offset 6, so the
  // writing starts at argv[1] + 6 and leaves "-pass=xxxxxx".
  for (const ValuePlace& place : places) {
    // The kernel shows the argument memory itself in /proc/<pid>/cmdline: the bytes are
    // overwritten there, in the argument's own storage.
    char* value = argv[place.argument + 1] + place.offset;
    // Stops at the terminator and leaves it in place, so the argument keeps its length and the
    // ones after it are untouched.
    for (; *value != '\0'; ++value) *value = 'x';
  }
}

}  // namespace pantograph
