// Answers byte for byte, and the map[...] form of the log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "internal/tcp_bridge/bridge_json.h"
#include "internal/tcp_bridge/memory_budget.h"

namespace tcp_bridge {
namespace {

using nlohmann::json;

struct Case {
  std::string input;  // JSON text
  std::string answer;
  std::string plusV;
};

TEST(BridgeJson, AnswerBytesAndLogForm) {
  const std::vector<Case> cases = {
      // Keys sorted at every depth, compact.
      {R"({"uuid":1,"error":0,"description":"Ошибок нет","json":{"b":[1,{"z":0,"a":1}],"a":null}})",
       R"({"description":"Ошибок нет","error":0,"json":{"a":null,"b":[1,{"a":1,"z":0}]},"uuid":1})",
       "map[description:Ошибок нет error:0 json:map[a:<nil> b:[1 map[a:1 z:0]]] uuid:1]"},
      // Byte order of keys: upper case before lower case, ASCII before Cyrillic.
      {R"({"б":1,"a":2,"B":3,"_":4})", R"({"B":3,"_":4,"a":2,"б":1})", "map[B:3 _:4 a:2 б:1]"},
      // HTML characters escaped; quotes, backslashes and control characters as JSON wants them.
      {R"({"t":"<a href=\"x\">&amp;</a>"})", R"({"t":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"})",
       R"(map[t:<a href="x">&amp;</a>])"},
      {R"({"t":"a\\b\n\t\r\b\f\u0001\u001f\u007f"})", "{\"t\":\"a\\\\b\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\"}",
       "map[t:a\\b\n\t\r\b\f\x01\x1f\x7f]"},
      {R"({"t":"\u2028\u2029é"})", R"({"t":"\u2028\u2029é"})", "map[t:\u2028\u2029é]"},
      // Numbers pass through double precision.
      {R"([0,-0.0,17,-17,1.5,0.1,100,1e6,1234567,123456])", "[0,-0,17,-17,1.5,0.1,100,1000000,1234567,123456]",
       "[0 -0 17 -17 1.5 0.1 100 1e+06 1.234567e+06 123456]"},
      {R"([1e20,1e21,1.5e300,-1e21,123456789012345678901234])",
       "[100000000000000000000,1e+21,1.5e+300,-1e+21,1.2345678901234569e+23]",
       "[1e+20 1e+21 1.5e+300 -1e+21 1.2345678901234569e+23]"},
      {R"([0.000001,0.0000001,0.00012,0.00001,1.25e-10])", "[0.000001,1e-07,0.00012,0.00001,1.25e-10]",
       "[1e-06 1e-07 0.00012 1e-05 1.25e-10]"},
      // Integers beyond 2^53 are rounded as a double reader rounds them.
      {R"([9007199254740993,18446744073709551615,-9223372036854775808,12345678901234567890])",
       "[9007199254740992,18446744073709552000,-9223372036854776000,12345678901234567000]",
       "[9.007199254740992e+15 1.8446744073709552e+19 -9.223372036854776e+18 1.2345678901234567e+19]"},
      {R"({"a":true,"b":false,"c":[],"d":{},"e":""})", R"({"a":true,"b":false,"c":[],"d":{},"e":""})",
       "map[a:true b:false c:[] d:map[] e:]"},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.input);
    auto encoded = EncodeAnswer(value);
    ASSERT_TRUE(encoded) << c.input;
    EXPECT_EQ(*encoded, c.answer) << c.input;
    EXPECT_EQ(PlusV(value), c.plusV) << c.input;
  }
}

TEST(BridgeJson, NumbersOnTheEdgesOfThePlainRange) {
  const std::vector<std::pair<double, std::string>> cases = {
      {std::nextafter(1e21, 0), "999999999999999900000"}, {1e21, "1e+21"},       {std::nextafter(1e-6, 0), "9.999999999999997e-07"},
      {1e-6, "0.000001"},                            {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.5, "-0.5"},                                {123.456, "123.456"},   {2.5e-5, "0.000025"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(JsonNumber(value), text) << value;
  EXPECT_EQ(ShortG(999999), "999999");
  EXPECT_EQ(ShortG(0.0001), "0.0001");
}

TEST(BridgeJson, InvalidUtf8IsReplacedAndNonFiniteNumbersRefused) {
  EXPECT_EQ(*EncodeAnswer(json{{"d", std::string("a\xff\xc3") + "b\xed\xa0\x80"}}), R"({"d":"a\ufffd\ufffdb\ufffd\ufffd\ufffd"})");
  auto nan = EncodeAnswer(json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text(), "json: unsupported value: nan");
  EXPECT_FALSE(EncodeAnswer(json(std::numeric_limits<double>::infinity())));
}

// A deeper request would overflow the stack of the recursive copy, encoder and log form.
TEST(BridgeJson, DecodeObjectRefusesNestingBeyondTheLimit) {
  auto nested = [](int depth, std::string_view inner = "") {
    return R"({"uuid":)" + std::string(depth - 1, '[') + std::string(inner) + std::string(depth - 1, ']') + "}";
  };
  auto deepest = DecodeObject(nested(kMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error().text();
  json out = {{"uuid", (*deepest)["uuid"]}};
  EXPECT_TRUE(EncodeAnswer(out));
  EXPECT_FALSE(PlusV(out).empty());

  EXPECT_EQ(DecodeObject(nested(kMaxDepth + 1)).error().text(), "exceeded max depth");
  EXPECT_EQ(DecodeObject(nested(2000000)).error().text(), "exceeded max depth");
  // Brackets inside texts, escaped quotes among them, are not nesting.
  EXPECT_TRUE(DecodeObject(nested(kMaxDepth, R"("[[{\"[{")")));
}

TEST(BridgeJson, DecodeObjectTakesObjectsAndNullOnly) {
  EXPECT_EQ(*DecodeObject(R"({"task":"state","uuid":null})"), json({{"task", "state"}, {"uuid", nullptr}}));
  EXPECT_TRUE(DecodeObject("null")->is_null());
  for (const char* bad : {"[1,2]", "\"text\"", "17", "{\"a\":", "", "{\"a\":\"\xff\"}", "{} {}"}) {
    auto decoded = DecodeObject(bad);
    EXPECT_FALSE(decoded) << bad;
  }
  EXPECT_EQ(DecodeObject("[1]").error().text(), "cannot read a JSON array as an object");
}

// `unit` repeated in an array, to about `length` bytes.
std::string arrayOf(const std::string& unit, size_t length) {
  std::string text = "[" + unit;
  while (text.size() + unit.size() + 2 <= length) text += "," + unit;
  return text + "]";
}

// What the requests clients send take to read fits what their frame holds in the budget; texts
// dense with values, which would take tens of times their length, do not. The same values
// inside a text are one token.
TEST(BridgeJson, ParseCostOfRequestsFitsTheirFrameDenseValuesDoNot) {
  std::string record = R"({"type":"sell","items":[)";
  for (int i = 0; i < 200; ++i)
    record += std::string(i ? "," : "") + R"({"type":"position","name":"Хлеб","price":45.5,"quantity":1})";
  record += "]}";
  const std::string empties = arrayOf("{}", 1 << 16);
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"state", R"({"task":"state","uuid":17})", true},
      {"sale", json{{"task", "callMethod"}, {"json", record}, {"uuid", "s-1"}}.dump(), true},
      {"1 MiB text", json{{"task", "ping"}, {"pad", std::string(1 << 20, 'x')}}.dump(), true},
      {"unterminated 1 MiB text", R"({"task":")" + std::string(1 << 20, 'x'), true},
      {"escaped quotes and brackets in a text", json{{"pad", empties + R"(\")" + empties}}.dump(), true},
      {"[{},{},...]", empties, false},
      {"[[],[],...]", arrayOf("[]", 1 << 16), false},
      {"[0,0,...]", arrayOf("0", 1 << 16), false},
      {"[\"\",...]", arrayOf(R"("")", 1 << 16), false},
      {"members", json{{"uuid", json::parse(record)}}.dump(), false},
      {"64 KiB number", std::string(1 << 16, '1'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseCost(c.text) <= ParseAllowance(static_cast<uint32_t>(c.text.size())), c.fits)
        << c.name << ": " << ParseCost(c.text) << " for " << c.text.size() << " bytes";
}

}  // namespace
}  // namespace tcp_bridge
