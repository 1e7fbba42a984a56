#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "base/text_format.hpp"

namespace spdlog {
class logger;
}

namespace pantograph {

// The program's one named logger. Each message is one line on standard output holding only
// the message text; the text carries its own "[ERROR] ", "[INFO ] " or "[DEBUG] " tag.
// Messages come in two forms: from a format (errorf, debugf; one trailing "\n" of the format
// ends the line and is not doubled) or from operands joined with one blank (error, info,
// debug). Every message is written through escapeControls(), so whatever text from outside it
// carries, it stays one line. Safe to use from any thread: each message is written whole.
class Logger {
 public:
  explicit Logger(std::string module);

  // Sets the threshold: DEBUG when debug is on, else INFO.
  void configure(bool debug);
  bool debugEnabled() const;

  template <class... A>
  void errorf(std::string_view format, const A&... args) {
    write(Level::Error, formatMessage(withoutLineEnd(format), {FormatArg(args)...}));
  }
  template <class... A>
  void debugf(std::string_view format, const A&... args) {
    if (debugEnabled()) write(Level::Debug, formatMessage(withoutLineEnd(format), {FormatArg(args)...}));
  }

  template <class... A>
  void error(const A&... operands) {
    write(Level::Error, joinOperands({FormatArg(operands)...}));
  }
  template <class... A>
  void info(const A&... operands) {
    write(Level::Info, joinOperands({FormatArg(operands)...}));
  }
  template <class... A>
  void debug(const A&... operands) {
    if (debugEnabled()) write(Level::Debug, joinOperands({FormatArg(operands)...}));
  }

 private:
  enum class Level { Error, Info, Debug };
  // The format without its own line end: the sink ends the line.
  static std::string_view withoutLineEnd(std::string_view format) {
    return format.ends_with('\n') ? format.substr(0, format.size() - 1) : format;
  }
  void write(Level level, std::string_view message);
  friend class CapturedLines;
  void emit(Level level, const std::string& message);

  std::shared_ptr<spdlog::logger> logger_;
};

extern Logger log;

// The lines of one part of the run that is logged together, later (a diagram of a list made
// beside others): while a LineCapture is held on a thread, what that thread logs goes to the
// buffer instead, with the level it would have been written at. Thread-safe: several threads
// (the diagram's own, the connection's delivery thread for the page's listeners) may capture into
// one buffer.
class CapturedLines {
 public:
  // Writes the lines taken so far, in their order, and forgets them.
  void flush();

 private:
  friend class Logger;
  void add(int level, std::string message);
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;  // guarded by mutex_
};

class LineCapture {
 public:
  explicit LineCapture(CapturedLines* into);
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

 private:
  CapturedLines* previous_;
};

// The local time now, formatted by strftime().
std::string localTime(const char* format);

}  // namespace pantograph
