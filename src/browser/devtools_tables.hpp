#pragma once

#include <string_view>

// What the program relies on of the browser's DevTools interface: its HTTP endpoints on the
// debugging port, the target type of a tab, and the protocol methods and events it uses.
namespace pantograph::devtools {

// HTTP endpoints.
inline constexpr std::string_view versionPath = "/json/version";
inline constexpr std::string_view listPath = "/json/list";
inline constexpr std::string_view newPath = "/json/new";             // PUT, with "?" and the URL
inline constexpr std::string_view activatePath = "/json/activate/";  // followed by the page id
inline constexpr std::string_view closePath = "/json/close/";        // followed by the page id

// The target type of a tab in the page list.
inline constexpr std::string_view pageType = "page";

// Methods.
inline constexpr std::string_view enableSuffix = ".enable";  // "<Domain>.enable"
inline constexpr std::string_view setBlockedUrls = "Network.setBlockedURLs";
inline constexpr std::string_view getDomains = "Schema.getDomains";
inline constexpr std::string_view navigateMethod = "Page.navigate";
inline constexpr std::string_view navigationHistoryMethod = "Page.getNavigationHistory";
inline constexpr std::string_view evaluateMethod = "Runtime.evaluate";
inline constexpr std::string_view getDocumentMethod = "DOM.getDocument";
inline constexpr std::string_view querySelectorMethod = "DOM.querySelector";
inline constexpr std::string_view getBoxModelMethod = "DOM.getBoxModel";
inline constexpr std::string_view setVisibleSizeMethod = "Emulation.setVisibleSize";
inline constexpr std::string_view setDeviceMetricsOverrideMethod = "Emulation.setDeviceMetricsOverride";
inline constexpr std::string_view clearDeviceMetricsOverrideMethod = "Emulation.clearDeviceMetricsOverride";
inline constexpr std::string_view getLayoutMetricsMethod = "Page.getLayoutMetrics";
inline constexpr std::string_view captureScreenshotMethod = "Page.captureScreenshot";

// Events.
inline constexpr std::string_view consoleApiCalled = "Runtime.consoleAPICalled";

}  // namespace pantograph::devtools
