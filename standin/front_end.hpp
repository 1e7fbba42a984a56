#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"

// What the stand-in front end answers to one HTTP request: the diagram view behind a login,
// the login form, a dashboard and a spinner image. No sockets here (see server.hpp).
namespace standin {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct FrontEndConfig {
  std::string user = "tessel";
  std::string pass = "secret";
  std::string base = "/icingaweb2";  // normalised by normalizeBase
  std::string reportPath;            // empty: no report of login form fields
  int delayMs = 300;                 // from page load until the diagram is drawn
  int sessionViews = 0;              // a session ends after showing this many diagram views; 0: never
  // Another origin ("http://127.0.0.2:8081") that serves the login form: the front end sends
  // the browser there to log in. Empty: the login is the front end's own.
  std::string loginOrigin;
  // "alert", "confirm" or "prompt": the login form's submit opens that dialog first.
  std::string loginDialog;
};

// The login origin's parts ("http://HOST:PORT", HOST an IPv4 address, no path): where its
// listener binds.
struct OriginAddress {
  std::string host;
  unsigned short port = 0;
};
pantograph::Result<OriginAddress> parseLoginOrigin(std::string_view origin);

// An answer and how it is given: at once, after a while, or never (the request is held until
// the browser gives up on it).
struct Answer {
  Response response;
  std::chrono::milliseconds after{0};
  bool hold = false;
};

// Which of the stand-in's listeners took a request: the front end's own, or the login origin's.
enum class Listener { FrontEnd, LoginOrigin };

// Beast (1.74) hands out boost::string_view; the rest of the code uses the standard one.
inline std::string_view stdView(boost::beast::string_view text) { return {text.data(), text.size()}; }

// The name of the session cookie the login sets.
inline constexpr std::string_view sessionCookie = "tessel_standin_session";

// "/icingaweb2/" -> "/icingaweb2", "/" -> "": the base path all pages follow. It must be
// empty or begin with "/", and hold no "?", "#", ";", ",", blank or control character
// (it is the session cookie's Path too).
pantograph::Result<std::string> normalizeBase(std::string_view base);

class FrontEnd {
 public:
  explicit FrontEnd(FrontEndConfig config);

  // Answers one request that `listener` took. Keep-alive and the connection are the caller's
  // business.
  Answer handle(const Request& request, Listener listener = Listener::FrontEnd);

 private:
  Response frontEndAnswer(const Request& request, Answer& how);
  Response loginOriginAnswer(const Request& request);
  Response viewPage(const Request& request, std::string_view query, Answer& how);
  Response loginForm(const Request& request, std::string_view query);
  Response loginSubmit(const Request& request);
  Response redirectToLogin(const Request& request);
  bool loggedIn(const Request& request) { return session(request) != nullptr; }
  // The request's live session and the views it has shown; null when it has none.
  std::pair<const std::string, int>* session(const Request& request);
  std::string redirectLocation(std::string_view redirect) const;
  void reportLogin(std::string_view username, std::string_view password) const;

  FrontEndConfig config_;
  std::unordered_map<std::string, int> sessions_;
};

}  // namespace standin
