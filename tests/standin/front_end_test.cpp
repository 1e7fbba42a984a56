// The stand-in front end served over real loopback sockets: an in-process server on a
// free port, asked by a small HTTP client the way a browser would ask it.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "http_client.hpp"
#include "standin/front_end.hpp"
#include "standin/server.hpp"
#include "standin/text_codec.hpp"

namespace standin {
namespace {

using standin_test::cookieOf;
using standin_test::HttpConnection;
namespace http = boost::beast::http;

// These follow the name in the view URL and have to come through the login redirect unchanged.
constexpr std::string_view viewFlags = "&showFullscreen&showCompact&noBorder";

// The name is put in as it stands, so the caller percent-encodes it: "a%26b" stays one name, while
// a bare "&" would end it after the "a".
std::string viewTarget(std::string_view name) {
  return "/icingaweb2/tessel/view?name=" + std::string(name) + std::string(viewFlags);
}

// A missing field and an empty one both give "", so a test that must tell them apart looks the
// field up in the response itself.
std::string header(const standin_test::Response& response, http::field field) {
  auto it = response.find(field);
  return it == response.end() ? std::string{} : std::string(it->value());
}

// The form body a browser sends: blanks as "+", every other special byte as %XX.
std::string formEncode(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The blank is handled before urlEncode sees it, and the other characters go through one byte
    // at a time: "a b+c" becomes "a+b%2Bc".
    out += c == ' ' ? std::string("+") : urlEncode(std::string_view(&c, 1));
  }
  return out;
}

// Takes all three values in plain form and encodes them here. A value that is already encoded
// would be encoded twice, and the server would then see its "%" signs as text.
std::string loginBody(std::string_view user, std::string_view pass, std::string_view redirect) {
  return "username=" + formEncode(user) + "&password=" + formEncode(pass) + "&redirect=" + formEncode(redirect) +
         "&btn_submit=Log+in";
}

// What a test needs from the login page: the part of the ids that changes, and the value to send
// back with the credentials.
struct LoginForm {
  std::string suffix;
  std::string redirect;  // the hidden input's value as the browser reads it
};

std::string htmlUnescape(std::string text) {
  // "&amp;" has to come last. "&amp;lt;" stands for the text "&lt;", and replacing the ampersand
  // first would let the "&lt;" step turn it into "<".
  for (auto [entity, plain] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    std::string_view e = entity;
    // The search goes on behind the character just put in, so a new "&" is not read again:
    // "&amp;amp;" gives "&amp;" and not "&".
    for (std::size_t at = text.find(e); at != std::string::npos; at = text.find(e, at + 1)) text.replace(at, e.size(), plain);
  }
  return text;
}

// Reads what the login page offers: the common suffix of the three input ids and the
// hidden redirect value. Fails the test when the ids do not match each other.
std::optional<LoginForm> readLoginForm(const std::string& html) {
  // The order of the attributes and the blanks between them are part of the match, so a change to
  // the markup of the page has to be made here too.
  static const std::regex user(R"re(<input type="text" name="username" id="form_login_username-([a-z]{12})")re");
  static const std::regex pass(R"re(<input type="password" name="password" id="form_login_password-([a-z]{12})")re");
  static const std::regex submit(R"re(<input type="submit" name="btn_submit" id="form_login_btn_submit-([a-z]{12})")re");
  static const std::regex redirect(R"re(<input type="hidden" name="redirect" id="[^"]*" value="([^"]*)")re");
  std::smatch u, p, s, r;
  if (!std::regex_search(html, u, user) || !std::regex_search(html, p, pass) || !std::regex_search(html, s, submit) ||
      !std::regex_search(html, r, redirect)) {
    // ASSERT macros return without a value and cannot be used in this function, so the failure is
    // recorded by hand and the caller stops on the empty result.
    ADD_FAILURE() << "login form inputs missing in:\n" << html;
    return std::nullopt;
  }
  EXPECT_EQ(u[1], p[1]);
  EXPECT_EQ(u[1], s[1]);
  // The matches point into html, so their text is copied into the form before it is returned.
  return LoginForm{u[1], htmlUnescape(r[1])};
}

