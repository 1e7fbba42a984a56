// The metrics file's contents, read back by Prometheus's own strict reader (promtool).
#include "run/metrics.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/file_replacement.hpp"
#include "files.hpp"
#include "process.hpp"

namespace pantograph {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::lines;

constexpr std::int64_t someTime = 1798564889;

// The start of a PNG of width x height: its signature and its IHDR chunk, then some bytes.
std::string pngHead(std::uint32_t width, std::uint32_t height) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t side : {width, height}) {
    for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((side >> shift) & 0xff);
  }
  return bytes + std::string("\x08\x06\0\0\0 rest of the picture", 26);
}

void writeFile(const fs::path& file, const std::string& bytes, std::int64_t modified) {
  std::ofstream(file, std::ios::binary) << bytes;
  const timespec times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(LabelValue, EscapesWhatTheFormatNeedsAndReplacesWhatIsNotUtf8) {
  const std::string replacement = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"core-network", "core-network"},
      {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
      {"tab\tcr\r", "tab\tcr\r"},                                                        // the format escapes no other character
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x97\xba", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x97\xba"},  // 2, 3 and 4 bytes
      {"a\xff"
       "b",
       "a" + replacement + "b"},
      {"\x80", replacement},                                                        // a lone continuation byte
      {"\xc3", replacement},                                                        // cut short at the end
      {"\xe2\x82x", replacement + "x"},                                             // cut short before another character
      {"\xe2\x82\"", replacement + "\\\""},                                         // ... which is still escaped
      {"\xc0\xaf", replacement + replacement},                                      // an overlong '/'
      {"\xe0\x80\xaf", replacement + replacement + replacement},                    // another one
      {"\xed\xa0\x80", replacement + replacement + replacement},                    // a surrogate
      {"\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},  // past U+10FFFF
  };
  for (const auto& [raw, label] : cases) EXPECT_EQ(labelValue(raw), label) << testing::PrintToString(raw);
}

// A regular file is read without a wait, whatever lies at the name; only a whole PNG header
// gives a width and a height; another user's link at the name leads nowhere.
TEST(ThumbnailFile, ReadsTheFileAndItsPngHeaderAndNeverWaits) {
  const fs::path dir = testing_support::makeTempDir("pantograph-metrics");
  writeFile(dir / "picture.png", pngHead(400, 267), someTime);
  writeFile(dir / "text.png", "old-thumbnail", someTime - 1);
  writeFile(dir / "short.png", pngHead(400, 267).substr(0, 20), someTime);
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0644), 0);
  fs::create_directory(dir / "directory.png");
  fs::create_symlink(dir / "picture.png", dir / "own-link.png");
  fs::create_symlink(dir / "picture.png", dir / "foreign-link.png");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(lchown((dir / "foreign-link.png").c_str(), 65534, 65534), 0);
  }

  auto picture = thumbnailFile(dir / "picture.png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->modified, someTime);
  EXPECT_EQ(picture->bytes, pngHead(400, 267).size());
  EXPECT_EQ(picture->width, 400u);
  EXPECT_EQ(picture->height, 267u);
  for (const char* name : {"text.png", "short.png"}) {
    auto other = thumbnailFile(dir / name);
    ASSERT_TRUE(other) << name;
    EXPECT_GT(other->bytes, 0u);
    EXPECT_FALSE(other->width) << name;
    EXPECT_FALSE(other->height) << name;
  }
  EXPECT_EQ(thumbnailFile(dir / "text.png")->modified, someTime - 1);
  for (const char* name : {"missing.png", "fifo.png", "directory.png"}) EXPECT_FALSE(thumbnailFile(dir / name)) << name;
  // A link counts only when it is the run's user's own.
  auto throughLink = thumbnailFile(dir / "own-link.png");
  ASSERT_TRUE(throughLink);
  EXPECT_EQ(throughLink->width, 400u);
  if (root) {
    EXPECT_FALSE(thumbnailFile(dir / "foreign-link.png"));
  }
  fs::remove_all(dir);
}

