#include "run/metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <ctime>
#include <algorithm>

#include "base/file_replacement.hpp"
#include "base/posix.hpp"

namespace pantograph {

std::optional<ThumbnailFile> thumbnailFile(const std::string& file) {
  // A link at the name counts only when the run's user owns it, as for the thumbnail's write:
  // another user's link must not make the metrics tell of a file it leads to.
  struct stat link {};
  if (::lstat(file.c_str(), &link) != 0) return std::nullopt;
  if (S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) return std::nullopt;
  // Only a regular file is opened: a FIFO would hold the finish until someone writes to it, and
  // opening a device may do something.
  struct stat named {};
  if (::stat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat entry {};
  if (::fstat(fd.get(), &entry) != 0 || entry.st_dev != named.st_dev || entry.st_ino != named.st_ino) return std::nullopt;
  ThumbnailFile found;
  found.modified = entry.st_mtim.tv_sec;
  found.bytes = static_cast<std::uint64_t>(entry.st_size);
  // The signature, then the first chunk, which is IHDR: its length (13), its type, then the
  // width and the height, big-endian.
  std::array<unsigned char, 24> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    ssize_t got = ::pread(fd.get(), head.data() + have, head.size() - have, static_cast<off_t>(have));
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  static constexpr std::array<unsigned char, 16> expected = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                                             0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  if (have == head.size() && std::equal(expected.begin(), expected.end(), head.begin())) {
    auto bigEndian = [&](std::size_t at) {
      return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 | std::uint32_t{head[at + 2]} << 8 |
             std::uint32_t{head[at + 3]};
    };
    found.width = bigEndian(16);
    found.height = bigEndian(20);
  }
  return found;
}

namespace {

std::string baseName(const std::string& file) {
  auto slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when there is none; then
// `bad` is the number of bytes that make up the invalid part to be replaced by one U+FFFD (at
// least 1: the longest start of a sequence that could have been valid).
std::size_t validSequence(std::string_view text, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong form
    if (lead == 0xed) high = 0x9f;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong form
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return 0;
    const unsigned char b = byte(i);
    const bool fits = i == 1 ? b >= low && b <= high : b >= 0x80 && b <= 0xbf;
    if (!fits) return 0;
    bad = i + 1;
  }
  return length;
}

// A value printed exactly: integers whole, other numbers to the millisecond.
std::string number(std::int64_t value) { return std::to_string(value); }
std::string number(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 3);
  return ec == std::errc{} ? std::string(buffer.data(), end) : "NaN";
}

// One family: its # HELP and # TYPE lines and its samples, or nothing when it has none.
struct Family {
  std::string_view name;
  std::string_view help;
  std::string samples;

  void add(std::string_view label, const std::string& value, const std::string& sample) {
    samples += std::string(name) + "{" + std::string(label) + "=\"" + value + "\"} " + sample + "\n";
  }
  std::string text() const {
    if (samples.empty()) return "";
    return "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " + std::string(name) + " gauge\n" + samples;
  }
};

}  // namespace

std::string labelValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    std::size_t bad = 0;
    const std::size_t length = validSequence(raw, bad);
    if (length == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      raw.remove_prefix(bad);
      continue;
    }
    const char c = raw.front();
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(raw.substr(0, length));
    }
    raw.remove_prefix(length);
  }
  return out;
}

RunMetrics collectMetrics(const RunOptions& options, const RunTally& tally, int exitStatus,
                          std::chrono::steady_clock::time_point now) {
  RunMetrics metrics;
  metrics.run = baseName(options.metrics);
  if (tally.startedAt) {
    metrics.startTime = std::chrono::duration_cast<std::chrono::seconds>(tally.startedAt->time_since_epoch()).count();
    metrics.durationSeconds = std::chrono::duration<double>(now - tally.startedSteady).count();
  }
  metrics.exitStatus = exitStatus;
  metrics.browserStarts = tally.browserStarts;
  metrics.browserRestarts = tally.browserRestarts;
  metrics.pageCrashes = tally.pageCrashes;

  const std::vector<std::string> names = options.names.empty() ? std::vector<std::string>{options.name} : options.names;
  auto diagramOf = [&](const std::string& name) { return std::ranges::find(metrics.diagrams, name, &RunMetrics::Diagram::name); };
  for (const std::string& name : names) {
    if (diagramOf(name) == metrics.diagrams.end()) metrics.diagrams.push_back(RunMetrics::Diagram{name});
  }
  for (const RunTally::Attempt& attempt : tally.attempts) {
    auto diagram = diagramOf(attempt.name);
    if (diagram == metrics.diagrams.end()) continue;
    diagram->written = attempt.written;
    diagram->durationSeconds.reset();
    if (attempt.duration) diagram->durationSeconds = std::chrono::duration<double>(*attempt.duration).count();
  }
  for (RunMetrics::Diagram& diagram : metrics.diagrams) {
    diagram.file = thumbnailFile(options.path + diagram.name + ".png");
    if (diagram.written) ++metrics.thumbnailsWritten;
  }
  metrics.thumbnailsRequested = metrics.diagrams.size();
  return metrics;
}

