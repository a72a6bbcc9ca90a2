/*
 * Checks the writer by comparing whole output texts, byte for byte, for escaping, compact and
 * indented layout, map order and raw values. The error tests look at the status and Complete()
 * instead, since the text is of no use after a failure. Each test builds its own string and
 * writer, so no state passes between them.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace skelmir::base {
namespace {

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string_view in, want;
  };
  // The control-byte case passes its length because it starts with a NUL, which would end a C
  // string at once. "a\xff" and "b" are separate literals, or the b would be read as another hex
  // digit. ED A0 80 is an encoded surrogate and a lone C3 a cut-off sequence; both are invalid
  // UTF-8, unlike the real U+FFFD in the last case, which stays raw.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\\", R"("\\")"},
      {"/\x7f", "\"/\x7f\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\u00e9\u263a\U0001F600\ufffd", "\"\u00e9\u263a\U0001F600\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, CompactDocument) {
  // The text already there must survive, as the writer appends and does not clear.
  std::string out = "prefix:";
  JsonWriter w(out);
  w.BeginObject();
  w.StringMember("name", "a");
  w.Key("n");
  // The smallest int64_t is built by subtraction, because 9223372036854775808 does not fit the
  // signed type before the minus is applied.
  w.Int(-9223372036854775807 - 1);
  w.Key("u");
  w.Uint(18446744073709551615u);
  w.Key("list");
  w.BeginArray();
  // These values sit around the switch to exponent form: 0.000001 stays decimal while 1e-7 and
  // 1e21 do not. Negative zero keeps its sign.
  w.Double(1.5);
  w.Double(1e-7);
  w.Double(0.000001);
  w.Double(1e21);
  w.Double(-0.0);
  w.Null();
  w.Bool(false);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.BoolMember("ok", true);
  w.Key("empty");
  w.StringArray({});
  w.EndObject();
  EXPECT_TRUE(w.status().has_value());
  EXPECT_TRUE(w.Complete());
  EXPECT_EQ(out,
            "prefix:{\"name\":\"a\",\"n\":-9223372036854775808,\"u\":18446744073709551615,"
            "\"list\":[1.5,1e-7,0.000001,1e+21,-0,null,false,{},[]],\"ok\":true,\"empty\":[]}");
}

TEST(JsonWriterTest, SortedMapsOrderByUnsignedBytes) {
  const std::map<std::string, std::string> ordered = {
      {"b", "1"}, {"a", "2"}, {"\u00e9", "3"}, {"Z", "4"}, {"a\x01", "5"}};
  std::unordered_map<std::string, std::string> unordered(ordered.begin(), ordered.end());
  const std::string want = R"({"Z":"4","a":"2","a\u0001":"5","b":"1",")"
                           "\u00e9"
                           R"(":"3"})";
  for (int i = 0; i < 2; ++i) {
    std::string out;
    JsonWriter w(out);
    if (i == 0) {
      w.SortedStringMap(ordered);
    } else {
      w.SortedStringMap(unordered);
    }
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriterTest, IndentedMatchesGoMarshalIndent) {
  std::string out;
  JsonWriter w(out, JsonStyle::kIndented);
  w.BeginObject();
  w.IntMember("a", 1);
  w.Key("b");
  w.BeginArray();
  w.Int(1);
  w.String("x");
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.EndObject();
  w.Key("d");
  w.BeginArray();
  w.EndArray();
  w.Key("e");
  w.BeginObject();
  w.Key("f");
  w.BeginArray();
  w.BeginObject();
  w.StringMember("g", "h");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  ASSERT_TRUE(w.Complete());
  EXPECT_EQ(out, R"({
  "a": 1,
  "b": [
    1,
    "x"
  ],
  "c": {},
  "d": [],
  "e": {
    "f": [
      {
        "g": "h"
      }
    ]
  }
})");
}

TEST(JsonWriterTest, RawValueIsReformatted) {
  // The string inside holds blanks, a comma and an escaped quote, which must come through
  // unchanged while the white space around the tokens goes.
  const std::string_view raw = " { \"k\" : [ 1 , \"a b\\\" ,\" , { } , [ ] ] } ";
  std::string compact;
  {
    JsonWriter w(compact);
    w.BeginArray();
    w.RawValue(raw);
    w.RawValue("2");
    // Text from another encoder gets the canonical string escapes.
    w.RawValue("\"<a&b>\u2028\xe2\x80\xa8\xe2\x80\xa9\"");
    w.EndArray();
  }
  EXPECT_EQ(compact, R"([{"k":[1,"a b\" ,",{},[]]},2,"\u003ca\u0026b\u003e\u2028\u2028\u2029"])");

  std::string indented;
  {
    JsonWriter w(indented, JsonStyle::kIndented);
    w.BeginObject();
    w.Key("v");
    w.RawValue(raw);
    w.EndObject();
  }
  EXPECT_EQ(indented, R"({
  "v": {
    "k": [
      1,
      "a b\" ,",
      {},
      []
    ]
  }
})");
}

TEST(JsonWriterTest, NonFiniteFloatsFail) {
  struct Case {
    double value;
    std::string_view message;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.Double(c.value);
    // Stops the test here if the status is OK, because the next line reads its error.
    ASSERT_FALSE(w.status().has_value());
    EXPECT_EQ(w.status().error().message(), c.message);
    EXPECT_FALSE(w.Complete());
  }
}

TEST(JsonWriterTest, MisuseIsReported) {
  // Each entry breaks one rule on a fresh writer, so an error kept from one misuse cannot hide
  // that the next goes unnoticed.
  const std::function<void(JsonWriter&)> misuses[] = {
      [](JsonWriter& w) { w.Key("a"); },  // key outside an object
      [](JsonWriter& w) {
        w.BeginObject();
        w.Int(1);
      },  // value without a key
      [](JsonWriter& w) {
        w.BeginObject();
        w.Key("a");
        w.Key("b");
      },
      [](JsonWriter& w) {
        w.BeginObject();
        w.Key("a");
        w.EndObject();
      },
      [](JsonWriter& w) {
        w.BeginArray();
        w.EndObject();
      },
      [](JsonWriter& w) { w.EndArray(); },
  };
  for (const auto& misuse : misuses) {
    std::string out;
    JsonWriter w(out);
    misuse(w);
    EXPECT_FALSE(w.status().has_value()) << out;
  }
  // An open array is not an error, merely unfinished: the status stays OK while Complete() is
  // false.
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  EXPECT_TRUE(w.status().has_value());
  EXPECT_FALSE(w.Complete());  // still open
}

}  // namespace
}  // namespace skelmir::base
