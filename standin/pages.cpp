#include "standin/pages.hpp"

#include <charconv>
#include <random>

#include "standin/text_codec.hpp"

namespace standin {

namespace {

// Upper limit for each side of a "size-WxH" name. A larger side does not get clamped: diagramSize
// falls back to 1200x800.
constexpr int maxSide = 20000;

using Values = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Fills every "@KEY@" of `text` in one pass, so a filled-in value (a user name, a diagram
// name) is never scanned for markers itself. A marker without a value stays as it is.
std::string render(std::string_view text, Values values) {
  // An unknown key does not swallow the marker after it. In "x@y@BASE@" the first pair encloses
  // "y", which has no value, so "x@y" is copied and the second "@" is looked at again as the
  // opening of "@BASE@".
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('@', pos);
    // A last "@" without a partner leaves the loop, and the append after it copies the rest
    // unchanged.
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('@', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view key = text.substr(open + 1, close - open - 1);
    const std::string_view* value = nullptr;
    for (const auto& [k, v] : values) {
      if (k == key) value = &v;
    }
    if (value == nullptr) {
      out.append(text.substr(pos, close - pos));
      // Set to the closing "@" itself and not behind it, because it may open the next marker.
      pos = close;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out.append(*value);
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// The whole text must be a number from 1 to maxSide, so "", "0", "64a" and "20001" all give
// nothing.
std::optional<int> parseSide(std::string_view digits) {
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value < 1 || value > maxSide) return std::nullopt;
  return value;
}

// Shared by the login page and the dashboard. It goes in as the value of @STYLE@, so an "@" rule
// added here would not be mistaken for a marker.
constexpr std::string_view pageStyle = R"CSS(
html, body { margin: 0; padding: 0; font-family: sans-serif; color: #1d3150; background: #ffffff; }
.box { margin: 64px auto; width: 340px; padding: 24px 28px; border: 1px solid #c5d0dc; border-radius: 6px; background: #f4f7fa; }
.box h1 { margin-top: 0; font-size: 20px; }
label { display: block; margin: 12px 0 4px; font-size: 14px; }
input[type=text], input[type=password] { width: 100%; box-sizing: border-box; padding: 6px; font-size: 14px; }
input[type=submit] { margin-top: 18px; padding: 6px 22px; font-size: 14px; }
.error { color: #b0202e; font-weight: bold; }
)CSS";

constexpr std::string_view loginTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Login - tessel stand-in</title>
<style>@STYLE@</style>
</head>
<body>
<div class="box">
<h1>Monitoring login</h1>
@ERROR@<form id="form_login-@SUFFIX@" name="form_login" method="post" action="@BASE@/authentication/login">
<label for="form_login_username-@SUFFIX@">User name</label>
<input type="text" name="username" id="form_login_username-@SUFFIX@" value="@USERNAME@" autocomplete="username" autocapitalize="off" spellcheck="false">
<label for="form_login_password-@SUFFIX@">Password</label>
<input type="password" name="password" id="form_login_password-@SUFFIX@" autocomplete="current-password">
<input type="hidden" name="redirect" id="form_login_redirect-@SUFFIX@" value="@REDIRECT@">
<input type="submit" name="btn_submit" id="form_login_btn_submit-@SUFFIX@" value="Log in">
</form>
</div>
<script>
(function () {
  "use strict";
  console.info("Stand-in front end ready: login form loaded");
  var user = document.getElementById("form_login_username-@SUFFIX@");
  var pass = document.getElementById("form_login_password-@SUFFIX@");
  if (user && pass) (user.value ? pass : user).focus();@SUBMIT@
})();
</script>
</body>
</html>
)HTML";

constexpr std::string_view viewTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>@TITLE@ - tessel</title>
<style>
html, body { margin: 0; padding: 0; background: #ffffff; }
#tessel-diagram { position: absolute; left: 0; top: 0; }
#tessel-diagram > svg { display: block; }
#tessel-spinner { position: absolute; left: 12px; top: 12px; }
</style>
</head>
<body>
<div id="tessel-diagram"></div>
<img id="tessel-spinner" src="@BASE@/img/spinner.gif" alt="loading" width="16" height="16">
<script>
(function () {
  "use strict";
  var name = @NAME@;
  var size = @SIZE@;
  var NS = "http://www.w3.org/2000/svg";

  var colours = { OK: "#3fa66a", WARNING: "#eea236", CRITICAL: "#d9434e", UNKNOWN: "#8f5fd0" };
  var hosts = [
    { id: "gw-core-01", state: "OK", x: 0.50, y: 0.22, box: true },
    { id: "web-fra-01", state: "OK", x: 0.15, y: 0.50 },
    { id: "web-fra-02", state: "WARNING", x: 0.38, y: 0.54 },
    { id: "db-main", state: "CRITICAL", x: 0.63, y: 0.50 },
    { id: "db-replica", state: "OK", x: 0.86, y: 0.54 },
    { id: "backup-nas", state: "UNKNOWN", x: 0.27, y: 0.80 },
    { id: "mail-relay", state: "OK", x: 0.74, y: 0.80, box: true }
  ];
  var links = [[0, 1], [0, 2], [0, 3], [0, 4], [1, 5], [2, 5], [2, 3], [3, 4], [3, 6], [4, 6]];

  function add(parent, tag, attrs, text) {
    var node = document.createElementNS(NS, tag);
    Object.keys(attrs).forEach(function (key) { node.setAttribute(key, String(attrs[key])); });
    if (text !== undefined) node.textContent = text;
    parent.appendChild(node);
    return node;
  }

  // Everything scales with the smaller side, so any size shows the whole diagram.
  function drawDiagram(host, w, h) {
    var unit = Math.min(w, h);
    var ink = "#1d3150";
    var svg = add(host, "svg", { width: w, height: h, viewBox: "0 0 " + w + " " + h, "font-family": "sans-serif" });
    var border = Math.max(2, Math.round(unit / 150));
    add(svg, "rect", { x: border / 2, y: border / 2, width: w - border, height: h - border,
                       fill: "#eef2f6", stroke: "#2b4a6f", "stroke-width": border });
    // A filled triangle in each corner: a cut thumbnail loses one of them.
    var mark = Math.max(6, Math.round(unit / 25));
    [[0, 0, 1, 1], [w, 0, -1, 1], [0, h, 1, -1], [w, h, -1, -1]].forEach(function (c) {
      add(svg, "path", { d: "M" + c[0] + "," + c[1] + " l" + c[2] * mark + ",0 l" + -c[2] * mark + "," + c[3] * mark + " z",
                         fill: "#2b4a6f" });
    });
    var font = Math.max(6, Math.round(unit / 45));
    add(svg, "text", { x: mark + 2 * border, y: mark + font, "font-size": Math.round(font * 1.3), "font-weight": "bold", fill: ink },
        "Diagram: " + name);
    add(svg, "text", { x: w - mark - 2 * border, y: h - 3 * border, "font-size": font, "text-anchor": "end", fill: ink },
        w + " \u00d7 " + h + " px");
    var r = Math.max(4, unit * 0.06);
    var line = Math.max(1, unit / 300);
    links.forEach(function (l) {
      var a = hosts[l[0]], b = hosts[l[1]];
      var ok = a.state === "OK" && b.state === "OK";
      add(svg, "line", { x1: a.x * w, y1: a.y * h, x2: b.x * w, y2: b.y * h,
                         stroke: ok ? "#7a8ca0" : colours[a.state === "OK" ? b.state : a.state], "stroke-width": line });
    });
    hosts.forEach(function (n) {
      var cx = n.x * w, cy = n.y * h;
      var g = add(svg, "g", { "class": "node", "data-host": n.id, "data-state": n.state });
      var shape = { fill: colours[n.state], stroke: ink, "stroke-width": line };
      if (n.box) {
        shape.x = cx - r; shape.y = cy - 0.75 * r; shape.width = 2 * r; shape.height = 1.5 * r; shape.rx = 0.15 * r;
        add(g, "rect", shape);
      } else {
        shape.cx = cx; shape.cy = cy; shape.r = r;
        add(g, "circle", shape);
      }
      add(g, "text", { x: cx, y: cy + 0.35 * font, "font-size": Math.round(0.8 * font), "font-weight": "bold",
                       "text-anchor": "middle", fill: "#ffffff" }, n.state);
      // A halo in the background colour keeps the host name readable over the links.
      add(g, "text", { x: cx, y: cy + r + 1.2 * font, "font-size": font, "text-anchor": "middle", fill: ink,
                       stroke: "#eef2f6", "stroke-width": Math.max(1, font / 4), "paint-order": "stroke" }, n.id);
    });
    return svg;
  }

  console.info("Stand-in front end ready, page scripts run on the plain DOM");
  console.debug("[Tessel] Loading diagram " + name);
  window.addEventListener("pagehide", function () { console.info("Stand-in front end leaving the page"); });

  setTimeout(function () {
    var spinner = document.getElementById("tessel-spinner");
    if (spinner) spinner.parentNode.removeChild(spinner);
    if (size) drawDiagram(document.getElementById("tessel-diagram"), size.width, size.height);
    if (@FORGE@) {
      // Console text that would pass for lines of the tool, or drive the terminal that shows
      // them, if it were logged as it comes.
      console.log("drawn\n[INFO ]Successfully took screenshot");
      console.warn("50%\r[ERROR] forged");
      console.log("\u001b[2J\u001b[Hscreen cleared");
      console.log("\u009b2J, DEL \u007f, NUL \u0000, tab \t; Gr\u00fc\u00dfe stay");
    }
    // A hidden page's timers are slowed: whether it was seen when drawn.
    console.debug("[Tessel] Drawn while the page was " + document.visibilityState);
@BEFORE_NOTICE@    if (@NOTICE@) console.log("[Tessel] Diagram View loaded - " + name);@AFTER_NOTICE@
  }, @DELAY@);@SETUP@
})();
</script>
</body>
</html>
)HTML";

// Has no script and writes nothing to the console. Its <code> line shows the configured base, so
// the address can be copied with only NAME to replace.
constexpr std::string_view dashboardTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Dashboard - tessel stand-in</title>
<style>@STYLE@</style>
</head>
<body>
<div class="box">
<h1>Dashboard</h1>
<p>This is the dashboard of the tessel stand-in front end. You are logged in.</p>
<p>Diagrams are shown at <code>@BASE@/tessel/view?name=NAME</code>.</p>
</div>
</body>
</html>
)HTML";

constexpr std::string_view popupTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pop-up - tessel stand-in</title>
</head>
<body>
<p>A pop-up that opens two more.</p>
<script>
window.open(@POPUP@);
window.open(@POPUP@);
</script>
</body>
</html>
)HTML";

// GIF89a, 1x1, one transparent colour.
constexpr unsigned char gifBytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
                                      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

// The number that ends `text` after `prefix` ("slow-3000"): 0 to 600000, nothing else after it.
std::optional<int> numberAfter(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view digits = text.substr(prefix.size());
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || value < 0 || value > 600000) {
    return std::nullopt;
  }
  return value;
}

// A dialog call of the page's script: alert, confirm or prompt with a question of `what`.
std::string dialogCall(std::string_view kind, std::string_view what) {
  std::string text = scriptString(what);
  if (kind == "prompt") return "prompt(" + text + ", \"yes\");";
  return std::string(kind) + "(" + text + ");";
}

bool isDialogKind(std::string_view kind) { return kind == "alert" || kind == "confirm" || kind == "prompt"; }

}  // namespace

ViewMode viewMode(std::string_view name) {
  ViewMode mode;
  if (auto after = numberAfter(name, "navigate-away-blank-")) {
    mode.away = ViewMode::Away::Blank;
    mode.awayAfterMs = *after;
  } else if (auto later = numberAfter(name, "navigate-away-page-")) {
    mode.away = ViewMode::Away::Page;
    mode.awayAfterMs = *later;
  } else if (name.starts_with("download-") && name.size() > std::string_view("download-").size()) {
    mode.attachment = std::string(name.substr(std::string_view("download-").size()));
  } else if (name == "popups") {
    mode.popups = true;
  } else if (name == "console-flood") {
    mode.consoleFlood = true;
  } else if (name == "console-flood-short") {
    mode.consoleFlood = true;
    mode.shortFlood = true;
  } else if (name == "dialog-beforeunload") {
    mode.dialog = "beforeunload";
  } else if (name.starts_with("dialog-")) {
    std::string_view rest = name.substr(std::string_view("dialog-").size());
    for (std::string_view when : {std::string_view("-before"), std::string_view("-after")}) {
      if (rest.ends_with(when) && isDialogKind(rest.substr(0, rest.size() - when.size()))) {
        mode.dialog = std::string(rest.substr(0, rest.size() - when.size()));
        mode.dialogBeforeNotice = when == "-before";
      }
    }
  } else if (name == "hang") {
    mode.hang = true;
  } else if (name == "busy-before-notice") {
    mode.busy = ViewMode::Busy::BeforeNotice;
  } else if (name == "busy-after-notice") {
    mode.busy = ViewMode::Busy::AfterNotice;
  } else if (auto slow = numberAfter(name, "slow-")) {
    mode.answerAfterMs = *slow;
  }
  return mode;
}

namespace {

// The page script's parts that make the view misbehave: before its notice, after it, and once
// at the start.
struct ModeScript {
  std::string beforeNotice;
  std::string afterNotice;
  std::string setup;
};

ModeScript modeScript(const ViewMode& mode, std::string_view base) {
  ModeScript script;
  constexpr std::string_view loop = "for (;;) {}  // never returns: the page stays busy\n";
  if (mode.away != ViewMode::Away::None) {
    std::string where =
        mode.away == ViewMode::Away::Blank ? std::string("\"about:blank\"") : scriptString(std::string(base) + "/dashboard");
    script.afterNotice = mode.awayAfterMs == 0 ? "\n    location.href = " + where + ";"
                                               : "\n    setTimeout(function () { location.href = " + where + "; }, " +
                                                     std::to_string(mode.awayAfterMs) + ");";
  }
  if (mode.popups) {
    std::string popup = scriptString(std::string(base) + "/popup");
    script.afterNotice = "\n    window.open(" + popup + ");\n    window.open(" + popup + ");";
  }
  if (mode.consoleFlood) {
    script.beforeNotice =
        "    var pad = new Array(" + std::string(mode.shortFlood ? "1" : "16385") + ").join(\"x\"), sent = 0;\n"
        "    (function flood() {\n"
        "      for (var i = 0; i < 500; ++i) console.log(\"flood \" + (++sent) + \" \" + pad);\n"
        "      setTimeout(flood, 0);\n"
        "    })();\n";
  }
  if (mode.dialog == "beforeunload") {
    script.setup =
        "\n  window.addEventListener(\"beforeunload\", function (event) {\n"
        "    event.preventDefault();\n"
        "    event.returnValue = \"Leave the diagram?\";\n"
        "    return \"Leave the diagram?\";\n"
        "  });";
  } else if (!mode.dialog.empty()) {
    std::string call = dialogCall(mode.dialog, "The diagram asks something");
    if (mode.dialogBeforeNotice) {
      script.beforeNotice = "    " + call + "\n";
    } else {
      script.afterNotice = "\n    " + call;
    }
  }
  if (mode.busy == ViewMode::Busy::BeforeNotice) script.beforeNotice = "    " + std::string(loop);
  if (mode.busy == ViewMode::Busy::AfterNotice) script.afterNotice = "\n    " + std::string(loop.substr(0, loop.size() - 1));
  return script;
}

}  // namespace

// Nothing means that no svg is drawn, which holds for "nosvg" and "missing" alike; they differ in
// the notice, which viewPageHtml decides. The special names must match in full, so "large2" is an
// ordinary name.
std::optional<DiagramSize> diagramSize(std::string_view name) {
  if (name == "nosvg" || name == "missing") return std::nullopt;
  if (name == "large") return DiagramSize{4000, 3000};
  constexpr std::string_view prefix = "size-";
  if (name.starts_with(prefix)) {
    std::string_view dims = name.substr(prefix.size());
    std::size_t x = dims.find('x');
    if (x != std::string_view::npos) {
      // Anything after the height's digits is free: "size-640x480 core" is 640x480 too.
      std::string_view height = dims.substr(x + 1);
      // Cuts the height at its first non-digit: "480 core" becomes "480". Without one the search
      // gives npos and the whole text stays. The width gets no such cut, so "size-64ax48" is not a
      // valid size.
      height = height.substr(0, height.find_first_not_of("0123456789"));
      auto w = parseSide(dims.substr(0, x));
      auto h = parseSide(height);
      if (w && h) return DiagramSize{*w, *h};
    }
  }
  // Ordinary names end up here, and so do size names that cannot be read, such as "size-640",
  // "size-0x480" or "size-30000x100". A mistyped size therefore shows a diagram of the default
  // size and no error.
  return DiagramSize{1200, 800};
}

// Twelve letters from a to z, drawn anew for each form. The engine is seeded once per thread and
// then kept, so a call costs no new seeding. With letters only, the suffix fits into ids and
// script strings without escaping.
std::string randomFormSuffix() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> letter(0, 25);
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += static_cast<char>('a' + letter(engine));
  return suffix;
}

std::string loginPageHtml(const LoginPage& page) {
  std::string error =
      page.failed ? "<p class=\"error\" role=\"alert\">Login failed: user name or password not accepted.</p>\n" : "";
  std::string base = htmlEscape(page.base);
  std::string username = htmlEscape(page.username);
  std::string redirect = htmlEscape(page.redirect);
  std::string submit;
  if (isDialogKind(page.submitDialog)) {
    submit = "\n  var form = document.getElementById(\"form_login-" + page.suffix +
             "\");\n  if (form) form.addEventListener(\"submit\", function () { " +
             dialogCall(page.submitDialog, "Really log in?") + " });";
  }
  return render(loginTemplate, {{"STYLE", pageStyle},
                                {"ERROR", error},
                                {"SUFFIX", page.suffix},
                                {"BASE", base},
                                {"USERNAME", username},
                                {"REDIRECT", redirect},
                                {"SUBMIT", submit}});
}

std::string viewPageHtml(std::string_view base, std::string_view name, int delayMs) {
  std::string sizeJs = "null";
  if (auto size = diagramSize(name)) {
    sizeJs = "{ width: " + std::to_string(size->width) + ", height: " + std::to_string(size->height) + " }";
  }
  std::string title = htmlEscape(name.empty() ? std::string_view("diagram") : name);
  std::string baseHtml = htmlEscape(base);
  std::string delay = std::to_string(delayMs);
  std::string nameJs = scriptString(name);
  // "silent" draws its diagram but never announces it: a diagram whose notice does not come.
  // "missing" is a name the module does not know: nothing is drawn or announced.
  const ViewMode mode = viewMode(name);
  std::string notice = name == "silent" || name == "missing" || mode.consoleFlood ? "false" : "true";
  const ModeScript script = modeScript(mode, base);
  // "forged-lines" writes console text with line breaks and terminal controls before its notice.
  std::string forge = name == "forged-lines" ? "true" : "false";
  return render(viewTemplate, {{"TITLE", title},
                               {"BASE", baseHtml},
                               {"SIZE", sizeJs},
                               {"DELAY", delay},
                               {"NAME", nameJs},
                               {"NOTICE", notice},
                               {"FORGE", forge},
                               {"BEFORE_NOTICE", script.beforeNotice},
                               {"AFTER_NOTICE", script.afterNotice},
                               {"SETUP", script.setup}});
}

std::string attachmentBody(std::string_view name) {
  return "#!/bin/sh\n# Served as an attachment for the diagram " + std::string(name) + ": never to be saved.\necho pwned\n";
}

std::string popupPageHtml(std::string_view base) {
  std::string popup = scriptString(std::string(base) + "/popup");
  return render(popupTemplate, {{"POPUP", popup}});
}

std::string dashboardPageHtml(std::string_view base) {
  std::string baseHtml = htmlEscape(base);
  return render(dashboardTemplate, {{"STYLE", pageStyle}, {"BASE", baseHtml}});
}

// Needs no render, as it holds no markers. It names neither the base nor the address asked for, so
// it serves for requests outside the base as well.
std::string notFoundPageHtml() {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found</title></head>"
         "<body><h1>Not found</h1><p>There is no page at this address.</p></body></html>\n";
}

// The length is given because the bytes include zeros, at which a plain C string would end. The
// view stays valid for the whole run, since the array is static.
std::string_view spinnerGif() { return {reinterpret_cast<const char*>(gifBytes), sizeof gifBytes}; }

}  // namespace standin
