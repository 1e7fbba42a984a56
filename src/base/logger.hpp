#pragma once

#include <memory>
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

  std::shared_ptr<spdlog::logger> logger_;
};

extern Logger log;

// The local time now, formatted by strftime().
std::string localTime(const char* format);

}  // namespace pantograph
