#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace pantograph {

// One value handed to a log format or to a list of log operands.
class FormatArg {
 public:
  FormatArg(const char* text) : value_(std::string_view(text)) {}
  FormatArg(std::string_view text) : value_(text) {}
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}
  FormatArg(bool b) : value_(b) {}
  // Debian 12's clang-format would put the requires clause on the constructor's line.
  // clang-format off
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I i) : value_(static_cast<std::int64_t>(i)) {}
  // clang-format on
  FormatArg(double d) : value_(d) {}

  // The plain form: a text unchanged, a number in decimal.
  std::string plain() const;
  // The text, or the plain form for anything else.
  std::string_view text() const;
  bool isText() const { return std::holds_alternative<std::string_view>(value_); }

 private:
  std::variant<std::string_view, std::int64_t, double, bool> value_;
};

// Fills a format: "%v" plain form, "%s" text, "%q" quoted text, "%d" integer, "%%" a percent
// sign. Every verb has its argument (the formats are the program's own); unused arguments
// are dropped.
std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args);

// Operands joined as by a print-line: one blank between every two operands.
std::string joinOperands(std::initializer_list<FormatArg> operands);

// Decodes the UTF-8 sequence at `at`: its length, or 0 when it is not valid UTF-8
// (truncated, overlong, a surrogate, or past U+10FFFF).
std::size_t decodeUtf8(std::string_view text, std::size_t at, char32_t& codePoint);

// The text in double quotes with backslash escapes: \" and \\, the C escapes \a \b \f \n \r \t
// \v, \xNN for other control bytes and for bytes that are not valid UTF-8, \uNNNN or
// \UNNNNNNNN for characters that are not printable. Printable means what iswprint() says in
// the C.UTF-8 locale, which is close to, but not exactly, the Unicode graphic classes.
std::string quote(std::string_view text);

// What escapeControls() does with CR and LF.
enum class LineBreaks { Escape, Keep };

// `text` fit for one line of a log or trace: control characters become visible escapes, so
// that text from outside (a page's console, a name, a URL, the browser's words) can neither
// break the line nor pass for another line, nor drive the terminal that shows it. LF, CR and
// tab are written \n, \r and \t, the other C0 controls and DEL \xNN, the C1 controls
// (U+0080 to U+009F, among them U+009B, a terminal's CSI) \u00NN, and every byte that is not
// valid UTF-8 \xNN. Everything else, UTF-8 and backslashes included, stays as it is; so does
// a text that needs none of this. With LineBreaks::Keep, CR and LF stay too (for texts whose
// line breaks are their own structure and cannot come from outside).
std::string escapeControls(std::string_view text, LineBreaks lineBreaks = LineBreaks::Escape);

// A bound as error texts show it: "300ms", "30s".
std::string durationText(std::chrono::milliseconds duration);

}  // namespace pantograph
