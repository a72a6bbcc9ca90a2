/*
 * Pins down how OTLP values, keys, timestamps and IDs become the text stored on a record, and
 * which inputs are refused. The small builders make protobuf values in memory, so the conversion
 * functions are called directly without encoding a request. Most tests walk a table of inputs,
 * with exact error messages as part of the expectation. Limits are probed at the last accepted
 * size and one step past it, so a changed bound shows up here first.
 */
#include "otlp/attributes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace skelmir::otlp {
namespace {

using common_pb::AnyValue;

AnyValue Str(const std::string& s) {
  AnyValue v;
  v.set_string_value(s);
  return v;
}
AnyValue Int(int64_t i) {
  AnyValue v;
  v.set_int_value(i);
  return v;
}
AnyValue Array(std::initializer_list<AnyValue> values) {
  AnyValue v;
  // With an empty list the loop never runs and the array case is never selected, so the result is
  // a value with no case set, not an empty array.
  for (const AnyValue& e : values) *v.mutable_array_value()->add_values() = e;
  return v;
}
AnyValue KvList(std::initializer_list<std::pair<std::string, AnyValue>> entries) {
  AnyValue v;
  // Entries are appended in the order given and repeated keys are kept, which lets a test send
  // duplicates that a map could not hold.
  for (const auto& [k, e] : entries) {
    auto* kv = v.mutable_kvlist_value()->add_values();
    kv->set_key(k);
    *kv->mutable_value() = e;
  }
  return v;
}
// `depth` arrays around a string: depth 0 is the string itself.
AnyValue Nested(int depth) {
  AnyValue v = Str("x");
  // The braces copy the current value into the list before v is overwritten, so Nested(2) gives
  // [["x"]].
  for (int i = 0; i < depth; ++i) v = Array({v});
  return v;
}

TEST(AnyValueTextTest, RendersEachKind) {
  AnyValue boolean, dbl, whole, bytes, empty, denied_inside;
  boolean.set_bool_value(false);
  dbl.set_double_value(2.5);
  whole.set_double_value(3.0);
  bytes.set_bytes_value(std::string("\x0a\xff", 2));
  // One denied key and one repeated key: the first must vanish from the JSON and the second must
  // keep only its later value, "b".
  denied_inside = KvList({{"Authorization", Str("Bearer x")}, {"k", Str("a")}, {"k", Str("b")}});
  struct Case {
    const char* name;
    AnyValue value;
    std::string text;
  } cases[] = {
      {"string", Str("plain <text>"), "plain <text>"},
      {"bool", boolean, "false"},
      {"int", Int(-42), "-42"},
      {"double", dbl, "2.5"},
      {"whole double", whole, "3"},
      {"bytes as hex", bytes, "0aff"},
      {"no case set", empty, ""},
      {"array", Array({Int(1), Int(2), Str("a")}), "[1,2,\"a\"]"},
      {"kvlist in key order",
       KvList({{"b",
                [] {
                  AnyValue t;
                  t.set_bool_value(true);
                  return t;
                }()},
               {"a", Int(1)}}),
       "{\"a\":1,\"b\":true}"},
      {"kvlist drops denied and keeps last", denied_inside, "{\"k\":\"b\"}"},
      {"escapes inside JSON", Array({Str("<&>")}), "[\"\\u003c\\u0026\\u003e\"]"},
      {"nested to depth 8", Nested(8), "[[[[[[[[\"x\"]]]]]]]]"},
  };
  for (const Case& c : cases) {
    auto text = AnyValueText(&c.value, kMaxValueBytes);
    // Stops at the first refusal, because the next line reads the text and there is none after an
    // error.
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.name;
  }
  // A null pointer is valid input and reads the same as a value with no case set.
  auto absent = AnyValueText(nullptr, kMaxValueBytes);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, "");
}

TEST(AnyValueTextTest, RefusesValuesOutsideTheLimits) {
  AnyValue nan, big_bytes, max_bytes, long_array, long_list, nul;
  nan.set_double_value(std::numeric_limits<double>::quiet_NaN());
  big_bytes.set_bytes_value(std::string(2049, 'b'));
  // Two hex digits stand for each byte, so 2,048 bytes give 4,096 characters, which just fits the
  // limit of 4,096 used below.
  max_bytes.set_bytes_value(std::string(2048, 'b'));
  for (int i = 0; i < 65; ++i) *long_array.mutable_array_value()->add_values() = Int(i);
  for (int i = 0; i < 65; ++i) {
    auto* kv = long_list.mutable_kvlist_value()->add_values();
    kv->set_key("password" + std::to_string(i));  // counted before denied keys go
  }
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "a" and be accepted.
  nul.set_string_value(std::string("a\0b", 3));
  struct Case {
    const char* name;
    AnyValue value;
    // The limit applies to the finished text, so JSON punctuation counts: ["abcdefg"] is 7 letters
    // plus 4 quotes and brackets, 11 in all, and one more letter makes 12.
    size_t limit;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"NaN", nan, 4096, "OTLP value is not finite"},
      {"NaN inside an array", Array({nan}), 4096, "OTLP value is not finite"},
      {"2,049 bytes", big_bytes, 4096, "OTLP byte value exceeds accepted bounds"},
      {"2,048 bytes", max_bytes, 4096, nullptr},
      {"65 elements", long_array, 4096, "OTLP array exceeds element limit"},
      {"65 entries", long_list, 4096, "OTLP key-value list exceeds element limit"},
      {"depth 9", Nested(9), 4096, "OTLP value exceeds nesting limit"},
      {"string over the limit", Str(std::string(11, 'a')), 10,
       "OTLP string value exceeds accepted bounds"},
      {"string at the limit", Str(std::string(10, 'a')), 10, nullptr},
      {"invalid UTF-8", Str("\xff"), 10, "OTLP string value exceeds accepted bounds"},
      {"NUL byte", nul, 10, "OTLP string value exceeds accepted bounds"},
      {"JSON over the limit", Array({Str("abcdefgh")}), 11, "OTLP value exceeds accepted bounds"},
      {"JSON at the limit", Array({Str("abcdefg")}), 11, nullptr},
  };
  for (const Case& c : cases) {
    auto text = AnyValueText(&c.value, c.limit);
    if (c.error == nullptr) {
      EXPECT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
    } else {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error().message(), c.error) << c.name;
    }
  }
}

