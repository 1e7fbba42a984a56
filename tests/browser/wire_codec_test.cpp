#include "browser/protocol/wire_codec.hpp"
#include "browser/protocol/incoming_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pantograph {
namespace {

using ::testing::StartsWith;
using json = nlohmann::json;

// `depth` lists (or objects) inside one another, around `inner`.
std::string nested(std::size_t depth, bool objects, const std::string& inner = "1") {
  std::string text;
  text.reserve(depth * 6 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? '}' : ']';
  return text;
}

TEST(WireCodec, RequestsGoOutInByteOrderWithMarkupEscapedAndWholeNumbersBare) {
  struct Case {
    std::optional<json> params;
    std::string wire;
  };
  const Case cases[] = {
      {std::nullopt, R"({"id":7,"method":"M.x","params":null})"},
      {json::object(), R"({"id":7,"method":"M.x","params":{}})"},
      {json{{"zeta", 1.0}, {"Alpha", 2.5}, {"beta", {{"y", -3.0}, {"x", 1e300}}}},
       R"({"id":7,"method":"M.x","params":{"Alpha":2.5,"beta":{"x":1e+300,"y":-3},"zeta":1}})"},
      {json{{"s", "</script>&\"\\"}}, R"({"id":7,"method":"M.x","params":{"s":"\u003c/script\u003e\u0026\"\\"}})"},
      {json{{"bad", "a\xff"}}, "{\"id\":7,\"method\":\"M.x\",\"params\":{\"bad\":\"a\xEF\xBF\xBD\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    auto encoded = encodeRequest(7, "M.x", c.params, false);
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(encoded->wire, c.wire);
    EXPECT_EQ(encoded->shown, c.wire);
  }
  // Withheld params stay out of what the trace shows, never out of what is sent.
  auto script = encodeRequest(3, "Runtime.evaluate", json{{"expression", "secret<1"}}, true);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->shown, R"({"id":3,"method":"Runtime.evaluate"})");
  EXPECT_EQ(script->wire, "{\"id\":3,\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"secret\\u003c1\"}}");
  // A request to a session of the browser's own connection names it, after the params.
  auto toPage = encodeRequest(4, "Page.enable", std::nullopt, false, "S1");
  ASSERT_TRUE(toPage);
  EXPECT_EQ(toPage->wire, R"({"id":4,"method":"Page.enable","params":null,"sessionId":"S1"})");
}

