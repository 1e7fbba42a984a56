#pragma once

#include <optional>
#include <string>
#include <string_view>

// The HTML pages and the one image of the stand-in front end. Pure text builders: no I/O.
namespace standin {

struct DiagramSize {
  int width = 0;
  int height = 0;
};

// The size of the svg drawn for a diagram name: "large" is 4000x3000, "size-WxH" is W x H
// (each 1..20000; whatever follows H's digits is free, "size-640x480 a&b" is 640x480 too),
// "nosvg" draws no svg at all (nullopt), every other name 1200x800.
// ("silent" is drawn at 1200x800 but never writes its load notice; "missing" has no svg and
// writes no notice either; "forged-lines" is drawn at 1200x800 and writes console text with
// line feeds, a carriage return, ESC, C1 and other controls before its notice.)
std::optional<DiagramSize> diagramSize(std::string_view name);

// Twelve random lower-case letters: the suffix of the login form's input ids, new per load.
std::string randomFormSuffix();

struct LoginPage {
  std::string base;      // e.g. "/icingaweb2"
  std::string suffix;    // from randomFormSuffix()
  std::string redirect;  // decoded redirect target, relative to base; may be empty
  std::string username;  // shown again after a failed attempt
  bool failed = false;   // show the error message
  // "alert", "confirm" or "prompt": the form's submit opens that dialog first; empty: none.
  std::string submitDialog;
};
std::string loginPageHtml(const LoginPage& page);

// How a diagram's view misbehaves, by its name: the pages a compromised or broken front end
// serves. A name that is none of these behaves.
struct ViewMode {
  enum class Away { None, Blank, Page };
  enum class Busy { None, BeforeNotice, AfterNotice };
  // "navigate-away-blank-N", "navigate-away-page-N": N ms after its notice the page goes to
  // about:blank, or to the dashboard (a page without svg); N = 0 in the notice's own task.
  Away away = Away::None;
  int awayAfterMs = 0;
  // "download-FILE": the view is answered as an attachment named FILE.
  std::optional<std::string> attachment;
  // "popups": after its notice the page opens two pop-ups, each of which opens two more, ...
  bool popups = false;
  // "console-flood": the page writes to its console without end and never sends its notice.
  bool consoleFlood = false;
  // The flood's lines are short ("flood N"), not 16 KB each: the page passes any count of
  // messages fast and grows the browser little.
  bool shortFlood = false;
  // "dialog-KIND-before", "dialog-KIND-after" (KIND alert, confirm or prompt): a dialog before
  // or right after the notice; "dialog-beforeunload": the page asks before it is left.
  std::string dialog;  // empty: none
  bool dialogBeforeNotice = false;
  // "hang": the server never answers the view (it holds the request).
  bool hang = false;
  // "busy-before-notice", "busy-after-notice": the page's script loops without end, once the
  // diagram is drawn, before or after its notice.
  Busy busy = Busy::None;
  // "slow-N": the server answers the view after N ms (at most 600000).
  int answerAfterMs = 0;
};
ViewMode viewMode(std::string_view name);

// The diagram's full-screen view: after `delayMs` its script draws the svg at (0,0) and
// writes the load notice with `name` to the console (except for "silent" and "missing"),
// after forged console lines for "forged-lines"; and misbehaves as viewMode(name) says.
std::string viewPageHtml(std::string_view base, std::string_view name, int delayMs);

// The body of a view answered as an attachment ("download-FILE"): a shell script.
std::string attachmentBody(std::string_view name);

// The page that "popups" opens: it opens two more of itself, and so on without end.
std::string popupPageHtml(std::string_view base);

std::string dashboardPageHtml(std::string_view base);

std::string notFoundPageHtml();

// A transparent 1x1 GIF: the loading spinner the view page shows until the diagram is drawn.
std::string_view spinnerGif();

}  // namespace standin