// Runs the server on a thread of its own while the test thread plays the browser. A test calls
// start() before its first request. io_ is declared before the guard and the server, so it is
// destroyed after both of them, which use it.
class FrontEndServer : public ::testing::Test {
 protected:
  void start(FrontEndConfig config = {}) {
    server_.emplace(io_, std::move(config));
    // Listening comes before the thread starts, so port_ is set and the socket is open by the time
    // start() returns, and a test can send its request at once without waiting.
    auto port = server_->listen(0);
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The work guard would keep run() going for good, so the context is stopped first and the
    // thread joined after it. The thread has to end before the members it uses are destroyed. It
    // is not joinable when start() did not get as far as creating it.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Logs in with the right password and returns the cookie.
  std::string login() {
    // Uses the default user and password, so a test that configures others has to post its own
    // login. Each call opens another session.
    auto response = standin_test::post(port_, "/icingaweb2/authentication/login", loginBody("tessel", "secret", ""));
    EXPECT_EQ(response.result(), http::status::found);
    return cookieOf(response);
  }

  // A redirect comes back as it is and is not followed, so a test can check the status and the
  // location of each step.
  standin_test::Response get(std::string_view target, std::string_view cookie = {}) {
    return standin_test::get(port_, target, cookie);
  }

  boost::asio::io_context io_;
  // Keeps run() from returning while no connection has anything to do.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  // Empty until start(), because the server is built from the configuration that each test passes
  // there.
  std::optional<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

TEST_F(FrontEndServer, LoggedOutViewRedirectsToLoginWithTheEncodedTarget) {
  start();
  auto response = get(viewTarget("dummymap"));
  EXPECT_EQ(response.result(), http::status::found);
  // The value is the view's address without the base. It is encoded whole, so that its own "?" and
  // "&" do not split the query of the login page.
  EXPECT_EQ(header(response, http::field::location),
            "/icingaweb2/authentication/login?redirect="
            "tessel%2Fview%3Fname%3Ddummymap%26showFullscreen%26showCompact%26noBorder");
  // A session begins with a good login, not with the first visit.
  EXPECT_TRUE(cookieOf(response).empty());

  // A made-up session token counts for nothing.
  auto forged = get(viewTarget("dummymap"), std::string(sessionCookie) + "=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(forged.result(), http::status::found);
}

TEST_F(FrontEndServer, LoginPageHasMatchingIdsWithANewSuffixOnEveryLoad) {
  start();
  auto first = get("/icingaweb2/authentication/login");
  auto second = get("/icingaweb2/authentication/login?redirect=dashboard");
  ASSERT_EQ(first.result(), http::status::ok);
  EXPECT_EQ(header(first, http::field::content_type), "text/html; charset=utf-8");
  auto firstForm = readLoginForm(first.body());
  auto secondForm = readLoginForm(second.body());
  ASSERT_TRUE(firstForm && secondForm);
  // A client cannot keep an id from one load for the next: it has to read the suffix again or find
  // the inputs by the part that stays the same.
  EXPECT_NE(firstForm->suffix, secondForm->suffix);
  EXPECT_EQ(firstForm->redirect, "");
  EXPECT_EQ(secondForm->redirect, "dashboard");
  // The form's own id carries the same suffix as its inputs, which readLoginForm does not check.
  EXPECT_NE(first.body().find("<form id=\"form_login-" + firstForm->suffix +
                              "\" name=\"form_login\" method=\"post\" action=\"/icingaweb2/authentication/login\">"),
            std::string::npos);
  EXPECT_NE(first.body().find("<script>"), std::string::npos);
}

TEST_F(FrontEndServer, WrongCredentialsShowTheFormAgainWithAnError) {
  start();
  struct Attempt {
    std::string_view user;
    std::string_view pass;
  };
  // Besides a wrong password and a wrong user there are an empty password, one with a blank at its
  // end and a user with a capital letter: the comparison is exact.
  for (const Attempt& attempt : {Attempt{"tessel", "wrong"}, Attempt{"other", "secret"}, Attempt{"tessel", ""},
                                 Attempt{"tessel", "secret "}, Attempt{"Tessel", "secret"}}) {
    auto response = standin_test::post(port_, "/icingaweb2/authentication/login",
                                       loginBody(attempt.user, attempt.pass, "tessel/view?name=x"));
    // A failed login answers 200 like any page, so a client tells it from a good one by the
    // missing redirect or by the page's text, not by an error status.
    EXPECT_EQ(response.result(), http::status::ok) << attempt.user << "/" << attempt.pass;
    EXPECT_TRUE(cookieOf(response).empty());
    EXPECT_NE(response.body().find("Login failed"), std::string::npos);
    auto form = readLoginForm(response.body());
    ASSERT_TRUE(form);
    // The target outlives the failed attempt, so a second try with the right password still leads
    // to the view.
    EXPECT_EQ(form->redirect, "tessel/view?name=x");
  }
  // Without a cookie from a good login the view stays closed.
  EXPECT_EQ(get(viewTarget("x")).result(), http::status::found);
}

TEST_F(FrontEndServer, RightCredentialsSetASessionCookieAndGoToTheDashboard) {
  start();
  auto response = standin_test::post(port_, "/icingaweb2/authentication/login", loginBody("tessel", "secret", ""));
  EXPECT_EQ(response.result(), http::status::found);
  EXPECT_EQ(header(response, http::field::location), "/icingaweb2/dashboard");
  std::string setCookie = header(response, http::field::set_cookie);
  // The token is 32 hexadecimal digits, and the path limits the cookie to the addresses below the
  // base.
  EXPECT_TRUE(std::regex_match(
      setCookie, std::regex(std::string(sessionCookie) + "=[0-9a-f]{32}; Path=/icingaweb2; HttpOnly; SameSite=Lax")))
      << setCookie;

  std::string cookie = cookieOf(response);
  // The session cookie stands second in the header, so the server has to look through the list and
  // not just at its start.
  auto dashboard = get("/icingaweb2/dashboard", "other=1; " + cookie);
  EXPECT_EQ(dashboard.result(), http::status::ok);
  EXPECT_NE(dashboard.body().find("<h1>Dashboard</h1>"), std::string::npos);
  EXPECT_EQ(get("/icingaweb2/dashboard").result(), http::status::found);

  // Each login is a session of its own; the first one still holds.
  EXPECT_NE(login(), cookie);
  EXPECT_EQ(get(viewTarget("dummymap"), cookie).result(), http::status::ok);
  // A logged-in browser asking for the login page is sent on.
  auto again = get("/icingaweb2/authentication/login?redirect=tessel%2Fview%3Fname%3Dx", cookie);
  EXPECT_EQ(again.result(), http::status::found);
  // The query value is decoded and the base put in front of it.
  EXPECT_EQ(header(again, http::field::location), "/icingaweb2/tessel/view?name=x");
}

// The whole login round as a browser makes it, ending on the view URL exactly as first asked.
TEST_F(FrontEndServer, LoginRoundEndsOnTheRequestedViewByteForByte) {
  start();
  struct Case {
    std::string_view sentName;  // as it stands in the URL the browser sends
    std::string_view name;      // what the page announces
  };
  // The name is decoded as PHP decodes a query: a "+" is a blank.
  for (const Case& c : {Case{"dummymap", "dummymap"}, Case{"my%20map", "my map"}, Case{"a+b", "a b"}, Case{"a%2Bb", "a+b"},
                        Case{"a%26b%3Dc%23", "a&b=c#"}, Case{"caf%C3%A9", "caf\xC3\xA9"}, Case{"", ""}}) {
    SCOPED_TRACE(std::string(c.sentName));
    std::string target = viewTarget(c.sentName);
    // Each step uses only what the step before it returned: the location leads to the form, the
    // form gives the redirect value, and the login gives the cookie.
    auto first = get(target);
    ASSERT_EQ(first.result(), http::status::found);
    auto loginPage = get(header(first, http::field::location));
    ASSERT_EQ(loginPage.result(), http::status::ok);
    auto form = readLoginForm(loginPage.body());
    ASSERT_TRUE(form);

    auto submitted = standin_test::post(port_, "/icingaweb2/authentication/login", loginBody("tessel", "secret", form->redirect));
    ASSERT_EQ(submitted.result(), http::status::found);
    // The escapes in the name have to survive the trip. "a%26b" travels as "a%2526b" in the login
    // URL, stands in the form as "a%26b" again, and is encoded once more for the post. One
    // decoding too many would give "a&b", which cuts the name off after the "a".
    EXPECT_EQ(header(submitted, http::field::location), target);

    auto view = get(target, cookieOf(submitted));
    ASSERT_EQ(view.result(), http::status::ok);
    // The expected text is built with scriptString, so this compares the decoded name alone. The
    // escaping has its own check against literal text in NameCannotBreakOutOfThePageScript.
    EXPECT_NE(view.body().find("var name = " + scriptString(c.name) + ";"), std::string::npos);
  }
}

TEST_F(FrontEndServer, RedirectTargetsOutsideTheBaseGoToTheDashboard) {
  start();
  // A full URL, a path outside the base, a URL without a scheme, backslashes, which browsers read
  // as slashes, and a script URL. The credentials are right each time, so only the target decides
  // where the answer leads.
  for (std::string_view redirect :
       {"http://elsewhere.example/", "/etc/passwd", "//elsewhere.example/x", "\\\\elsewhere", "javascript:alert(1)"}) {
    auto response = standin_test::post(port_, "/icingaweb2/authentication/login", loginBody("tessel", "secret", redirect));
    EXPECT_EQ(header(response, http::field::location), "/icingaweb2/dashboard") << redirect;
  }
  // Bytes a header cannot hold are escaped, not passed on.
  auto response = standin_test::post(port_, "/icingaweb2/authentication/login",
                                     loginBody("tessel", "secret", "tessel/view?name=a b\r\nX-Evil: 1"));
  // The line break becomes "%0D%0A", so what follows it stays inside the location value and does
  // not become a header of its own. The colon needs no escape and is left alone.
  EXPECT_EQ(header(response, http::field::location), "/icingaweb2/tessel/view?name=a%20b%0D%0AX-Evil:%201");
}

TEST_F(FrontEndServer, ViewPageDrawsTheSvgAndAnnouncesTheName) {
  start(FrontEndConfig{.delayMs = 450});
  std::string cookie = login();
  auto response = get(viewTarget("dummymap"), cookie);
  ASSERT_EQ(response.result(), http::status::ok);
  const std::string& page = response.body();
  // The page joins the notice from two parts when its script runs, so the source holds this
  // statement and not the finished line with the name.
  EXPECT_NE(page.find("console.log(\"[Tessel] Diagram View loaded - \" + name);"), std::string::npos);
  EXPECT_NE(page.find("var name = \"dummymap\";"), std::string::npos);
  EXPECT_NE(page.find("var size = { width: 1200, height: 800 };"), std::string::npos);
  // The configured delay is written into the script as the last argument of a call.
  EXPECT_NE(page.find("}, 450);"), std::string::npos);
  EXPECT_NE(page.find("document.createElementNS(NS, tag)"), std::string::npos);
  EXPECT_NE(page.find("src=\"/icingaweb2/img/spinner.gif\""), std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos) << "the svg is drawn by the script, not served";
  EXPECT_EQ(response.find("Content-Security-Policy"), response.end());
}

TEST_F(FrontEndServer, DiagramSizeFollowsTheName) {
  start();
  std::string cookie = login();
  struct Case {
    std::string_view name;
    std::string_view size;
  };
  // A "size-WxH" name sets the size, and text behind a blank does not count:
  // "size-640x480%20a%26b" is decoded to "size-640x480 a&b" and gives 640 by 480. A zero or a
  // missing height makes the whole size invalid, and the default of 1200 by 800 is used, not the
  // half that could be read.
  for (const Case& c :
       {Case{"large", "{ width: 4000, height: 3000 }"}, Case{"size-640x480", "{ width: 640, height: 480 }"},
        Case{"nosvg", "null"}, Case{"size-0x480", "{ width: 1200, height: 800 }"},
        Case{"size-640", "{ width: 1200, height: 800 }"}, Case{"size-640x480%20a%26b", "{ width: 640, height: 480 }"},
        Case{"size-640x0%20a", "{ width: 1200, height: 800 }"}}) {
    auto response = get(viewTarget(c.name), cookie);
    EXPECT_NE(response.body().find("var size = " + std::string(c.size) + ";"), std::string::npos) << c.name;
    EXPECT_NE(response.body().find("[Tessel] Diagram View loaded - "), std::string::npos) << c.name;
  }
}

TEST_F(FrontEndServer, AMissingDiagramIsNeitherDrawnNorAnnounced) {
  start();
  std::string cookie = login();
  const std::string page = get(viewTarget("missing"), cookie).body();
  EXPECT_NE(page.find("var size = null;"), std::string::npos);
  // The console call stays in the source behind a false condition, so the test looks for the
  // condition and not for the absence of the notice. A null size alone would not do, since "nosvg"
  // has one too.
  EXPECT_NE(page.find("if (false) console.log("), std::string::npos);
}

TEST_F(FrontEndServer, ASessionEndsAfterItsViews) {
  // With a limit of 2, "a" and "b" use the session up and the third request is redirected,
  // although "a" was shown before: views are counted, not different diagrams.
  start(FrontEndConfig{.sessionViews = 2});
  std::string cookie = login();
  EXPECT_EQ(get(viewTarget("a"), cookie).result(), http::status::ok);
  EXPECT_EQ(get(viewTarget("b"), cookie).result(), http::status::ok);
  EXPECT_EQ(get(viewTarget("a"), cookie).result(), http::status::found);  // sent to the login page
  // A new login brings a new count.
  EXPECT_EQ(get(viewTarget("a"), login()).result(), http::status::ok);
}

TEST_F(FrontEndServer, NameCannotBreakOutOfThePageScript) {
  start();
  std::string cookie = login();
  // A browser sends quotes and angle brackets percent-encoded, an apostrophe as it is.
  auto response = get(viewTarget("%3C/script%3E%3Cb%3E%22'%5C"), cookie);
  ASSERT_EQ(response.result(), http::status::ok);
  const std::string& page = response.body();
  // The first and the last place are the same only if the tag does not occur twice.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>")) << "only the page's own closing tag";
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find(R"(var name = "\u003c/script\u003e\u003cb\u003e\"'\\";)"), std::string::npos);
}

TEST_F(FrontEndServer, ReportRecordsTheDecodedFormFields) {
  std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("standin-report-" + std::to_string(::getpid()) + ".jsonl");
  // The process id keeps test processes that run at the same time apart. A file left under the
  // same name is removed so that the lines counted below are this test's own.
  std::filesystem::remove(report);
  // None of the passwords sent below is "x", so the report has to record failed logins too.
  start(FrontEndConfig{.pass = "x", .reportPath = report.string()});

  // These hold what could break a JSON line or be decoded wrongly: quotes, a backslash, a line
  // break, and a literal "%41" that must not turn into "A". The last pair checks that empty fields
  // are recorded as well.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"tessel", "quote\" apostrophe' backslash\\ newline\n end"},
      {"us er+1", "a&b=c+d %41 \xC3\xA9\xE2\x82\xAC</script>"},
      {"", ""},
  };
  for (const auto& [user, pass] : sent) {
    standin_test::post(port_, "/icingaweb2/authentication/login", loginBody(user, pass, ""));
  }
  // A body written by hand: "+" is a blank, "%2B" a plus.
  standin_test::post(port_, "/icingaweb2/authentication/login", "password=1%2B1+%3D+2&username=plus");

  // The file is read right after the last answer, so the server has to have written each line by
  // the time it replies.
  std::ifstream in(report);
  std::vector<nlohmann::json> lines;
  // One JSON object is read per line. The line break inside the first password has to be escaped
  // in the file, or getline would cut the object in two and parse would throw.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(report);

  // Three pairs and the body written by hand make four lines. The test stops here on another
  // count, because the loop below indexes by position.
  ASSERT_EQ(lines.size(), sent.size() + 1);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(lines[i]["username"], sent[i].first);
    EXPECT_EQ(lines[i]["password"], sent[i].second);
  }
  // The password came first in that body, so fields are found by name and not by their order.
  EXPECT_EQ(lines.back()["username"], "plus");
  EXPECT_EQ(lines.back()["password"], "1+1 = 2");
}

TEST_F(FrontEndServer, ServesConnectionsAtOnceAndKeepsThemAlive) {
  start();
  HttpConnection first(port_);
  EXPECT_EQ(first.get("/icingaweb2/authentication/login").result(), http::status::ok);
  // A second connection is served while the first one is open and idle.
  HttpConnection second(port_);
  EXPECT_EQ(second.get(viewTarget("a")).result(), http::status::found);
  // Requests alternate over the same two connections, so this fails if the server closes one after
  // an answer or lets one hold up the other.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first.get("/icingaweb2/img/spinner.gif").result(), http::status::ok);
    EXPECT_EQ(second.get("/icingaweb2/authentication/login").result(), http::status::ok);
  }
}

