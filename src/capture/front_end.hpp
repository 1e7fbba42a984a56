#pragma once

#include <string_view>

namespace pantograph::front_end {

// What the program relies on in the web front end and its diagram module.
inline constexpr std::string_view viewPath = "/tessel/view";
inline constexpr std::string_view viewNameQuery = "?name=";
inline constexpr std::string_view viewFlags = "&showFullscreen&showCompact&noBorder";
inline constexpr std::string_view loginPath = "/authentication/login";
inline constexpr std::string_view userInputSelector = "input[id^=form_login_username]";
inline constexpr std::string_view passwordInputSelector = "input[id^=form_login_password]";
inline constexpr std::string_view submitInputSelector = "input[id^=form_login_btn_submit]";
inline constexpr std::string_view loadNoticePrefix = "[Tessel] Diagram View loaded - ";
inline constexpr std::string_view diagramSelector = "svg";

}  // namespace pantograph::front_end
