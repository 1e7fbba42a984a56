#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "run/options.hpp"
#include "run/run_tally.hpp"

namespace pantograph {

// A thumbnail file as it lies on disk: its modification time (the last successful write), its
// size, and its width and height from the PNG header (empty when it is not a PNG).
struct ThumbnailFile {
  std::int64_t modified = 0;  // seconds since the Unix epoch
  std::uint64_t bytes = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// The file at `file`, when it is a regular file that can be opened, or a link to one that the
// process's user owns; nothing else at the name is opened (a FIFO would wait for a writer).
std::optional<ThumbnailFile> thumbnailFile(const std::string& file);

// What the metrics file says of one run.
struct RunMetrics {
  struct Diagram {
    std::string name;  // as the run was given it
    bool written = false;
    std::optional<double> durationSeconds;  // empty: not tried
    std::optional<ThumbnailFile> file;      // empty: there is no file
  };
  std::string run;             // the metrics file's base name, which tells the files of different units apart
  std::int64_t startTime = 0;  // seconds since the Unix epoch, as the start line shows it
  double durationSeconds = 0;
  int exitStatus = 0;  // 128 + the signal's number for a run that a signal ended
  std::size_t thumbnailsRequested = 0;
  std::size_t thumbnailsWritten = 0;
  int browserStarts = 0;
  int browserRestarts = 0;
  int pageCrashes = 0;
  std::vector<Diagram> diagrams;  // one per thumbnail file, in the order first asked for
};

// The run's metrics from its options, what it did and how it ended, and its thumbnail files as
// they are now. A name given twice is one thumbnail, reported as its last attempt went.
RunMetrics collectMetrics(const RunOptions& options, const RunTally& tally, int exitStatus,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// A label value as the Prometheus text format takes it: backslash, double quote and line feed
// escaped, and every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string labelValue(std::string_view raw);

// The metrics in the Prometheus text exposition format: each family with # HELP and # TYPE,
// gauges only, no sample timestamps, integers printed whole, a line feed after the last line.
// Names that become the same label value are written once (the last).
std::string metricsText(const RunMetrics& metrics);

// Replaces `file` with `text` atomically: a temporary dot-file beside it (whose name does not
// end in ".prom"), renamed over it; mode 0644; no link at the name followed.
Result<void> writeMetricsFile(const std::string& file, std::string_view text);

}  // namespace pantograph
