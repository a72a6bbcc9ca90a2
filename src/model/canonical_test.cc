/*
 * Fixes the encoder's output to literal texts: a whole batch with its digest, a whole transition,
 * and the separate rules for optional members, numbers, escapes, key order and time offsets. The
 * batch tests start from the example batch, change a few fields and then compare or search the
 * encoded text. Input that cannot be encoded must make the digest fail as well.
 */
#include "model/canonical.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "model/decode.h"
#include "model/model_testutil.h"

namespace skelmir::model {
namespace {

using testing::ExampleBatch;
using testing::ExampleTransition;

constexpr char kExampleJSON[] =
    R"({"version":1,"source_id":"web-01","stream_id":"caddy.access","sequence":7,)"
    R"("observed_at":"2026-03-04T05:06:07.25Z","signal":"logs","records":[{"timestamp":)"
    R"("2026-03-04T05:06:07Z","name":"caddy.http.request","severity":"info","attributes":)"
    R"({"http.route":"/a\u0026b","status":"200"}}]})";
// If the JSON comparison holds and this one does not, the encoding is unchanged and the digest
// step is what moved.
constexpr char kExampleDigest[] =
    "67a4646b4d576e02e6b2e3d36e4b873244b13b9397308a3598190547382390e1";

// The encoding of the example batch's only record after `change`.
std::string RecordJSON(void (*change)(Observation&)) {
  Batch b = ExampleBatch();
  change(b.records[0]);
  auto encoded = EncodeBatch(b);
  EXPECT_TRUE(encoded);
  // Cuts from just after the first [ to just before the closing ]}, which are the 2 characters
  // taken off the length. This works because nothing before the records holds a [ and the example
  // has a single record.
  const size_t start = encoded->find("[") + 1;
  return encoded->substr(start, encoded->size() - start - 2);
}

TEST(CanonicalTest, WorkedExample) {
  auto encoded = EncodeBatch(ExampleBatch());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kExampleJSON);
  auto digest = ExampleBatch().Digest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, kExampleDigest);
}

// The first case empties both optional members that the example sets, which leaves the two that
// are always written. The second sets the others, with 0 as the value, to show that a present zero
// is kept where an empty string is dropped.
TEST(CanonicalTest, OptionalMembersAndOrder) {
  EXPECT_EQ(RecordJSON([](Observation& o) {
              o.severity = "";
              o.attributes.clear();
            }),
            R"({"timestamp":"2026-03-04T05:06:07Z","name":"caddy.http.request"})");
  EXPECT_EQ(RecordJSON([](Observation& o) {
              o.attributes.clear();
              o.body = "b";
              o.value = 0;
              o.trace_id = "t";
              o.span_id = "s";
              o.correlation_id = "c";
            }),
            R"({"timestamp":"2026-03-04T05:06:07Z","name":"caddy.http.request",)"
            R"("severity":"info","body":"b","value":0,"trace_id":"t","span_id":"s",)"
            R"("correlation_id":"c"})");
}

// The cases lie on both sides of the points where the form changes: 1e20 is written out in digits
// but 1e21 with an exponent, and 0.000001 in digits but 0.0000001 as 1e-7. Negative zero keeps its
// sign.
TEST(CanonicalTest, Values) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},           {5, "5"},
      {0.5, "0.5"},       {-2.25, "-2.25"},       {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {0.000001, "0.000001"}, {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"}, {1e-10, "1e-10"},       {2.5e300, "2.5e+300"},
      {0.1, "0.1"},
  };
  for (const Case& c : cases) {
    Batch b = ExampleBatch();
    b.records[0].value = c.value;
    // Without attributes, value is the record's last member, so the searched text can end in the
    // closing brace. Otherwise a wanted 5 would also match the start of 50.
    b.records[0].attributes.clear();
    auto encoded = EncodeBatch(b);
    ASSERT_TRUE(encoded);
    EXPECT_NE(encoded->find(std::string("\"value\":") + c.want + "}"), std::string::npos)
        << c.want << " in " << *encoded;
  }
}

