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
};
std::string loginPageHtml(const LoginPage& page);

// The diagram's full-screen view: after `delayMs` its script draws the svg at (0,0) and
// writes the load notice with `name` to the console (except for "silent" and "missing"),
// after forged console lines for "forged-lines".
std::string viewPageHtml(std::string_view base, std::string_view name, int delayMs);

std::string dashboardPageHtml(std::string_view base);

std::string notFoundPageHtml();

// A transparent 1x1 GIF: the loading spinner the view page shows until the diagram is drawn.
std::string_view spinnerGif();

}  // namespace standin
