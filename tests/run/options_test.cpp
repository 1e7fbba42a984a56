#include "run/options.hpp"
#include "run/option_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files.hpp"

namespace pantograph {
namespace {

TEST(UsageListing, IsByteForByteTheDocumentedListing) {
  const std::string expected =
      "Usage of ./pantograph:\n"
      "  -address string\n"
      "    \tIcinga address (default \"http://localhost/icingaweb2\")\n"
      "  -ca string\n"
      "    \tPEM file of certificates the started browser trusts\n"
      "  -debug\n"
      "    \tDebug mode\n"
      "  -debug-chrome\n"
      "    \tDebug mode for chrome\n"
      "  -fit string\n"
      "    \tThumbnail at most WIDTHxHEIGHT pixels, e.g. 400x300: the diagram drawn smaller, its aspect kept (instead of "
      "-scale)\n"
      "  -metrics string\n"
      "    \tFile that the run's metrics are written to at its end, in the Prometheus text format\n"
      "  -name string\n"
      "    \tDiagram name (default \"dummymap\")\n"
      "  -names string\n"
      "    \tDiagram names, comma-separated, made in one run (instead of -name)\n"
      "  -pass string\n"
      "    \tUser password; other local users can read it on the command line while the run starts, so prefer -pass-file\n"
      "  -pass-file string\n"
      "    \tFile whose first line is the user password (- for standard input)\n"
      "  -path string\n"
      "    \tThumbnail path (default \"/tmp/\")\n"
      "  -private-browser\n"
      "    \tStart a browser of the run's own, reached over a pipe: no debugging port, no kill by name\n"
      "  -sandbox\n"
      "    \tSandbox flag\n"
      "  -scale string\n"
      "    \tThumbnail at this scale of the diagram's size, 0.05 to 4, e.g. 0.5 or 2 (instead of -fit)\n"
      "  -tabs string\n"
      "    \tDiagrams of -names made at once, each in a tab of its own, 1 to 16 (with -private-browser; default 1: one after "
      "another)\n"
      "  -user string\n"
      "    \tUser name (default \"tessel\")\n";
  EXPECT_EQ(usageListing("./pantograph"), expected);
}

struct Accepted {
  std::vector<std::string> args;
  RunOptions expected;
};

RunOptions with(auto change) {
  RunOptions options;
  options.pass = parseOptions("p", std::vector<std::string>{}).value().pass;
  change(options);
  return options;
}

TEST(ParseOptions, ReadsTheGrammar) {
  const std::vector<Accepted> cases = {
      {{}, with([](RunOptions&) {})},
      {{"-name", "x"}, with([](RunOptions& o) { o.name = "x"; })},
      {{"--name=x"}, with([](RunOptions& o) { o.name = "x"; })},
      {{"-name="}, with([](RunOptions& o) { o.name = ""; })},
      {{"-name", "-debug"}, with([](RunOptions& o) { o.name = "-debug"; })},  // a text option takes any next argument
      {{"-name", "a", "-name", "b"}, with([](RunOptions& o) { o.name = "b"; })},
      {{"-pass=a=b"}, with([](RunOptions& o) { o.pass = "a=b"; })},
      {{"-debug", "-sandbox", "--debug-chrome"}, with([](RunOptions& o) { o.debug = o.sandbox = o.debugChrome = true; })},
      {{"-private-browser"}, with([](RunOptions& o) { o.privateBrowser = true; })},
      {{"-private-browser", "-tabs", "4"}, with([](RunOptions& o) {
         o.privateBrowser = true;
         o.tabs = 4;
       })},
      {{"--private-browser=true", "-private-browser=0"}, with([](RunOptions&) {})},
      {{"-debug=T", "-debug=false"}, with([](RunOptions&) {})},
      {{"-debug", "false"}, with([](RunOptions& o) { o.debug = true; })},  // a flag never takes the next argument
      {{"-name", "x", "extra", "-debug"}, with([](RunOptions& o) { o.name = "x"; })},
      {{"-", "-debug"}, with([](RunOptions&) {})},
      {{"--", "-debug"}, with([](RunOptions&) {})},
      {{"-user", "u", "-address", "http://h/i/", "-path", "/out/"},
       with([](RunOptions& o) { o.user = "u", o.address = "http://h/i", o.path = "/out/"; })},
      {{"-address", "http://h/i//"}, with([](RunOptions& o) { o.address = "http://h/i/"; })},  // only one "/" goes
      {{"-address", "/"}, with([](RunOptions& o) { o.address = ""; })},
      {{"-pass-file", "/p", "-ca=/c"}, with([](RunOptions& o) { o.passFile = "/p", o.ca = "/c"; })},
      {{"-metrics", "/m/p.prom"}, with([](RunOptions& o) { o.metrics = "/m/p.prom"; })},
      {{"-names", "core-network,dc-east,dc-west"}, with([](RunOptions& o) {
         o.names = {"core-network", "dc-east", "dc-west"};
       })},
      {{"--names=one"}, with([](RunOptions& o) { o.names = {"one"}; })},
      {{"-names", "a b,-c,a b"}, with([](RunOptions& o) {
         o.names = {"a b", "-c", "a b"};
       })},  // kept as given
      {{"-names", "a,b", "-names", "c"}, with([](RunOptions& o) { o.names = {"c"}; })},
      {{"-names", "a", "extra", "-name", "x"}, with([](RunOptions& o) { o.names = {"a"}; })},  // -name never read
      {{"-scale", "0.05"}, with([](RunOptions& o) { o.size.scale = 0.05; })},
      {{"--scale=4"}, with([](RunOptions& o) { o.size.scale = 4; })},
      {{"-scale", "4.000"}, with([](RunOptions& o) { o.size.scale = 4; })},
      {{"-scale", "1"}, with([](RunOptions& o) { o.size.scale = 1; })},
      {{"-scale", "01.50"}, with([](RunOptions& o) { o.size.scale = 1.5; })},
      {{"-scale", "2", "-scale", "0.5"}, with([](RunOptions& o) { o.size.scale = 0.5; })},
      {{"-fit", "400x300"}, with([](RunOptions& o) {
         o.size.fit = FitBox{400, 300};
       })},
      {{"-fit=16x16384"}, with([](RunOptions& o) {
         o.size.fit = FitBox{16, 16384};
       })},
  };
  for (const Accepted& c : cases) {
    auto parsed = parseOptions("p", c.args);
    ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(c.args);
    const RunOptions& got = *parsed;
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(got.address, c.expected.address);
    EXPECT_EQ(got.path, c.expected.path);
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(got.names, c.expected.names);
    EXPECT_EQ(got.user, c.expected.user);
    EXPECT_EQ(got.pass, c.expected.pass);
    EXPECT_EQ(got.sandbox, c.expected.sandbox);
    EXPECT_EQ(got.debug, c.expected.debug);
    EXPECT_EQ(got.debugChrome, c.expected.debugChrome);
    EXPECT_EQ(got.privateBrowser, c.expected.privateBrowser);
    EXPECT_EQ(got.tabs, c.expected.tabs);
    EXPECT_EQ(got.passFile, c.expected.passFile);
    EXPECT_EQ(got.ca, c.expected.ca);
    EXPECT_EQ(got.metrics, c.expected.metrics);
    EXPECT_EQ(got.size.scale, c.expected.size.scale);
    EXPECT_EQ(got.size.fit.has_value(), c.expected.size.fit.has_value());
    if (got.size.fit && c.expected.size.fit) {
      EXPECT_EQ(got.size.fit->width, c.expected.size.fit->width);
      EXPECT_EQ(got.size.fit->height, c.expected.size.fit->height);
    }
  }
}

TEST(ParseOptions, EndsTheProcessForHelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // empty: the listing comes alone
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-name", "x", "-help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-name"}, 2, "flag needs an argument: -name"},
      {{"--pass"}, 2, "flag needs an argument: -pass"},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-sandbox="}, 2, "invalid boolean value \"\" for -sandbox: parse error"},
      {{"---debug"}, 2, "bad flag syntax: ---debug"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"-pass", "p", "-pass-file", "/f"}, 2, "flags -pass and -pass-file cannot be used together"},
      {{"--pass-file=/f", "-pass="}, 2, "flags -pass and -pass-file cannot be used together"},
      {{"-names"}, 2, "flag needs an argument: -names"},
      {{"-names="}, 2, "invalid value \"\" for flag -names: empty list"},
      {{"-names", ""}, 2, "invalid value \"\" for flag -names: empty list"},
      {{"-names", "a,,b"}, 2, "invalid value \"a,,b\" for flag -names: name 2 is empty"},
      {{"-names", ",a"}, 2, "invalid value \",a\" for flag -names: name 1 is empty"},
      {{"-names", "a,"}, 2, "invalid value \"a,\" for flag -names: name 2 is empty"},
      {{"-name", "x", "-names", "a,b"}, 2, "flags -name and -names cannot be used together: -names takes the place of -name"},
      {{"-names=a", "--name=a"}, 2, "flags -name and -names cannot be used together: -names takes the place of -name"},
      {{"-scale", "1", "-fit", "400x300"}, 2, "flags -fit and -scale cannot be used together"},
      {{"-scale"}, 2, "flag needs an argument: -scale"},
      {{"-fit"}, 2, "flag needs an argument: -fit"},
      // Over the port the run drives the one page it finds there.
      {{"-tabs", "2", "-names", "a,b"}, 2, "flag -tabs above 1 needs -private-browser"},
      {{"-tabs", "0", "-private-browser"}, 2, "invalid value \"0\" for flag -tabs: out of range: from 1 to 16"},
      {{"-tabs", "17", "-private-browser"}, 2, "invalid value \"17\" for flag -tabs: out of range: from 1 to 16"},
      {{"-tabs", "2.5", "-private-browser"}, 2, "invalid value \"2.5\" for flag -tabs: not a whole number such as 4"},
      {{"-tabs", "-1"}, 2, "invalid value \"-1\" for flag -tabs: not a whole number such as 4"},
      {{"-tabs", ""}, 2, "invalid value \"\" for flag -tabs: not a whole number such as 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parseOptions("./pantograph", c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, c.status);
    const std::string listing = usageListing("./pantograph");
    EXPECT_EQ(parsed.error().stderrText, c.firstLine.empty() ? listing : c.firstLine + "\n" + listing);
  }
}

