/*
 * Checks that SecretMask puts its placeholder where a text holds the password, plain or encoded,
 * and leaves other text as it was. The encoded forms come from secretForms(), and two more are
 * built here from the same helpers. Each form is masked between plain words, so the test sees both
 * that the form is gone and that the text before it survives.
 */
#include "browser/transport/secret_mask.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "secret_forms.hpp"

namespace pantograph {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::base64;
using testing::formEncoded;
using testing::jsonInner;
using testing::loginBody;

const std::string& password = testing::trickyPassword;

std::string upperHexEscapes(std::string text) {
  static const std::regex escape(R"(\\u([0-9a-f]{4}))");
  std::string out;
  std::size_t copied = 0;
  // The iterator refers into `text`, which therefore stays unmodified; `copied` marks the end of
  // the last match.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), escape); it != std::sregex_iterator(); ++it) {
    out += text.substr(copied, it->position() - copied);
    std::string hex = (*it)[1];
    for (char& c : hex) c = static_cast<char>(std::toupper(c));
    out += "\\u" + hex;
    copied = it->position() + it->length();
  }
  return out + text.substr(copied);
}

TEST(SecretMaskTest, HidesThePasswordInEveryEncodingTheBrowserUses) {
  const SecretMask mask(password);
  std::vector<std::string> forms = testing::secretForms(password);
  forms.push_back(upperHexEscapes(jsonInner(password, true)));  // \u00F6
  forms.push_back(jsonInner(loginBody(password)));              // a form body inside JSON
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    std::string masked = mask.apply("before " + form + " after");
    EXPECT_THAT(masked, Not(HasSubstr(form)));
    EXPECT_THAT(masked, HasSubstr(SecretMask::placeholder));
    EXPECT_THAT(masked, ::testing::StartsWith("before "));
  }
  // Base64 is masked where the password fixes the characters, inside a longer text too.
  EXPECT_THAT(mask.apply(base64("username=u&password=" + password + "&x=1")), Not(HasSubstr(base64(password).substr(4, 8))));
}

TEST(SecretMaskTest, LeavesOtherTextAlone) {
  const std::string text = "{\"url\":\"http://127.0.0.1:9222/json/list\",\"pa\":\"ss\",\"n\":1.5}";
  EXPECT_EQ(SecretMask(password).apply(text), text);
  EXPECT_EQ(SecretMask("").apply(text), text);
  // Part of the password is not the password.
  EXPECT_EQ(SecretMask(password).apply("pa\"ss\\ &+ w/"), "pa\"ss\\ &+ w/");
  // Both occurrences are replaced, and the seven characters become eight asterisks: the
  // placeholder does not follow the password's length.
  EXPECT_EQ(SecretMask("hunter2").apply("x hunter2 y hunter2"), "x ******** y ********");
}

}  // namespace
}  // namespace pantograph