TEST_F(FrontEndServer, OtherPathsAndMethods) {
  start();
  auto gif = get("/icingaweb2/img/spinner.gif");
  EXPECT_EQ(gif.result(), http::status::ok);
  EXPECT_EQ(header(gif, http::field::content_type), "image/gif");
  // The first six bytes of a GIF file name its format.
  EXPECT_TRUE(gif.body().starts_with("GIF89a"));

  // The base has to match as a whole path segment, so "/icingaweb2x" is not below it. A slash too
  // many after "view" is another path as well.
  for (std::string_view target : {"/favicon.ico", "/icingaweb2/favicon.ico", "/icingaweb2", "/icingaweb2x/dashboard",
                                  "/tessel/view?name=x", "/icingaweb2/tessel/view/"}) {
    EXPECT_EQ(get(target).result(), http::status::not_found) << target;
  }
  // With its closing slash the base leads to the dashboard; without it, in the list above, it is
  // not found.
  auto root = get("/icingaweb2/");
  EXPECT_EQ(root.result(), http::status::found);
  EXPECT_EQ(header(root, http::field::location), "/icingaweb2/dashboard");
  // No cookie is sent, yet the answer is 405 and not the redirect to the login page: the method is
  // judged before the session.
  EXPECT_EQ(standin_test::post(port_, viewTarget("x"), "").result(), http::status::method_not_allowed);
}

