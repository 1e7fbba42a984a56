#pragma once

#include <string_view>

// What the program relies on of the browser's DevTools interface: its HTTP endpoints on the
// debugging port, the target type of a tab, and the protocol methods and events it uses.
namespace pantograph::devtools {

// The browser's remote-debugging port, on the loopback address.
inline constexpr std::string_view debugPort = "9222";
// The switches that open the browser's DevTools interface: on that port, or on the pipe of its
// descriptors 3 and 4.
inline constexpr std::string_view portSwitch = "--remote-debugging-port=";
inline constexpr std::string_view pipeSwitch = "--remote-debugging-pipe";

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
inline constexpr std::string_view terminateExecutionMethod = "Runtime.terminateExecution";
inline constexpr std::string_view getDocumentMethod = "DOM.getDocument";
inline constexpr std::string_view querySelectorMethod = "DOM.querySelector";
inline constexpr std::string_view getBoxModelMethod = "DOM.getBoxModel";
inline constexpr std::string_view setVisibleSizeMethod = "Emulation.setVisibleSize";
inline constexpr std::string_view setDeviceMetricsOverrideMethod = "Emulation.setDeviceMetricsOverride";
inline constexpr std::string_view clearDeviceMetricsOverrideMethod = "Emulation.clearDeviceMetricsOverride";
inline constexpr std::string_view getLayoutMetricsMethod = "Page.getLayoutMetrics";
inline constexpr std::string_view captureScreenshotMethod = "Page.captureScreenshot";

// Methods of the browser's own connection (over its pipe).
inline constexpr std::string_view browserVersionMethod = "Browser.getVersion";
inline constexpr std::string_view browserCloseMethod = "Browser.close";
inline constexpr std::string_view createTargetMethod = "Target.createTarget";
inline constexpr std::string_view attachToTargetMethod = "Target.attachToTarget";
inline constexpr std::string_view activateTargetMethod = "Target.activateTarget";
inline constexpr std::string_view closeTargetMethod = "Target.closeTarget";
inline constexpr std::string_view getTargetsMethod = "Target.getTargets";
inline constexpr std::string_view setDiscoverTargetsMethod = "Target.setDiscoverTargets";
inline constexpr std::string_view setAutoAttachMethod = "Target.setAutoAttach";
inline constexpr std::string_view runIfWaitingForDebuggerMethod = "Runtime.runIfWaitingForDebugger";

// Events.
// A frame of the page committed a new document.
inline constexpr std::string_view frameNavigated = "Page.frameNavigated";
inline constexpr std::string_view consoleApiCalled = "Runtime.consoleAPICalled";
// The browser attached the connection to a new target by itself (Target.setAutoAttach).
inline constexpr std::string_view attachedToTarget = "Target.attachedToTarget";
// The browser ended a session of its own connection (its target closed or crashed).
inline constexpr std::string_view detachedFromTarget = "Target.detachedFromTarget";
inline constexpr std::string_view detachFromTargetMethod = "Target.detachFromTarget";
// The page's renderer crashed: told on the page's own socket or session once the Inspector
// domain is enabled there.
inline constexpr std::string_view inspectorDomain = "Inspector";
inline constexpr std::string_view targetCrashed = "Inspector.targetCrashed";
// A target's renderer crashed (or could not start): told on the browser's own session.
inline constexpr std::string_view browserTargetCrashed = "Target.targetCrashed";

}  // namespace pantograph::devtools