// `promtool check metrics`: its parser and its lint, which name what they reject.
std::string promtoolSays(const fs::path& file) {
  auto outcome = testing_support::runProcess({"/bin/sh", "-c", "promtool check metrics < '" + file.string() + "' 2>&1"},
                                             {"PATH=/usr/bin:/bin"});
  return outcome.status == 0 ? outcome.out : "status " + std::to_string(outcome.status) + ": " + outcome.out;
}

// The metrics of a table of runs. Each case's file passes the strict reader and holds the
// samples that tell an operator what happened (written here as the format spells them), each
// once, and none of those that must be absent.
TEST(MetricsText, TellsWhatEachRunDidInTheStrictFormat) {
  const fs::path dir = testing_support::makeTempDir("pantograph-metrics");
  const std::string path = dir.string() + "/";
  // Needs each escape, holds characters the format leaves as they are, and a byte that is not UTF-8.
  const std::string bell = "q\"\\\n\t\r\xc3\xa4\xff";
  writeFile(dir / "a.png", pngHead(400, 267), someTime);
  writeFile(dir / "b.png", pngHead(1200, 800), someTime - 300);
  writeFile(dir / (bell + ".png"), pngHead(16, 16), someTime);
  writeFile(dir / "x\xfe.png", pngHead(17, 17), someTime);
  const std::string aSize = std::to_string(pngHead(400, 267).size());

  using Attempt = RunTally::Attempt;
  struct Case {
    std::string what;
    std::vector<std::string> names;
    std::vector<Attempt> attempts;
    int status;
    std::vector<std::string> present;  // whole sample lines
    std::vector<std::string> absent;   // beginnings of lines
    std::string metricsFile = "/var/lib/pantograph/metrics/pantograph.prom";
    int crashes = 0, starts = 1, restarts = 0;
  };
  const std::string run = "{run=\"pantograph.prom\"} ";
  const std::vector<Case> cases = {
      {"all written",
       {"a", "b"},
       {{"a", true, 1500ms}, {"b", true, 250ms}},
       0,
       {"pantograph_thumbnail_success{name=\"a\"} 1", "pantograph_thumbnail_success{name=\"b\"} 1",
        "pantograph_thumbnail_last_success_timestamp_seconds{name=\"a\"} 1798564889",
        "pantograph_thumbnail_last_success_timestamp_seconds{name=\"b\"} 1798564589",
        "pantograph_thumbnail_duration_seconds{name=\"a\"} 1.500", "pantograph_thumbnail_duration_seconds{name=\"b\"} 0.250",
        "pantograph_thumbnail_size_bytes{name=\"a\"} " + aSize, "pantograph_thumbnail_width_pixels{name=\"a\"} 400",
        "pantograph_thumbnail_height_pixels{name=\"a\"} 267", "pantograph_thumbnail_width_pixels{name=\"b\"} 1200",
        "pantograph_run_start_timestamp_seconds" + run + "1798564889", "pantograph_run_duration_seconds" + run + "2.750",
        "pantograph_run_exit_status" + run + "0", "pantograph_run_thumbnails_requested" + run + "2",
        "pantograph_run_thumbnails_written" + run + "2", "pantograph_run_browser_starts" + run + "1",
        "pantograph_run_browser_restarts" + run + "0", "pantograph_run_page_crashes" + run + "0"},
       {}},
      {"one failed, without a file",
       {"a", "c"},
       {{"a", true, 1s}, {"c", false, 15s}},
       1,
       {"pantograph_thumbnail_success{name=\"c\"} 0", "pantograph_thumbnail_duration_seconds{name=\"c\"} 15.000",
        "pantograph_run_exit_status" + run + "1", "pantograph_run_thumbnails_written" + run + "1"},
       {"pantograph_thumbnail_last_success_timestamp_seconds{name=\"c\"}", "pantograph_thumbnail_size_bytes{name=\"c\"}",
        "pantograph_thumbnail_width_pixels{name=\"c\"}"}},
      {"ended before the list: no browser",
       {"a", "c"},
       {},
       1,
       {"pantograph_thumbnail_success{name=\"a\"} 0", "pantograph_thumbnail_success{name=\"c\"} 0",
        "pantograph_thumbnail_last_success_timestamp_seconds{name=\"a\"} 1798564889",
        "pantograph_run_thumbnails_requested" + run + "2", "pantograph_run_thumbnails_written" + run + "0"},
       {"pantograph_thumbnail_duration_seconds"}},
      {"interrupted in a list",
       {"a", "b", "c"},
       {{"a", true, 1s}, {"b", false, 2s}, {"c", false, std::nullopt}},
       143,
       {"pantograph_thumbnail_success{name=\"b\"} 0", "pantograph_thumbnail_success{name=\"c\"} 0",
        "pantograph_thumbnail_duration_seconds{name=\"b\"} 2.000", "pantograph_run_exit_status" + run + "143"},
       {"pantograph_thumbnail_duration_seconds{name=\"c\"}"}},
      {"a crash in a list, the browser started again",
       {"a", "b", "c"},
       {{"a", true, 1s}, {"b", false, 1s}, {"c", true, 1s}},
       1,
       {"pantograph_run_page_crashes" + run + "1", "pantograph_run_browser_starts" + run + "2",
        "pantograph_run_browser_restarts" + run + "1", "pantograph_run_thumbnails_written" + run + "2"},
       {},
       "/var/lib/pantograph/metrics/pantograph.prom",
       1,
       2,
       1},
      {"names that need escapes, in a template unit's file",
       {bell},
       {{bell, true, 1s}},
       0,
       {"pantograph_thumbnail_success{name=\"q\\\"\\\\\\n\t\r\xc3\xa4\xef\xbf\xbd\"} 1",
        "pantograph_thumbnail_width_pixels{name=\"q\\\"\\\\\\n\t\r\xc3\xa4\xef\xbf\xbd\"} 16",
        "pantograph_run_exit_status{run=\"pantograph@core\\\\x2dnet\\\"\\n.prom\"} 0"},
       {},
       "/var/lib/pantograph/metrics/pantograph@core\\x2dnet\"\n.prom"},
      {"a name twice, and two names that become the same",
       {"a", "b", "a", "x\xfe", "x\xff"},
       {{"a", true, 1s}, {"b", true, 1s}, {"a", false, 3s}, {"x\xfe", true, 1s}, {"x\xff", false, 1s}},
       1,
       {"pantograph_thumbnail_success{name=\"a\"} 0", "pantograph_thumbnail_duration_seconds{name=\"a\"} 3.000",
        "pantograph_thumbnail_success{name=\"x\xef\xbf\xbd\"} 0", "pantograph_run_thumbnails_requested" + run + "4",
        "pantograph_run_thumbnails_written" + run + "2"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.path = path;
    options.metrics = c.metricsFile;
    if (c.names.size() == 1) {
      options.name = c.names.front();
    } else {
      options.names = c.names;
    }
    RunTally tally;
    tally.startedAt = std::chrono::system_clock::time_point(std::chrono::seconds(someTime)) + 999ms;
    tally.startedSteady = std::chrono::steady_clock::time_point(100s);
    tally.attempts = c.attempts;
    tally.pageCrashes = c.crashes;
    tally.browserStarts = c.starts;
    tally.browserRestarts = c.restarts;
    const std::string text = metricsText(collectMetrics(options, tally, c.status, tally.startedSteady + 2750ms));

    std::ofstream(dir / "m.prom", std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(promtoolSays(dir / "m.prom"), "") << text;
    ASSERT_TRUE(text.ends_with("\n"));
    const std::vector<std::string> got = lines(text);
    for (const std::string& sample : c.present) EXPECT_EQ(std::ranges::count(got, sample), 1) << sample << "\nin:\n" << text;
    for (const std::string& start : c.absent) {
      EXPECT_EQ(std::ranges::count_if(got, [&](const std::string& line) { return line.starts_with(start); }), 0) << start;
    }
    // Every sample line: a name, labels, one value; no timestamp after it.
    for (const std::string& line : got) {
      if (line.starts_with("#")) continue;
      const std::string value = line.substr(line.rfind(' ') + 1);
      EXPECT_EQ(value.find_first_not_of("0123456789."), std::string::npos) << line;
      EXPECT_EQ(std::ranges::count(line.substr(line.rfind('}')), ' '), 1) << line;
    }
    // Each series once, every family announced before its samples.
    std::vector<std::string> series;
    for (const std::string& line : got) {
      if (!line.starts_with("#")) series.push_back(line.substr(0, line.rfind(' ')));
    }
    std::ranges::sort(series);
    EXPECT_EQ(std::ranges::adjacent_find(series), series.end()) << text;
  }
  fs::remove_all(dir);
}

// The file is replaced by a rename of a dot-file beside it that a reader of "*.prom" never
// takes, with exactly 0644 whatever the umask or the old file had, and nothing at its name or at
// the temporary name leads the bytes anywhere else.
TEST(WriteMetricsFile, RenamesAFileOfItsOwnIntoPlaceAndFollowsNoLink) {
  const fs::path dir = testing_support::makeTempDir("pantograph-metrics");
  const fs::path file = dir / "pantograph.prom", victim = dir / "victim";
  const mode_t umaskWas = ::umask(077);
  struct Case {
    std::string what;
    std::function<void()> plant;  // what lies at the name before the write
    bool swapTemporary;           // the temporary file is swapped for a link to the victim once written
    bool written;
  };
  const std::vector<Case> cases = {
      {"a new file", [] {}, false, true},
      {"an old file of mode 0600", [&] { std::ofstream(file) << "old\n", fs::permissions(file, fs::perms(0600)); }, false, true},
      {"a link at the name", [&] { fs::create_symlink(victim, file); }, false, false},
      {"a dangling link at the name", [&] { fs::create_symlink(dir / "nowhere", file); }, false, false},
      {"a link at the temporary name", [] {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    std::ofstream(victim) << "victim\n";
    c.plant();
    std::vector<std::string> temporaries;
    replace_file_testing::setHook([&](replace_file_testing::Stage stage, int directory, const std::string& temporary) {
      if (stage != replace_file_testing::Stage::Written) return;
      temporaries.push_back(temporary);
      if (!c.swapTemporary) return;
      // As a racing process would: the written file moved aside, a link put in its place.
      ASSERT_EQ(::renameat(directory, temporary.c_str(), directory, "moved-aside"), 0);
      ASSERT_EQ(::symlinkat(victim.c_str(), directory, temporary.c_str()), 0);
    });
    auto written = writeMetricsFile(file, "# HELP x_seconds X.\n# TYPE x_seconds gauge\nx_seconds 1\n");
    replace_file_testing::setHook({});

    EXPECT_EQ(written.has_value(), c.written) << (written ? "" : written.error().text());
    EXPECT_EQ(testing_support::readFile(victim), "victim\n");
    if (c.written) {
      EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
      EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
      EXPECT_EQ(testing_support::readFile(file), "# HELP x_seconds X.\n# TYPE x_seconds gauge\nx_seconds 1\n");
    } else {
      EXPECT_NE(fs::symlink_status(file).type(), fs::file_type::regular);
    }
    if (!c.swapTemporary && c.written) {
      ASSERT_EQ(temporaries.size(), 1u);
      EXPECT_THAT(temporaries.front(), ::testing::StartsWith(".pantograph.prom."));
      EXPECT_FALSE(temporaries.front().ends_with(".prom"));
    }
    // Nothing of the write is left beside the file.
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name != "victim" && name != "pantograph.prom" && name != "moved-aside") ADD_FAILURE() << "left: " << name;
    }
  }
  ::umask(umaskWas);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pantograph