TEST_F(FrontEndServer, AnotherBaseAndUser) {
  start(FrontEndConfig{.user = "op", .pass = "pw", .base = "/fe"});
  auto view = get("/fe/tessel/view?name=m");
  // The base is in front of the login path but not in the redirect value, which stays relative to
  // it.
  EXPECT_EQ(header(view, http::field::location), "/fe/authentication/login?redirect=tessel%2Fview%3Fname%3Dm");
  auto login = standin_test::post(port_, "/fe/authentication/login", loginBody("op", "pw", "tessel/view?name=m"));
  EXPECT_EQ(header(login, http::field::location), "/fe/tessel/view?name=m");
  // The cookie's path follows the base; with the default one a browser would not send it back to
  // "/fe".
  EXPECT_NE(header(login, http::field::set_cookie).find("; Path=/fe;"), std::string::npos);
  // The configured base replaces the default and is not served beside it.
  EXPECT_EQ(get("/icingaweb2/tessel/view?name=m").result(), http::status::not_found);
}

// Each misbehaving view, by its name: what its page does besides drawing, or how the server
// answers it.
TEST_F(FrontEndServer, MisbehavingViewsByName) {
  start();
  std::string cookie = login();
  struct Case {
    std::string_view name;
    std::vector<std::string_view> inPage;  // in this order
    bool announced = true;
  };
  const Case cases[] = {
      {"navigate-away-blank-0",
       {"console.log(\"[Tessel] Diagram View loaded - \" + name);\n    location.href = \"about:blank\";"}},
      {"navigate-away-page-30",
       {"loaded - \" + name);", "setTimeout(function () { location.href = \"/icingaweb2/dashboard\"; }, 30);"}},
      {"popups", {"loaded - \" + name);", "window.open(\"/icingaweb2/popup\");\n    window.open(\"/icingaweb2/popup\");"}},
      {"console-flood", {"new Array(16385)", "function flood()", "setTimeout(flood, 0);"}, false},
      {"console-flood-short", {"new Array(1)", "function flood()", "setTimeout(flood, 0);"}, false},
      {"dialog-alert-before", {"alert(\"The diagram asks something\");", "loaded - \" + name);"}},
      {"dialog-confirm-after", {"loaded - \" + name);", "confirm(\"The diagram asks something\");"}},
      {"dialog-prompt-after", {"loaded - \" + name);", "prompt(\"The diagram asks something\", \"yes\");"}},
      {"dialog-beforeunload", {"loaded - \" + name);", "addEventListener(\"beforeunload\""}},
      {"busy-before-notice", {"for (;;) {}", "loaded - \" + name);"}},
      {"busy-after-notice", {"loaded - \" + name);", "for (;;) {}"}},
      {"dialog-alert-never", {"if (true) console.log("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto response = get(viewTarget(c.name), cookie);
    ASSERT_EQ(response.result(), http::status::ok);
    const std::string& page = response.body();
    std::size_t at = 0;
    for (std::string_view part : c.inPage) {
      at = page.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in\n" << page;
    }
    EXPECT_NE(page.find(c.announced ? "if (true) console.log(" : "if (false) console.log("), std::string::npos);
  }
  // An ordinary view has none of it.
  const std::string plain = get(viewTarget("dummymap"), cookie).body();
  for (std::string_view part : {"location.href", "window.open", "flood", "alert(", "beforeunload", "for (;;)"}) {
    EXPECT_EQ(plain.find(part), std::string::npos) << part;
  }

  for (std::string_view file : {"evil.sh", ".bashrc", "index.html"}) {
    auto download = get(viewTarget("download-" + std::string(file)), cookie);
    EXPECT_EQ(header(download, http::field::content_disposition),
              "attachment; filename=\"" + std::string(file) + "\"; filename*=UTF-8''" + std::string(file));
    EXPECT_TRUE(download.body().starts_with("#!/bin/sh\n"));
  }
  // Only behind the login, as every view.
  EXPECT_EQ(get(viewTarget("download-evil.sh")).result(), http::status::found);

  auto popup = get("/icingaweb2/popup");
  EXPECT_EQ(popup.result(), http::status::ok);
  EXPECT_NE(popup.body().find("window.open(\"/icingaweb2/popup\");\nwindow.open(\"/icingaweb2/popup\");"), std::string::npos);

  // A slow view comes; a held one never does.
  EXPECT_EQ(get(viewTarget("slow-200"), cookie).result(), http::status::ok);
  HttpConnection held(port_);
  held.setBound(std::chrono::milliseconds(500));
  EXPECT_THROW(held.get(viewTarget("hang"), cookie), boost::system::system_error);
}

// With a login origin, the front end sends every login there: that listener serves the form,
// reports what is posted to it and logs nobody in; the front end's own login is gone.
TEST(FrontEndLoginOrigin, SendsTheLoginToAnotherListener) {
  std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("standin-origin-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(report);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  Server front(io, FrontEndConfig{.reportPath = report.string(), .loginOrigin = "http://127.0.0.2:0", .loginDialog = "alert"});
  Server origin(io, front.frontEnd(), Listener::LoginOrigin);
  auto frontPort = front.listen(0);
  auto originPort = origin.listen(0, "127.0.0.2");
  ASSERT_TRUE(frontPort && originPort);
  std::thread serving([&] { io.run(); });

  auto view = standin_test::get(*frontPort, viewTarget("x"));
  EXPECT_EQ(header(view, http::field::location),
            "http://127.0.0.2:0/icingaweb2/authentication/"
            "login?redirect=tessel%2Fview%3Fname%3Dx%26showFullscreen%26showCompact%26noBorder");
  auto ownLogin = standin_test::post(*frontPort, "/icingaweb2/authentication/login?a=b", loginBody("tessel", "secret", ""));
  EXPECT_EQ(header(ownLogin, http::field::location), "http://127.0.0.2:0/icingaweb2/authentication/login?a=b");

  // The listener on the other origin (here on a free port, not the one the address names).
  auto form = HttpConnection(*originPort, "127.0.0.2").get("/icingaweb2/authentication/login");
  EXPECT_EQ(form.result(), http::status::ok);
  EXPECT_TRUE(readLoginForm(form.body()));
  EXPECT_NE(form.body().find("addEventListener(\"submit\", function () { alert(\"Really log in?\"); });"), std::string::npos);
  auto posted =
      HttpConnection(*originPort, "127.0.0.2").post("/icingaweb2/authentication/login", loginBody("tessel", "secret", ""));
  EXPECT_EQ(posted.result(), http::status::ok);
  EXPECT_TRUE(cookieOf(posted).empty());
  EXPECT_EQ(HttpConnection(*originPort, "127.0.0.2").get(viewTarget("x")).result(), http::status::not_found);

  io.stop();
  serving.join();
  std::ifstream in(report);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line), (nlohmann::json{{"username", "tessel"}, {"password", "secret"}}));
  std::filesystem::remove(report);
}

TEST(NormalizeBase, TrimsSlashesAndRejectsWhatACookiePathCannotHold) {
  EXPECT_EQ(normalizeBase("/icingaweb2"), "/icingaweb2");
  EXPECT_EQ(normalizeBase("/icingaweb2//"), "/icingaweb2");
  // A lone slash is trimmed to an empty base. That is a valid result and differs from the missing
  // value that a rejected base gives.
  EXPECT_EQ(normalizeBase("/"), "");
  EXPECT_EQ(normalizeBase(""), "");
  // The first lacks its leading slash. Of the others, ";" would end the cookie's path attribute,
  // "?" and "#" would end the path in a URL, and a line break would end the header.
  for (std::string_view bad : {"icingaweb2", "/a b", "/a;b", "/a?b", "/a,b", "/a#b", "/a\nb"}) {
    EXPECT_FALSE(normalizeBase(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace standin