TEST(WireCodec, ObjectsDecodeWithDoublesAndEverythingElseFails) {
  auto object = decodeObject(R"({"n":1,"u":18446744073709551615,"f":2.5,"list":[3,{"m":-4}],"gone":null})");
  ASSERT_TRUE(object && *object);
  const json& value = **object;
  for (const json* number : {&value["n"], &value["u"], &value["f"], &value["list"][0], &value["list"][1]["m"]}) {
    EXPECT_TRUE(number->is_number_float()) << number->dump();
  }
  EXPECT_EQ(value["list"][1]["m"], -4.0);
  EXPECT_EQ(member(value, "gone"), nullptr);

  auto null = decodeObject("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());

  struct Failure {
    std::string text;
    std::string error;  // a prefix of the error
  };
  const Failure failures[] = {
      {"[1]", "cannot decode a JSON array as an object"},
      {"\"x\"", "cannot decode a JSON string as an object"},
      {"true", "cannot decode a JSON bool as an object"},
      {"3", "cannot decode a JSON number as an object"},
      {"", "[json.exception.parse_error.101]"},
      {"{\"a\":1} x", "[json.exception.parse_error.101]"},
      {"{\"a\":1e999}", "[json.exception.out_of_range.406]"},
      // The library alone would stop at a NUL byte and take what came before.
      {std::string("{\"a\":1}\0 x", 10), "cannot decode JSON with a NUL byte at offset 7"},
      {std::string("null\0", 5), "cannot decode JSON with a NUL byte at offset 4"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.text);
    auto decoded = decodeObject(f.text);
    ASSERT_FALSE(decoded);
    EXPECT_THAT(decoded.error().text(), StartsWith(f.error));
  }
}

TEST(WireCodec, NestingBeyondTheLimitFailsWithoutGrowingTheStack) {
  const std::string tooDeep = "cannot decode JSON nested deeper than 1000 levels";
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "lists");
    // The limit itself is accepted: the outer object is one level.
    auto atLimit = decodeObject("{\"x\":" + nested(maxNesting - 1, objects) + "}");
    ASSERT_TRUE(atLimit) << atLimit.error().text();
    auto overLimit = decodeObject("{\"x\":" + nested(maxNesting, objects) + "}");
    ASSERT_FALSE(overLimit);
    EXPECT_EQ(overLimit.error().text(), tooDeep);
    // 300,000 levels: far past what recursion survives.
    auto huge = decodeJson(nested(300'000, objects));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), tooDeep);
  }

  // The message scanner counts nesting without decoding: a deep event splits, and its params
  // then fail to decode; a deep message that is no object, or a deep id, is malformed.
  IncomingMessage event = splitMessage("{\"method\":\"E.deep\",\"params\":" + nested(300'000, false) + "}");
  ASSERT_EQ(event.kind, IncomingMessage::Kind::Event);
  ASSERT_TRUE(event.payload());
  EXPECT_EQ(decodeObject(*event.payload()).error().text(), tooDeep);
  IncomingMessage list = splitMessage(nested(300'000, false));
  EXPECT_EQ(list.kind, IncomingMessage::Kind::Malformed);
  EXPECT_EQ(list.problem, tooDeep);
  IncomingMessage id = splitMessage("{\"id\":" + nested(300'000, false) + "}");
  EXPECT_EQ(id.kind, IncomingMessage::Kind::Malformed);
  EXPECT_EQ(id.problem, "the member \"id\" is not an integer");
}

TEST(WireCodec, MessagesSplitIntoEventsRepliesAndTheRest) {
  using Kind = IncomingMessage::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::optional<std::string> payload;
    std::string detail;   // the method, the id, or the problem
    std::string session;  // the session of the browser's own connection it belongs to
  };
  const Case cases[] = {
      {R"({"method":"Page.loadEventFired","params":{"timestamp":1}})", Kind::Event, R"({"timestamp":1})", "Page.loadEventFired"},
      {R"({"method":"E\u002ex"})", Kind::Event, std::nullopt, "E.x"},
      {R"( { "id" : 12 , "result" : {"data":"Q\"}"} } )", Kind::Reply, R"({"data":"Q\"}"})", "12"},
      {R"({"id":3.0,"error":{"code":-32000}})", Kind::Reply, std::nullopt, "3"},
      {R"({"id":4,"result":null})", Kind::Reply, "null", "4"},
      {R"({"other":true})", Kind::Ignored, std::nullopt, ""},
      {R"([1,2])", Kind::Malformed, std::nullopt, "cannot decode a JSON array as a message object"},
      {R"({"method":7})", Kind::Malformed, std::nullopt, "the member \"method\" is not a string"},
      {R"({"id":"7"})", Kind::Malformed, std::nullopt, "the member \"id\" is not an integer"},
      {R"({"id":1.5})", Kind::Malformed, std::nullopt, "the member \"id\" is not an integer"},
      {R"({"id":1)", Kind::Malformed, std::nullopt, "[json.exception.parse_error.101]"},
      // A repeated name counts with its last value, as decoding the whole message would.
      {R"({"method":"A.first","params":{"n":1},"method":"B.last","params":{"n":2}})", Kind::Event, R"({"n":2})", "B.last"},
      {std::string("{\"id\":1\0}", 9), Kind::Malformed, std::nullopt, "the member \"id\" is not an integer"},
      {R"({"id":1,"id":"x"})", Kind::Malformed, std::nullopt, "the member \"id\" is not an integer"},
      // Messages of a session on the browser's pipe carry its id.
      {R"({"method":"Inspector.detached","params":{},"sessionId":"S\u0031"})", Kind::Event, "{}", "Inspector.detached", "S1"},
      {R"({"id":9,"result":{},"sessionId":"S1"})", Kind::Reply, "{}", "9", "S1"},
      {R"({"id":9,"result":{},"sessionId":1})", Kind::Malformed, std::nullopt, "the member \"sessionId\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IncomingMessage message = splitMessage(c.text);
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.text, c.text);
    EXPECT_EQ(message.payload(), c.payload);
    EXPECT_EQ(message.sessionId, c.session);
    switch (c.kind) {
      case Kind::Event: EXPECT_EQ(message.method, c.detail); break;
      case Kind::Reply: EXPECT_EQ(std::to_string(message.id), c.detail); break;
      case Kind::Malformed: EXPECT_THAT(message.problem, StartsWith(c.detail)); break;
      case Kind::Ignored: break;
    }
  }
  // The payload stays in place when the message moves, short or long.
  for (std::size_t size : {std::size_t{1}, std::size_t{1} << 20}) {
    IncomingMessage reply = splitMessage("{\"id\":1,\"result\":\"" + std::string(size, 'Q') + "\"}");
    IncomingMessage moved = std::move(reply);
    ASSERT_TRUE(moved.payload());
    EXPECT_EQ(moved.payload()->size(), size + 2);
    EXPECT_EQ(*moved.payload(), "\"" + std::string(size, 'Q') + "\"");
  }
}

}  // namespace
}  // namespace pantograph