// -scale is a plain decimal from 0.05 to 4; -fit two whole numbers from 16 to 16384.
TEST(ParseOptions, EndsTheProcessForBadSizes) {
  const std::string scaleForm = "not a decimal number such as 0.5", scaleRange = "out of range: the scale is from 0.05 to 4";
  const std::string fitForm = "not WIDTHxHEIGHT such as 400x300",
                    fitRange = "out of range: width and height are from 16 to 16384";
  const std::vector<std::pair<std::string, std::string>> scales = {
      {"0", scaleRange},     {"0.049", scaleRange}, {"4.001", scaleRange},
      {"1e9", scaleForm},    {"-1", scaleForm},     {"+1", scaleForm},
      {"nan", scaleForm},    {"inf", scaleForm},    {"abc", scaleForm},
      {"0x1p-2", scaleForm}, {"", scaleForm},       {" 1", scaleForm},
      {"1 ", scaleForm},     {".5", scaleForm},     {"1.", scaleForm},
      {"1,5", scaleForm},    {"1.2.3", scaleForm},  {std::string(400, '9'), scaleRange},
  };
  const std::vector<std::pair<std::string, std::string>> fits = {
      {"400x", fitForm},     {"x300", fitForm},       {"400x300x2", fitForm},
      {"", fitForm},         {"abc", fitForm},        {"400", fitForm},
      {"400X300", fitForm},  {"-400x300", fitForm},   {"400x+300", fitForm},
      {" 400x300", fitForm}, {"400.5x300", fitForm},  {"0x300", fitRange},
      {"15x300", fitRange},  {"400x16385", fitRange}, {"99999999999999999999x300", fitRange},
  };
  for (const auto& [option, cases] : {std::pair{"scale", scales}, std::pair{"fit", fits}}) {
    for (const auto& [value, why] : cases) {
      SCOPED_TRACE(option + std::string(" ") + value);
      auto parsed = parseOptions("./pantograph", std::vector<std::string>{"-" + std::string(option), value});
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().status, 2);
      EXPECT_EQ(parsed.error().stderrText,
                "invalid value \"" + value + "\" for flag -" + option + ": " + why + "\n" + usageListing("./pantograph"));
    }
  }
}