std::string metricsText(const RunMetrics& metrics) {
  const std::string run = labelValue(metrics.run);
  auto runFamily = [&](std::string_view name, std::string_view help, const std::string& value) {
    Family family{name, help};
    family.add("run", run, value);
    return family.text();
  };
  std::string out;
  out += runFamily("pantograph_run_start_timestamp_seconds", "When the run started, in seconds since the Unix epoch.",
                   number(metrics.startTime));
  out += runFamily("pantograph_run_duration_seconds", "How long the run took, from its start to its finish.",
                   number(metrics.durationSeconds));
  out += runFamily("pantograph_run_exit_status",
                   "The run's exit status: 0 all thumbnails written, 1 a failure, 128 + the signal's number when a signal "
                   "ended it.",
                   number(std::int64_t{metrics.exitStatus}));
  out += runFamily("pantograph_run_thumbnails_requested", "Thumbnails the run was asked to make (a name given twice is one).",
                   number(static_cast<std::int64_t>(metrics.thumbnailsRequested)));
  out += runFamily("pantograph_run_thumbnails_written", "Thumbnails the run wrote.",
                   number(static_cast<std::int64_t>(metrics.thumbnailsWritten)));
  out += runFamily("pantograph_run_browser_starts", "Browsers the run started, including restarts.",
                   number(std::int64_t{metrics.browserStarts}));
  out += runFamily("pantograph_run_browser_restarts", "Times the run started its browser again after it ended.",
                   number(std::int64_t{metrics.browserRestarts}));
  out +=
      runFamily("pantograph_run_page_crashes", "Pages that crashed during the run.", number(std::int64_t{metrics.pageCrashes}));

  // Names that end up the same label value would make the same series twice, which a reader
  // rejects or silently drops: the later one stands, in the first one's place.
  std::vector<std::pair<std::string, const RunMetrics::Diagram*>> diagrams;
  for (const RunMetrics::Diagram& diagram : metrics.diagrams) {
    std::string label = labelValue(diagram.name);
    auto same = std::ranges::find(diagrams, label, &std::pair<std::string, const RunMetrics::Diagram*>::first);
    if (same != diagrams.end()) {
      same->second = &diagram;
    } else {
      diagrams.emplace_back(std::move(label), &diagram);
    }
  }
  Family success{"pantograph_thumbnail_success", "1 when the run's last attempt at the thumbnail wrote it, else 0."};
  Family lastSuccess{"pantograph_thumbnail_last_success_timestamp_seconds",
                     "When the thumbnail was last written (its file's modification time), in seconds since the Unix epoch."};
  Family duration{"pantograph_thumbnail_duration_seconds", "How long the run's last attempt at the thumbnail took."};
  Family bytes{"pantograph_thumbnail_size_bytes", "Size of the thumbnail file."};
  Family width{"pantograph_thumbnail_width_pixels", "Width of the thumbnail."};
  Family height{"pantograph_thumbnail_height_pixels", "Height of the thumbnail."};
  for (const auto& [label, diagram] : diagrams) {
    success.add("name", label, diagram->written ? "1" : "0");
    if (diagram->durationSeconds) duration.add("name", label, number(*diagram->durationSeconds));
    if (!diagram->file) continue;
    lastSuccess.add("name", label, number(diagram->file->modified));
    bytes.add("name", label, number(static_cast<std::int64_t>(diagram->file->bytes)));
    if (diagram->file->width) width.add("name", label, number(std::int64_t{*diagram->file->width}));
    if (diagram->file->height) height.add("name", label, number(std::int64_t{*diagram->file->height}));
  }
  for (const Family* family : {&success, &lastSuccess, &duration, &bytes, &width, &height}) out += family->text();
  return out;
}

Result<void> writeMetricsFile(const std::string& file, std::string_view text) {
  // Not the run's context: a run that a signal ended still writes its metrics. Never in place,
  // where a reader could find the file half-written: by a rename or not at all.
  return replaceFile(file, text, WaitContext{},
                     ReplaceOptions{.exactMode = 0644, .followOwnLinks = false, .mayWriteInPlace = false});
}

}  // namespace pantograph
