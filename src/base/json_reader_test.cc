/*
 * Exercises the JSON reader from the outside, mostly with tables that pair a text with the value
 * or the sentinel error it must give. Each test parses a text, takes a JsonValue view from root(),
 * and then reads it through the getters, ForEachMember or ReadJsonObject. Failures are matched by
 * sentinel with Is, and by message text just where the text itself is part of the contract. An
 * ASSERT guards each dereference that would be invalid after a failure, while EXPECT is used where
 * the test can carry on. Views are read while their document is alive, though that document may
 * have been moved meanwhile.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace skelmir::base {
namespace {

TEST(JsonReaderTest, ParseTakesExactlyOneValue) {
  // White space is accepted on both sides of the value, and a bare scalar counts as a document
  // just as an object does.
  for (std::string_view ok : {"1", " {} \n", "[1, 2]", "\"x\"", "null", "\t-0\r\n"}) {
    EXPECT_TRUE(JsonDocument::Parse(ok).has_value()) << ok;
  }
  // Several rows sit close to valid input. The long digit run is an integer beyond even the
  // largest double, so it cannot fall back to one as 100000000000000000000 does. A byte order mark
  // and a vertical tab are not JSON white space, a lone surrogate escape names no character, and a
  // control byte inside a string must be escaped.
  const std::string_view bad[] = {
      "",
      " ",
      "1 2",
      "{} x",
      "{}{}",
      "{",
      "[1,]",
      "{\"a\"}",
      "\"\xff\"",
      "\"\\ud800\"",
      "'a'",
      "\"a\x01\"",
      "[1] //",
      "nul",
      "1e400",
      "-1e400",
      "1000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000",
      "{\"a\":1,}",
      "0123",
      "1.",
      ".5",
      "+1",
      "NaN",
      "\xef\xbb\xbf{}",
      "1\x0b",
      "\"\\x41\"",
  };
  for (std::string_view text : bad) {
    Result<JsonDocument> doc = JsonDocument::Parse(text);
    // ASSERT leaves the test here if the text was accepted, so error() below is reached just for a
    // failed parse.
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_TRUE(Is(doc.error(), ErrJsonSyntax)) << text;
  }
}

// The target that ReadSample fills. A member that is missing or null keeps the initial value given
// here, which is what the tests compare against.
struct Sample {
  std::string name;
  int64_t count = 0;
  bool enabled = false;
  // Optional, so that an absent or null ratio can be told from a ratio of 0.
  std::optional<double> ratio;
  std::vector<std::string> tags;
  std::string inner;
};

// Fills s from an object with one nested object. The handlers hold references to s and rules,
// which is sound because ReadJsonObject calls them before it returns. With the default rules,
// unknown members are refused.
Status ReadSample(const JsonValue& root, Sample& s, const JsonObjectRules& rules = {}) {
  return ReadJsonObject(root,
                        {
                            {"name", JsonInto(&s.name)},
                            {"count", JsonInto(&s.count)},
                            {"enabled", JsonInto(&s.enabled)},
                            {"ratio", JsonInto(&s.ratio)},
                            {"tags", JsonInto(&s.tags)},
                            {"nested",
                             [&](const JsonValue& v) {
                               // Rules cover one object level, so they are handed on here;
                               // otherwise the nested object would be read with the defaults
                               // whatever the caller chose.
                               return ReadJsonObject(v, {{"inner", JsonInto(&s.inner)}}, rules);
                             }},
                        },
                        rules);
}

TEST(JsonReaderTest, StrictObjectReading) {
  Result<JsonDocument> doc =
      JsonDocument::Parse(R"({"name":"first","count":7,"name":"last","enabled":null,"ratio":0.5,)"
                          R"("tags":["a",null,"c"],"nested":{"inner":"x"}})");
  ASSERT_TRUE(doc.has_value());
  Sample s;
  // Set to true beforehand because the default is false: a null wrongly stored as false would
  // otherwise go unnoticed.
  s.enabled = true;
  ASSERT_TRUE(ReadSample(doc->root(), s).has_value());
  EXPECT_EQ(s.name, "last");  // the last duplicate wins
  EXPECT_EQ(s.count, 7);
  EXPECT_TRUE(s.enabled);  // null leaves the member unset
  EXPECT_EQ(s.ratio, 0.5);
  // The null element keeps its place as an empty string, so three elements in give three out and
  // positions do not shift.
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(s.inner, "x");
}

TEST(JsonReaderTest, StrictObjectRefusals) {
  struct Case {
    std::string_view text;
    const Error* sentinel;
    std::string_view message;  // empty: not checked
  };
  // An unknown member is refused even when its value is null, as "deep" shows one level down.
  // 9223372036854775808 is one more than the largest int64, so it is well-formed JSON but does not
  // fit count.
  const Case cases[] = {
      {R"({"other":1})", &ErrJsonUnknownMember, R"(json: unknown field "other")"},
      {R"({"Name":"x"})", &ErrJsonUnknownMember, R"(json: unknown field "Name")"},
      {R"({"nested":{"inner":"x","deep":null}})", &ErrJsonUnknownMember,
       R"(json: unknown field "deep")"},
      {R"({"count":5.0})", &ErrJsonType, ""},
      {R"({"count":1e3})", &ErrJsonType, ""},
      {R"({"count":"5"})", &ErrJsonType, ""},
      {R"({"count":9223372036854775808})", &ErrJsonType, ""},
      {R"({"name":5})", &ErrJsonType, ""},
      {R"({"enabled":"true"})", &ErrJsonType, ""},
      {R"({"tags":"a"})", &ErrJsonType, ""},
      {R"({"tags":[1]})", &ErrJsonType, ""},
      {R"({"nested":[]})", &ErrJsonType, ""},
      {R"([])", &ErrJsonType, ""},
  };
  for (const Case& c : cases) {
    Result<JsonDocument> doc = JsonDocument::Parse(c.text);
    // Each text here must parse, which proves that the refusal comes from the object reader and
    // not from the syntax check.
    ASSERT_TRUE(doc.has_value()) << c.text;
    // A new Sample for each case keeps one row's values from leaking into the next.
    Sample s;
    Status st = ReadSample(doc->root(), s);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_TRUE(Is(st.error(), *c.sentinel)) << c.text << ": " << st.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

TEST(JsonReaderTest, RepeatedMembersLastOneWinsWhole) {
  struct Case {
    std::string_view text;
    std::string name;
    std::optional<double> ratio;
    std::string inner;
  };
  // Applying occurrences one after another would fail these rows: 5 then null would leave ratio at
  // 5, since null stores nothing, and "name":5 would stop the read with a type error before "ok"
  // was reached.
  const Case cases[] = {
      // A last null unsets what an earlier occurrence set.
      {R"({"ratio":5,"ratio":null})", "", std::nullopt, ""},
      {R"({"ratio":null,"ratio":5})", "", 5, ""},
      // A last object replaces the earlier one whole, nothing is merged.
      {R"({"nested":{"inner":"x"},"nested":{}})", "", std::nullopt, ""},
      {R"({"nested":{"inner":"x"},"nested":{"inner":"y"}})", "", std::nullopt, "y"},
      // Earlier occurrences are not read at all, whatever they hold.
      {R"({"name":5,"name":"ok","nested":null,"nested":{"inner":"z"}})", "ok", std::nullopt, "z"},
  };
  for (const Case& c : cases) {
    Result<JsonDocument> doc = JsonDocument::Parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    Sample s;
    ASSERT_TRUE(ReadSample(doc->root(), s).has_value()) << c.text;
    EXPECT_EQ(s.name, c.name) << c.text;
    EXPECT_EQ(s.ratio, c.ratio) << c.text;
    EXPECT_EQ(s.inner, c.inner) << c.text;
  }
  // An unknown member still fails in document order, repeated or not.
  Result<JsonDocument> doc = JsonDocument::Parse(R"({"name":"a","x":1,"name":"b"})");
  ASSERT_TRUE(doc.has_value());
  Sample s;
  Status st = ReadSample(doc->root(), s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrJsonUnknownMember));
}

// Numbers read back as the canonical writer writes them: negative zero and
// whole numbers beyond the 64-bit integers are doubles.
TEST(JsonReaderTest, NumbersReadBackAsWritten) {
  struct Case {
    std::string_view text;
    double as_double;
    // Empty means that GetInt64 must fail, and with ErrJsonType.
    std::optional<int64_t> as_int64;
  };
  // The rows straddle the integer limits. -9223372036854776000 lies 192 below the smallest int64,
  // and doubles there are 2048 apart, so it rounds to -9223372036854775808.0 while the integer
  // getter still refuses it. 18446744073709551616 is one past the largest uint64. -0.0 is refused
  // as an integer for its fraction, although its value is zero. 9223372036854775807 stays exact as
  // an int64 even though its double is rounded.
  const Case cases[] = {
      {"-0", -0.0, 0},
      {"0", 0.0, 0},
      {"-0.0", -0.0, std::nullopt},
      {"100000000000000000000", 1e20, std::nullopt},
      {"999999999999999900000", 999999999999999900000.0, std::nullopt},
      {"-9223372036854776000", -9223372036854775808.0, std::nullopt},
      {"-9223372036854775809", -9223372036854775808.0, std::nullopt},
      {"18446744073709551616", 18446744073709551616.0, std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, INT64_MAX},
  };
  // These tokens all fit a double, so strict and lenient parsing must give the same results.
  for (bool lenient : {false, true}) {
    for (const Case& c : cases) {
      // Alone, and among strings and dates that look alike.
      const std::string nested = std::string(R"({"t":"2026-03-04T05:06:07-00:00","s":"-0,",)") +
                                 R"("a":[1,-0.5,{"v":)" + std::string(c.text) + "}]}";
      // The nested text puts -0 inside a string and a date, and other numbers ahead of the one
      // under test, so the special tokens must be found among lookalikes.
      for (const std::string& text : {std::string(c.text), nested}) {
        Result<JsonDocument> doc =
            lenient ? JsonDocument::ParseLenient(text) : JsonDocument::Parse(text);
        ASSERT_TRUE(doc.has_value()) << text << ": " << doc.error().message();
        JsonValue v = doc->root();
        // For the nested text, v is narrowed from the root to the member "v" of the third array
        // element; for the bare text the root is already the number.
        if (text != c.text) {
          std::vector<JsonValue> items;
          ASSERT_TRUE(v.ForEachMember([&](std::string_view name, const JsonValue& m) -> Status {
                         if (name == "a") items = *m.GetArray();
                         return Ok();
                       }).has_value());
          // Must come before items[1] and items[2] are indexed, and also catches the case where
          // member "a" was never visited.
          ASSERT_EQ(items.size(), 3u);
          ASSERT_TRUE(items[2]
                          .ForEachMember([&](std::string_view, const JsonValue& m) -> Status {
                            v = m;
                            return Ok();
                          })
                          .has_value());
          // Begins with the same characters as -0 but is an ordinary number and must keep its
          // fraction.
          EXPECT_EQ(*items[1].GetDouble(), -0.5);
        }
        EXPECT_EQ(v.type(), JsonType::kNumber) << text;
        Result<double> d = v.GetDouble();
        ASSERT_TRUE(d.has_value()) << text;
        EXPECT_EQ(*d, c.as_double) << text;
        // Needed beside the comparison above because -0.0 == 0.0 is true, so equality alone would
        // accept a lost sign.
        EXPECT_EQ(std::signbit(*d), std::signbit(c.as_double)) << text;
        Result<int64_t> i = v.GetInt64();
        // Turns a failed Result into an empty optional, so that one comparison covers both the
        // value and the refusal.
        EXPECT_EQ(i.has_value() ? std::optional<int64_t>(*i) : std::nullopt, c.as_int64) << text;
        if (!i.has_value()) {
          EXPECT_TRUE(Is(i.error(), ErrJsonType)) << text;
        }
      }
    }
  }
  // A lenient document keeps counting numbers past one it cannot hold.
  Result<JsonDocument> doc = JsonDocument::ParseLenient("[1e400,-0,100000000000000000000,-0]");
  ASSERT_TRUE(doc.has_value());
  std::vector<JsonValue> items = *doc->root().GetArray();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(items[0].GetDouble().has_value());
  // A -0 stands on each side of the oversized integer, so a count that slips at either special
  // number shows up as a lost sign.
  EXPECT_TRUE(std::signbit(*items[1].GetDouble()));
  EXPECT_EQ(*items[2].GetDouble(), 1e20);
  EXPECT_TRUE(std::signbit(*items[3].GetDouble()));
  // Lists the array a second time to show that the elements still carry their notes, and that -0
  // is plain 0 as an integer.
  EXPECT_EQ(*doc->root().GetArray().value()[3].GetInt64(), 0);
  EXPECT_EQ(*doc->root().ArraySize(), 4u);
  EXPECT_FALSE(items[0].ArraySize().has_value());
}

TEST(JsonReaderTest, CallerSuppliesUnknownMemberText) {
  Result<JsonDocument> doc = JsonDocument::Parse(R"({"x":1})");
  ASSERT_TRUE(doc.has_value());
  Sample s;
  Status st = ReadSample(doc->root(), s, JsonObjectRules::RefuseUnknown("invalid configuration"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid configuration");
  // Replacing the text keeps the cause, so code can still tell an unknown member from other
  // failures.
  EXPECT_TRUE(Is(st.error(), ErrJsonUnknownMember));
}

TEST(JsonReaderTest, IntegerGetters) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> as_int64;
    std::optional<uint64_t> as_uint64;
  };
  // The two getters part at the sign and at 2^63: -1 fits just int64, and 9223372036854775808 fits
  // just uint64. 5.0 and 1e3 are whole in value but are not integer tokens, so both getters refuse
  // them.
  const Case cases[] = {
      {"5", 5, 5},
      {"-0", 0, 0},
      {"-1", -1, std::nullopt},
      {"5.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, 18446744073709551615u},
      {"\"5\"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<JsonDocument> doc = JsonDocument::Parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    Result<int64_t> i = doc->root().GetInt64();
    Result<uint64_t> u = doc->root().GetUint64();
    EXPECT_EQ(i.has_value() ? std::optional<int64_t>(*i) : std::nullopt, c.as_int64) << c.text;
    EXPECT_EQ(u.has_value() ? std::optional<uint64_t>(*u) : std::nullopt, c.as_uint64) << c.text;
  }
  // 2147483648 is one past the largest 32-bit int. It fits int64, so the refusal must come from
  // the narrower target of the handler, which is called directly here without an object around it.
  int small = 0;
  Result<JsonDocument> big = JsonDocument::Parse("2147483648");
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(JsonInto(&small)(big->root()).has_value());
}

TEST(JsonReaderTest, ValuesAndViews) {
  Result<JsonDocument> doc = JsonDocument::Parse(
      R"({ "s": "a\u00e9\n", "d": 2, "b": true, "m": {"k": [1, {"z": null}]} })");
  ASSERT_TRUE(doc.has_value());
  JsonValue root = doc->root();
  // The document owns its contents through a unique_ptr, so a move hands over the pointer and
  // leaves the contents where root already points.
  JsonDocument moved = std::move(*doc);  // values stay valid across a move
  std::vector<std::string> names;
  ASSERT_TRUE(root.ForEachMember([&](std::string_view name, const JsonValue& v) -> Status {
                    // Copies the name into a string of its own, so the list does not depend on the
                    // view passed to the callback.
                    names.emplace_back(name);
                    if (name == "s") {
                      // The raw string gives the parser the escape sequences themselves, whereas
                      // this ordinary literal holds the decoded characters. EXPECT is used in
                      // these callbacks because ASSERT returns without a value and would not
                      // compile in a function returning Status.
                      EXPECT_EQ(*v.GetString(), "a\u00e9\n");
                    }
                    if (name == "d") {
                      EXPECT_EQ(*v.GetDouble(), 2.0);
                    }
                    if (name == "b") {
                      EXPECT_TRUE(*v.GetBool());
                    }
                    if (name == "m") {
                      EXPECT_EQ(v.type(), JsonType::kObject);
                      // The spaces of the source text are dropped, while the nested null is kept.
                      EXPECT_EQ(v.ToCompactJson(), R"({"k":[1,{"z":null}]})");
                    }
                    return Ok();
                  })
                  .has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"s", "d", "b", "m"}));
}

TEST(JsonReaderTest, DocumentsKeepTheirContentWhileOthersComeAndGo) {
  Result<JsonDocument> outer = JsonDocument::Parse(R"({"a":"outer","n":[1,2]})");
  ASSERT_TRUE(outer.has_value());
  std::string seen;
  // Reading one document while parsing, failing and dropping others.
  ASSERT_TRUE(outer->root()
                  .ForEachMember([&](std::string_view name, const JsonValue& v) -> Status {
                    // The first text is longer than the outer strings, so a parser shared with
                    // outer would overwrite them; the second fails, which must not disturb outer
                    // either. Each inner document is destroyed at the end of its pass, before v is
                    // read.
                    for (std::string_view text : {R"({"a":"a much longer inner text"})", "{"}) {
                      Result<JsonDocument> inner = JsonDocument::Parse(text);
                      if (inner) {
                        // The text is already compact, so writing it back must reproduce it
                        // exactly.
                        EXPECT_EQ(inner->root().ToCompactJson(), text);
                      }
                    }
                    seen += std::string(name) + "=" + v.ToCompactJson() + ";";
                    return Ok();
                  })
                  .has_value());
  EXPECT_EQ(seen, R"(a="outer";n=[1,2];)");
  // Parsed while outer is still alive, so it needs a parser of its own; outer is read again
  // afterwards to prove it.
  Result<JsonDocument> other = JsonDocument::Parse(R"(["x"])");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(outer->root().ToCompactJson(), R"({"a":"outer","n":[1,2]})");

  // A document read and destroyed on another thread.
  std::thread([doc = std::move(*outer)] {
    EXPECT_EQ(doc.root().ToCompactJson(), R"({"a":"outer","n":[1,2]})");
    // Parses on the new thread while doc still holds the parser it got on the first one.
    Result<JsonDocument> there = JsonDocument::Parse("[1]");
    EXPECT_TRUE(there.has_value());
  }).join();
  // Read after join, once the moved document has ended its life on the other thread, to show that
  // this thread's document is unaffected.
  EXPECT_EQ(other->root().ToCompactJson(), R"(["x"])");
}

TEST(JsonReaderTest, LenientReadingSkipsUnknownMembersAndHugeNumbers) {
  const std::string_view line =
      R"({"name":"ok","s":"q\"1e999","big":1e400,"huge":-99999999999999999999999,)"
      R"("count":3,"extra":{"x":[123456789012345678901234567890]}})";
  // Just 1e400 makes the strict parse fail: the long integers under "huge" and "x" still fit a
  // double. The 1e999 belongs to a string, after an escaped quote, and must not be taken for a
  // number.
  EXPECT_FALSE(JsonDocument::Parse(line).has_value());

  Result<JsonDocument> doc = JsonDocument::ParseLenient(line);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  std::string name, s;
  int64_t count = 0;
  // "big", "huge" and "extra" are not declared here, so they are skipped without being read and
  // their numbers cannot fail the line.
  ASSERT_TRUE(
      ReadJsonObject(doc->root(),
                     {{"name", JsonInto(&name)}, {"count", JsonInto(&count)}, {"s", JsonInto(&s)}},
                     JsonObjectRules::IgnoreUnknown())
          .has_value());
  EXPECT_EQ(name, "ok");
  EXPECT_EQ(s, "q\"1e999");
  EXPECT_EQ(count, 3);

  // A known member holding such a number still fails, as a number.
  std::string as_string;
  double as_double = 0;
  // The document is the same as before; the out-of-range number fails now because a handler asks
  // for it.
  Status st = ReadJsonObject(doc->root(), {{"big", JsonInto(&as_double)}},
                             JsonObjectRules::IgnoreUnknown());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrJsonType));
  st = ReadJsonObject(doc->root(), {{"huge", JsonInto(&as_string)}},
                      JsonObjectRules::IgnoreUnknown());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrJsonType));

  // Lenient parsing is still one well-formed value.
  for (std::string_view bad :
       {"{\"a\":1e400", "{\"a\":1e400} x", "{\"a\":--1}", "{\"a\":01e400}", "[1e400 1]"}) {
    // Four of these texts hold a number such as 1e400 next to a real error: a missing brace,
    // trailing text, a leading zero or a missing comma. Tolerating the number must not hide the
    // error beside it.
    EXPECT_FALSE(JsonDocument::ParseLenient(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace skelmir::base