// A password file's first line, without its line ending, is the password.
TEST(ReadOptionFiles, TakesThePasswordFileFirstLineWithoutItsEnding) {
  const std::string dir = testing_support::makeTempDir("pantograph-options");
  const std::string longest(passwordLimit, 'p');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"one\ntwo\n", "one"},
      {" spaced out \n", " spaced out "},
      {longest + "\r\n" + longest + "x\n", longest},
      {longest, longest},
  };
  for (const auto& [content, password] : cases) {
    SCOPED_TRACE(testing::PrintToString(content.substr(0, 20)));
    std::ofstream(dir + "/pass", std::ios::binary | std::ios::trunc) << content;
    RunOptions options = parseOptions("p", std::vector<std::string>{"-pass-file", dir + "/pass"}).value();
    ASSERT_TRUE(readOptionFiles(options, Interruption()).has_value());
    EXPECT_EQ(options.pass, password);
  }
  std::filesystem::remove_all(dir);
}

// A file that cannot be used ends the process with one line that names the file, not its content.
TEST(ReadOptionFiles, EndsTheProcessForFilesItCannotUse) {
  const std::string dir = testing_support::makeTempDir("pantograph-options");
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(dir + "/empty");
  std::ofstream(dir + "/key") << "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
  std::ofstream(dir + "/broken") << "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
  std::ofstream(dir + "/blank-line") << "\r\nsecond line\n";
  std::ofstream(dir + "/long-line") << std::string(passwordLimit + 1, 'p') << "\n";
  std::ofstream(dir + "/long-last-line") << std::string(passwordLimit + 1, 'p');
  std::ofstream(dir + "/large") << certificate << std::string(caFileLimit + 1 - certificate.size(), '\n');
  std::ofstream many(dir + "/many");
  for (std::size_t i = 0; i <= caCertificateLimit; ++i) many << certificate;
  many.close();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string tooLong = "the first line is longer than 4096 bytes";
  const std::vector<Case> cases = {
      {{"-pass-file", dir + "/missing"}, "invalid value \"" + dir + "/missing\" for flag -pass-file: no such file or directory"},
      {{"-pass-file", dir}, "invalid value \"" + dir + "\" for flag -pass-file: is a directory"},
      {{"-pass-file", dir + "/empty"}, "invalid value \"" + dir + "/empty\" for flag -pass-file: empty file"},
      // An empty password could only fail at the login: it is refused like an empty file.
      {{"-pass-file", dir + "/blank-line"}, "invalid value \"" + dir + "/blank-line\" for flag -pass-file: empty first line"},
      {{"-pass-file", dir + "/long-line"}, "invalid value \"" + dir + "/long-line\" for flag -pass-file: " + tooLong},
      {{"-pass-file", dir + "/long-last-line"}, "invalid value \"" + dir + "/long-last-line\" for flag -pass-file: " + tooLong},
      {{"-ca", dir + "/large"}, "invalid value \"" + dir + "/large\" for flag -ca: the file is larger than 4 MiB"},
      {{"-ca", dir + "/many"}, "invalid value \"" + dir + "/many\" for flag -ca: more than 500 certificates in the file"},
      {{"-ca", dir + "/missing"}, "invalid value \"" + dir + "/missing\" for flag -ca: no such file or directory"},
      {{"-ca", dir + "/empty"}, "invalid value \"" + dir + "/empty\" for flag -ca: no PEM certificate in the file"},
      {{"-ca", dir + "/key"}, "invalid value \"" + dir + "/key\" for flag -ca: no PEM certificate in the file"},
      {{"-ca", dir + "/broken"}, "invalid value \"" + dir + "/broken\" for flag -ca: no PEM certificate in the file"},
      // A metrics file that could never be written at the run's end.
      {{"-metrics", dir}, "invalid value \"" + dir + "\" for flag -metrics: is a directory"},
      {{"-metrics", dir + "/new/"}, "invalid value \"" + dir + "/new/\" for flag -metrics: is a directory"},
      {{"-metrics", dir + "/missing/m.prom"},
       "invalid value \"" + dir + "/missing/m.prom\" for flag -metrics: no such file or directory"},
      {{"-metrics", dir + "/empty/m.prom"}, "invalid value \"" + dir + "/empty/m.prom\" for flag -metrics: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunOptions options = parseOptions("p", c.args).value();
    auto read = readOptionFiles(options, Interruption());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().status, 2);
    EXPECT_EQ(read.error().stderrText, c.message + "\n");
  }

  // A metrics file that is there, or is not yet, in a directory that is, or none at all.
  for (const std::string& file : {dir + "/empty", dir + "/new.prom", std::string("relative.prom"), std::string()}) {
    RunOptions options = parseOptions("p", std::vector<std::string>{"-metrics", file}).value();
    EXPECT_TRUE(readOptionFiles(options, Interruption()).has_value()) << file;
  }

  // Every certificate of a bundle, whatever stands around them.
  std::ofstream(dir + "/bundle") << "subject=CN=a\r\n" << certificate << "junk\n" << certificate;
  RunOptions options = parseOptions("p", std::vector<std::string>{"-ca", dir + "/bundle"}).value();
  ASSERT_TRUE(readOptionFiles(options, Interruption()).has_value());
  EXPECT_EQ(options.caCertificates, (std::vector<std::string>{certificate, certificate}));

  // Up to the bounds: a file of 4 MiB, and 500 certificates.
  std::filesystem::resize_file(dir + "/large", caFileLimit);
  std::filesystem::resize_file(dir + "/many", caCertificateLimit * certificate.size());
  for (const auto& [file, certificates] : {std::pair{"/large", std::size_t{1}}, std::pair{"/many", caCertificateLimit}}) {
    options = parseOptions("p", std::vector<std::string>{"-ca", dir + file}).value();
    ASSERT_TRUE(readOptionFiles(options, Interruption()).has_value()) << file;
    EXPECT_EQ(options.caCertificates.size(), certificates) << file;
  }
  std::filesystem::remove_all(dir);
}

