#pragma once

#include <memory>

#include "browser/pages/browser.hpp"

// The two kinds of browser; Browser::make() picks one.
namespace pantograph {

// The browser on the debugging port: connected to as it answers, started after the third failed
// attempt, ended by the exit kill.
std::unique_ptr<Browser> makePortBrowser(BrowserSettings settings);
// A browser of the run's own, on its pipe: started at once, closed with its connection.
std::unique_ptr<Browser> makePipeBrowser(BrowserSettings settings);

}  // namespace pantograph