TEST(DeniedKeyTest, DropsKeysThatNameSecrets) {
  for (const char* key :
       {"Authorization", "Proxy-Authorization", "x-api-key", "X-Api-Key", "db/password",
        "db.password.hash", "user_cookie_name", "Set-Cookie", "client.secret", "APIKEY",
        "refresh-token", "token", "X-Auth-Token", "auth.token", "JWT", "private-key", "credential",
        "Session", "X-AUTHOR\u0130ZATION"}) {
    EXPECT_TRUE(DeniedKey(key)) << key;
  }
  // Near misses that must stay: "session.id" passes although "Session" alone is denied, and
  // "input_tokens" passes although "token" is denied.
  for (const char* key : {"service.name", "session.id", "gen_ai.usage.input_tokens", "user.id",
                          "http.request.method", "keyspace", "credentials_expiry_days"}) {
    EXPECT_FALSE(DeniedKey(key)) << key;
  }
}

TEST(AddAttributeTest, EnforcesBoundsAndTheKeyLimit) {
  Attributes attributes;
  // Fills the map to exactly 64 keys, k0 to k63, so k64 below is the first one too many.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(AddAttribute(attributes, "k" + std::to_string(i), "v"));
  // Replacing stays allowed at the limit; a 65th key does not.
  EXPECT_TRUE(AddAttribute(attributes, "k0", "replaced"));
  EXPECT_EQ(attributes["k0"], "replaced");
  auto full = AddAttribute(attributes, "k64", "v");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "OTLP record exceeds attribute limit");

  // A separate map, so that the refusals below cannot come from the full key count.
  Attributes fresh;
  // Each pair breaks one rule: empty key, key over 128 bytes, value over 4,096 bytes, key that is
  // not UTF-8, value with a NUL.
  for (auto [key, value] : {std::pair<std::string, std::string>{"", "v"},
                            {std::string(129, 'k'), "v"},
                            {"k", std::string(4097, 'v')},
                            {"bad\xff", "v"},
                            {"k", std::string("a\0b", 3)}}) {
    auto s = AddAttribute(fresh, key, value);
    ASSERT_FALSE(s) << key.size();
    EXPECT_EQ(s.error().message(), "OTLP attribute exceeds accepted bounds");
  }
  // Both sizes sit exactly on their bounds, which are inclusive.
  EXPECT_TRUE(AddAttribute(fresh, std::string(128, 'k'), std::string(4096, 'v')));
  // The JSON variant reports an oversized value with its own message, so the two sources of
  // failure can be told apart.
  auto json = AddJSONAttribute(fresh, "metric.bucket_counts", std::string(4097, '1'));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "OTLP structured attribute exceeds accepted bounds");
}

TEST(TimestampTest, AcceptsTheSignedNanosecondRange) {
  EXPECT_EQ(Timestamp(0).error().message(), "OTLP timestamp is required");
  // 2^63 is the first count that a signed 64-bit integer cannot hold; one less is the last
  // accepted time, in the year 2262.
  EXPECT_EQ(Timestamp(uint64_t{1} << 63).error().message(),
            "OTLP timestamp exceeds supported range");
  auto last = Timestamp((uint64_t{1} << 63) - 1);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last->FormatRFC3339Nano(), "2262-04-11T23:47:16.854775807Z");
  // Trailing zeros of the fraction are dropped: 1,500,000,000 ns prints as 01.5, not 01.500000000.
  EXPECT_EQ(*Timestamp(1'500'000'000)->FormatRFC3339Nano(), "1970-01-01T00:00:01.5Z");
}

TEST(IdentifierTest, HexOfTheRequiredLength) {
  // An empty identifier means none was sent and gives empty text; any other length than the one
  // asked for is an error.
  EXPECT_EQ(*Identifier("", 8), "");
  EXPECT_EQ(*Identifier(std::string("\x01\x02\x03\x04\x05\x06\x07\xff", 8), 8), "01020304050607ff");
  EXPECT_EQ(Identifier(std::string(15, 'a'), 16).error().message(),
            "OTLP identifier has invalid length");
}

TEST(DecimalTextTest, ShortestGeneralForm) {
  // Plain digits are used from 0.0001 up to 100000 here, while 1e6 and 1.5e-5 switch to an
  // exponent of at least two digits.
  for (auto [value, text] : {std::pair<double, const char*>{0.25, "0.25"},
                             {100000, "100000"},
                             {1e6, "1e+06"},
                             {1.5e-5, "1.5e-05"},
                             {0.0001, "0.0001"},
                             {12.5, "12.5"}}) {
    EXPECT_EQ(DecimalText(value), text);
  }
}

}  // namespace
}  // namespace skelmir::otlp