// Only what the reading took as the password is overwritten, in the argument memory itself.
TEST(HidePasswordArgument, OverwritesEveryValueReadAsThePasswordAndNothingElse) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {{"-pass", "secret"}, {"-pass", "xxxxxx"}},
      {{"-pass=secret"}, {"-pass=xxxxxx"}},
      {{"--pass", "secret", "-name", "n"}, {"--pass", "xxxxxx", "-name", "n"}},
      {{"--pass=a=b"}, {"--pass=xxx"}},
      {{"-pass", "-debug", "-debug"}, {"-pass", "xxxxxx", "-debug"}},  // a text option takes any next argument
      {{"-pass", "one", "-pass=two", "--pass", "three"}, {"-pass", "xxx", "-pass=xxx", "--pass", "xxxxx"}},
      {{"-pass="}, {"-pass="}},
      {{"-name", "-pass", "secret"}, {"-name", "-pass", "secret"}},  // "-pass" is the name; reading stops at "secret"
      {{"-name=-pass", "secret"}, {"-name=-pass", "secret"}},
      {{"-user", "u", "extra", "-pass", "secret"}, {"-user", "u", "extra", "-pass", "secret"}},
      {{"--", "-pass", "secret"}, {"--", "-pass", "secret"}},
      {{"-pass"}, {"-pass"}},
      {{"-password", "secret"}, {"-password", "secret"}},
      {{"-pass", "secret", "-x", "-pass", "other"}, {"-pass", "xxxxxx", "-x", "-pass", "other"}},  // up to the error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> storage = {"./pantograph"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    hidePasswordArgument(static_cast<int>(storage.size()), argv.data());
    std::vector<std::string> shown;
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) shown.emplace_back(argv[i]);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(std::string(argv[0]), "./pantograph");
  }
}

}  // namespace
}  // namespace pantograph
