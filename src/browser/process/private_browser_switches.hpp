#pragma once

#include <string_view>

namespace pantograph {

// Switches that a browser of the run's own (started on its DevTools pipe) gets after the common
// ones: each stops work that a headless run has no use for, and neither changes a thumbnail's
// bytes. The browser on the port keeps its command line. Measured with scripts/switch-trials.sh
// (chromium 156, the processor time of the browser's whole process tree for a list of 10
// diagrams, 15 cores): together they cut it from 9.3 s to 5.5 s (medians of 9), work of the
// browser's first seconds that a single run saves as well (6.3 s to 2.7 s). The other
// switches that automation libraries pass for background features (networking, component
// updates, default apps, sync, translation, first-run and default-browser checks, timer
// throttling, renderer backgrounding, crash reporting and others) saved nothing measurable,
// alone or on top of these two, and are left out.
inline constexpr std::string_view privateBrowserSwitches[] = {
    // No window at start: the browser would open one with its new-tab page, a page of its own in
    // a renderer of its own, which no run uses since the run makes its own tab. Alone it saved
    // 2.2 s of 9.2 (medians of 5).
    "--no-startup-window",
    // No address-bar suggestion popups: every window preloads them as the browser's own web pages
    // (chrome://omnibox-popup.top-chrome/) in the renderer that runs with --top-chrome-webui, and a
    // headless browser has no address bar to type into. Without both features that renderer is
    // not started at all. Alone it saved 2.9 s of 9.2 (medians of 5).
    "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup",
};

}  // namespace pantograph
