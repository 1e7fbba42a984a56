/*
 * Escapes each message, then either prints it through spdlog or stores it in the buffer set for
 * the logging thread. A LineCapture sets that thread-local buffer for its lifetime, and
 * CapturedLines::flush() later prints the stored lines through emit().
 */
#include "base/logger.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <ctime>

namespace pantograph {

Logger log("pantograph");

Logger::Logger(std::string module)
    : logger_(std::make_shared<spdlog::logger>(std::move(module), std::make_shared<spdlog::sinks::stdout_sink_mt>())) {
  logger_->set_pattern("%v");
  logger_->set_level(spdlog::level::info);
  // The process may end without running destructors; every line must be out by then.
  logger_->flush_on(spdlog::level::trace);
}

void Logger::configure(bool debug) { logger_->set_level(debug ? spdlog::level::debug : spdlog::level::info); }

bool Logger::debugEnabled() const { return logger_->should_log(spdlog::level::debug); }

namespace {

thread_local CapturedLines* capturing = nullptr;

}  // namespace

void Logger::write(Level level, std::string_view text) {
  std::string message = escapeControls(text);
  if (capturing != nullptr) return capturing->add(static_cast<int>(level), std::move(message));
  emit(level, message);
}

void Logger::emit(Level level, const std::string& message) {
  switch (level) {
    // The text goes in as an argument, so braces in it are not read as a format.
    case Level::Error: logger_->error("{}", message); break;
    case Level::Info: logger_->info("{}", message); break;
    case Level::Debug: logger_->debug("{}", message); break;
  }
}

void CapturedLines::add(int level, std::string message) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(level, std::move(message));
}

void CapturedLines::flush() {
  std::vector<std::pair<int, std::string>> taken;
  {
    std::lock_guard lock(mutex_);
    // Taking the lines by swap lets other threads go on adding during the printing below, which
    // bypasses any capture on this thread.
    taken.swap(lines_);
  }
  for (const auto& [level, message] : taken) log.emit(static_cast<Logger::Level>(level), message);
}

// Captures nest: the destructor restores the outer buffer, so they must end in reverse order on
// their own thread.
LineCapture::LineCapture(CapturedLines* into) : previous_(std::exchange(capturing, into)) {}

LineCapture::~LineCapture() { capturing = previous_; }

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  // A result that does not fit the 64 bytes with its null gives length 0, hence an empty string.
  std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, length);
}

}  // namespace pantograph