TEST(CanonicalTest, TextEscapes) {
  Batch b = ExampleBatch();
  b.records[0].attributes.clear();
  b.records[0].body =
      std::string("q\" b\\ \b\f\n\r\t \x01\x1f <>& \xe2\x80\xa8\xe2\x80\xa9 / \x7f ") +
      "\xc3\xa9 \xff \xed\xa0\x80 \xc0\xaf";
  auto encoded = EncodeBatch(b);
  ASSERT_TRUE(encoded);
  const std::string want =
      R"("body":"q\" b\\ \b\f\n\r\t \u0001\u001f \u003c\u003e\u0026 \u2028\u2029 / )"
      "\x7f \xc3\xa9 "
      R"(\ufffd \ufffd\ufffd\ufffd \ufffd\ufffd")";
  EXPECT_NE(encoded->find(want), std::string::npos) << *encoded;
}

TEST(CanonicalTest, AttributeKeysSortedByBytes) {
  Batch a = ExampleBatch();
  // Z (0x5a) comes before a (0x61), a before the longer ab, and é last, since its first byte is
  // 0xc3. That last place holds only when bytes compare as unsigned.
  a.records[0].attributes = {{"b", "1"}, {"a", "2"}, {"ab", "3"}, {"\xc3\xa9", "4"}, {"Z", "5"}};
  auto encoded = EncodeBatch(a);
  ASSERT_TRUE(encoded);
  EXPECT_NE(encoded->find(R"("attributes":{"Z":"5","a":"2","ab":"3","b":"1","é":"4"})"),
            std::string::npos)
      << *encoded;
}

// A zero fraction leaves no point, one nanosecond takes all nine digits, and 120 ms is shortened
// to .12. The last argument of Date is the offset in minutes, so 120 gives +02:00 and -330 gives
// -05:30. The clock fields are already local to that offset, which is why the hour stays 05.
TEST(CanonicalTest, TimesKeepTheirOffset) {
  struct Case {
    base::Time time;
    const char* want;
  } cases[] = {
      {base::Time::Date(2026, 3, 4, 5, 6, 7, 0), "2026-03-04T05:06:07Z"},
      {base::Time::Date(2026, 3, 4, 5, 6, 7, 1), "2026-03-04T05:06:07.000000001Z"},
      {base::Time::Date(2026, 3, 4, 5, 6, 7, 120 * base::kMillisecond, 120),
       "2026-03-04T05:06:07.12+02:00"},
      {base::Time::Date(2026, 3, 4, 5, 6, 7, 0, -330), "2026-03-04T05:06:07-05:30"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendTimeJSON(out, c.time));
    EXPECT_EQ(out, std::string("\"") + c.want + "\"");
  }
}

TEST(CanonicalTest, UnencodableRecordsFailDigestWithoutCause) {
  Batch nan = ExampleBatch();
  nan.records[0].value = std::numeric_limits<double>::quiet_NaN();
  Batch year = ExampleBatch();
  year.records[0].timestamp = base::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  // Each batch differs from the valid example in one field of its record. The digest error has a
  // fixed message and no causes, so the encoder's own error is not passed on.
  for (const Batch& b : {nan, year}) {
    EXPECT_FALSE(EncodeBatch(b));
    auto digest = b.Digest();
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(), "encode batch digest");
    EXPECT_TRUE(digest.error().causes().empty());
  }
  AlertTransition t = ExampleTransition();
  t.window_start = base::Time::Date(-1, 1, 1, 0, 0, 0, 0);
  auto digest = t.Digest();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "encode alert transition digest");
}

TEST(CanonicalTest, AlertTransitionEncoding) {
  AlertTransition t = ExampleTransition();
  auto encoded = EncodeAlertTransition(t);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"({"version":1,"rule_id":"high-errors","rule_revision":3,"agent_epoch":")" +
                          std::string(32, 'a') +
                          R"(","sequence":5,"stream_id":"caddy.access","batch_sequence":7,)"
                          R"("segment_digest":")" +
                          std::string(64, '0') +
                          R"(","window_start":"2026-03-04T05:01:07.25Z","window_end":)"
                          R"("2026-03-04T05:06:07.25Z","state":"matched","observed_at":)"
                          R"("2026-03-04T05:06:07.25Z"})");
  auto digest = t.Digest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 64u);
  // The digest covers the encoded bytes, so an equal digest after decoding shows that no member
  // was lost or altered on the way.
  auto decoded = DecodeAlertTransition(*encoded, UnknownMembers::kRefuse);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->Digest(), *digest);
}

}  // namespace
}  // namespace skelmir::model
