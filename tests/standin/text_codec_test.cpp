/*
 * Pins down the text conversions by example: URL decoding, encoding and sanitizing, form field
 * parsing, and escaping for script literals and HTML. Inputs favour malformed, empty and non-ASCII
 * text.
 */
#include "standin/text_codec.hpp"

#include <gtest/gtest.h>

namespace standin {
namespace {

struct DecodeCase {
  std::string_view input;
  bool plusIsBlank;
  std::string_view expected;
};

TEST(UrlDecode, DecodesEscapesAndKeepsMalformedOnes) {
  const DecodeCase cases[] = {
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%41%4a%4A%2B", true, "AJJ+"},
      {"caf%C3%A9", false, "caf\xC3\xA9"},
      {"%0A%22%27%5C", true, "\n\"'\\"},
      {"100%", true, "100%"},
      {"%4", true, "%4"},
      {"%zz%4g", true, "%zz%4g"},
      {"%%41", true, "%A"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    // Streams the input so that a failure names its row. In "%%41" the first percent sign lacks
    // two hex digits and stays, while "%41" after it still decodes, giving "%A".
    EXPECT_EQ(urlDecode(c.input, c.plusIsBlank), c.expected) << c.input;
  }
}

TEST(UrlEncode, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string encoded = urlEncode(all);
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~%"), std::string::npos);
  // Decoding with plus as blank still restores the input, since the check above shows that the
  // encoder emits no bare plus.
  EXPECT_EQ(urlDecode(encoded, true), all);
  EXPECT_EQ(urlEncode("tessel/view?name=a b&x"), "tessel%2Fview%3Fname%3Da%20b%26x");
}

TEST(UrlSanitize, EscapesOnlyWhatAUrlCannotHold) {
  // An existing "%20" has to stay as it is; escaping its percent sign again would give "%2520".
  EXPECT_EQ(urlSanitize("tessel/view?name=my%20map&showFullscreen"), "tessel/view?name=my%20map&showFullscreen");
  EXPECT_EQ(urlSanitize("a b\r\n\"<>caf\xC3\xA9"), "a%20b%0D%0A%22%3C%3Ecaf%C3%A9");
}

TEST(ParseFields, KeepsOrderBareKeysAndFirstValue) {
  // Splitting has to come before decoding, or the "%26" would cut the first value short. The empty
  // piece between "&&" yields no field, while the repeated name counts, hence four.
  Fields fields = parseFields("name=a%26b&showFullscreen&&name=second&x=", false);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fieldValue(fields, "name"), "a&b");
  EXPECT_EQ(fieldValue(fields, "showFullscreen"), "");
  EXPECT_EQ(fieldValue(fields, "x"), "");
  EXPECT_EQ(fieldValue(fields, "missing"), std::nullopt);
}

TEST(ScriptString, CannotEndTheLiteralOrTheScript) {
  EXPECT_EQ(scriptString("a\"b\\c\nd"), R"("a\"b\\c\nd")");
  std::string closing = scriptString("</script><!--&");
  EXPECT_EQ(closing.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(closing, R"("\u003c/script\u003e\u003c!--\u0026")");
  EXPECT_EQ(scriptString("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // A byte that is not valid UTF-8 becomes U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(scriptString("bad\xFF"), "\"bad\xEF\xBF\xBD\"");
}

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace standin
