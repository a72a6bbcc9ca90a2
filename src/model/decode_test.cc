/*
 * Checks decoding against the encoder and against hand-written JSON. Encoded batches must decode
 * to equal ones and encode again to the same bytes, while the written texts cover absent, null,
 * repeated and unknown members, trailing data, the record limit and wrong types. Where a failure
 * has an identity that callers can test for, the tests check it; for wrong types and times,
 * failing is enough. Several accepted texts leave members out, since decoding does not validate.
 */
#include "model/decode.h"

#include <cmath>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "model/canonical.h"
#include "model/envelope.h"
#include "model/model_testutil.h"

namespace skelmir::model {
namespace {

using testing::ExampleBatch;

// Puts `text` unescaped into a fixed batch whose members stand in the encoder's order. For a time
// already in the encoder's form, the result is therefore also what encoding the decoded batch
// gives, and OffsetsAreKept compares the two on that ground.
std::string WithObservedAt(const std::string& text) {
  return R"({"version":1,"source_id":"web-01","stream_id":"caddy.access","sequence":7,)"
         R"("observed_at":")" +
         text +
         R"(","signal":"logs","records":[{"timestamp":"2026-03-04T05:06:07Z",)"
         R"("name":"caddy.http.request"}]})";
}

TEST(DecodeTest, RoundTripsTheCanonicalEncoding) {
  auto encoded = EncodeBatch(ExampleBatch());
  ASSERT_TRUE(encoded);
  auto decoded = DecodeBatch(*encoded, UnknownMembers::kRefuse);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*EncodeBatch(*decoded), *encoded);
  // Comparing the structs also catches a difference that the encoder would not write out.
  EXPECT_EQ(*decoded, ExampleBatch());
}

// Decoding stops at a batch's record limit rather than building records
// that validation would refuse.
TEST(DecodeTest, RecordsPastTheLimitAreRefusedUnbuilt) {
  // Each record is {}, which reads as an empty record, so the number of records is all that
  // differs between the two calls.
  auto batch = [](int records) {
    std::string json = R"({"version":1,"signal":"logs","records":[)";
    for (int i = 0; i < records; ++i) json += i == 0 ? "{}" : ",{}";
    return json + "]}";
  };
  auto at_limit = DecodeBatch(batch(5000), UnknownMembers::kRefuse);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->records.size(), 5000u);
  auto over = DecodeBatch(batch(5001), UnknownMembers::kRefuse);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrTooManyRecords)) << over.error().message();
}

TEST(DecodeTest, OffsetsAreKept) {
  auto z = DecodeBatch(WithObservedAt("2026-03-04T05:06:07Z"), UnknownMembers::kRefuse);
  auto plus0 = DecodeBatch(WithObservedAt("2026-03-04T05:06:07+00:00"), UnknownMembers::kRefuse);
  auto plus2 = DecodeBatch(WithObservedAt("2026-03-04T07:06:07+02:00"), UnknownMembers::kRefuse);
  ASSERT_TRUE(z && plus0 && plus2);
  // 05:06:07Z and 07:06:07+02:00 are the same instant, so Equal holds although the offsets differ.
  EXPECT_TRUE(z->observed_at.Equal(plus2->observed_at));
  // +00:00 is UTC: the same bytes and digest as Z.
  EXPECT_EQ(*z->Digest(), *plus0->Digest());
  // +02:00 re-encodes unchanged and digests differently.
  EXPECT_NE(*z->Digest(), *plus2->Digest());
  auto encoded = EncodeBatch(*plus2);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, WithObservedAt("2026-03-04T07:06:07+02:00"));
}

// The text has ten fraction digits and a time keeps nine, so .1234567891 gives 123456789 ns. The
// extra digit is no error.
TEST(DecodeTest, FractionBeyondNanosecondsIsDropped) {
  auto b = DecodeBatch(WithObservedAt("2026-03-04T05:06:07.1234567891Z"), UnknownMembers::kRefuse);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->observed_at.Nanosecond(), 123456789);
}

// For plain fields, null and absent look the same afterwards: signal is empty, just like the
// missing source_id. The optional value does tell null from zero, so the first record has none and
// the second has 0. A null attribute keeps its key, with empty text.
TEST(DecodeTest, AbsentAndNullMembers) {
  auto b = DecodeBatch(
      R"({"version":1,"signal":null,"records":[{"name":"n","value":null,"attributes":{"k":null}},)"
      R"({"name":"m","value":0}]})",
      UnknownMembers::kRefuse);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->source_id, "");
  EXPECT_EQ(b->sequence, 0u);
  EXPECT_TRUE(b->observed_at.IsZero());
  EXPECT_EQ(b->signal, "");
  ASSERT_EQ(b->records.size(), 2u);
  EXPECT_FALSE(b->records[0].value.has_value());
  EXPECT_EQ(b->records[0].attributes.at("k"), "");
  ASSERT_TRUE(b->records[1].value.has_value());
  EXPECT_EQ(*b->records[1].value, 0);
}

// Every value the encoder writes reads back as itself, so a decoded batch
// matches the envelope built over its own encoding.
TEST(DecodeTest, ValuesSurviveTheirEncoding) {
  // These are values whose text form could lose something: the sign of zero, whole numbers at the
  // edge of the 64-bit integers (-2^63 and 2^64), and numbers just below 1e21, where the written
  // form changes to an exponent.
  const double values[] = {-0.0,
                           0.0,
                           0.5,
                           1e20,
                           -9223372036854775808.0,
                           18446744073709551616.0,
                           9.999999999999999e20,
                           -9.999999999999999e20,
                           1e21,
                           1e-7};
  Batch batch = ExampleBatch();
  batch.records.clear();
  for (double v : values) {
    Observation o = ExampleBatch().records.front();
    o.value = v;
    batch.records.push_back(o);
  }
  auto encoded = EncodeBatch(batch);
  ASSERT_TRUE(encoded);
  EXPECT_NE(encoded->find(R"("value":-0,)"), std::string::npos);
  // The double is exactly -9223372036854775808, but the shortest digits that read back to it are
  // -9223372036854776, filled up with zeros. The written number lies below the signed 64-bit
  // range, so it has to be read as a double. The comma marks its end, as attributes follow.
  EXPECT_NE(encoded->find(R"("value":-9223372036854776000,)"), std::string::npos);
  auto decoded = DecodeBatch(*encoded, UnknownMembers::kRefuse);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->records.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(decoded->records[i].value.has_value()) << values[i];
    EXPECT_EQ(*decoded->records[i].value, values[i]) << values[i];
    // -0.0 == 0.0 is true, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(*decoded->records[i].value), std::signbit(values[i])) << values[i];
  }
  EXPECT_EQ(*EncodeBatch(*decoded), *encoded);
  // The envelope is built from the original batch and matched with the decoded one, so the batch
  // is not merely checked against itself.
  auto envelope = batch.Envelope(*encoded);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(envelope->Match(*decoded, *encoded));
}

// A repeated member replaces the earlier one whole. The second records array leaves one record,
// not two; value goes from 5 to null and ends unset; and the second attributes object drops a and
// b instead of merging with them. Within that object, c ends as 4.
TEST(DecodeTest, RepeatedMembersLastOneWins) {
  auto b = DecodeBatch(
      R"({"version":1,"records":[{"name":"x"}],"records":[{"name":"n","value":5,"value":null,)"
      R"("attributes":{"a":"1","b":"2"},"attributes":{"c":"3","c":"4"}}]})",
      UnknownMembers::kRefuse);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->records.size(), 1u);
  EXPECT_EQ(b->records[0].name, "n");
  EXPECT_FALSE(b->records[0].value.has_value());
  EXPECT_EQ(b->records[0].attributes, (std::map<std::string, std::string>{{"c", "4"}}));
}

// Both depths are tried because different code reads them: a handler table at the top, and
// collected slots inside a record. The same texts must pass under kIgnore, which shows that the
// extra member alone made them fail.
TEST(DecodeTest, UnknownMembersAtEveryDepth) {
  const std::string top = R"({"version":1,"extra":true,"records":[]})";
  const std::string nested = R"({"version":1,"records":[{"name":"n","extra":1}]})";
  for (const std::string& json : {top, nested}) {
    auto refused = DecodeBatch(json, UnknownMembers::kRefuse);
    ASSERT_FALSE(refused) << json;
    EXPECT_TRUE(base::Is(refused.error(), base::ErrJsonUnknownMember)) << json;
    EXPECT_TRUE(DecodeBatch(json, UnknownMembers::kIgnore)) << json;
  }
}

TEST(DecodeTest, TrailingDataAndSyntax) {
  auto encoded = EncodeBatch(ExampleBatch());
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(DecodeBatch(" \n" + *encoded + " \n\t", UnknownMembers::kRefuse));
  // Each tail follows the closing brace directly. It makes no difference whether the tail is JSON
  // itself, like {}, or not, like x: the first value is complete, so the error is ErrTrailingJSON.
  for (const std::string& tail :
       {std::string("{}"), *encoded, std::string("x"), std::string("]")}) {
    auto b = DecodeBatch(*encoded + tail, UnknownMembers::kRefuse);
    ASSERT_FALSE(b) << tail;
    EXPECT_TRUE(base::Is(b.error(), ErrTrailingJSON)) << tail;
  }
  // None of these starts with a valid value: one is empty, one lacks its last brace and one has a
  // member without a value. They must keep another error, so that ErrTrailingJSON goes on meaning
  // that a good value came first.
  for (const std::string& broken :
       {std::string(""), encoded->substr(0, encoded->size() - 1), std::string("{\"version\":}")}) {
    auto b = DecodeBatch(broken, UnknownMembers::kRefuse);
    ASSERT_FALSE(b) << broken;
    EXPECT_FALSE(base::Is(b.error(), ErrTrailingJSON)) << broken;
  }
}

// Missing members are accepted, so in each text the one shown must cause the failure. The version
// must be a whole number without quotes, and sequence cannot be negative. A time needs a capital
// T, although RFC 3339 permits a small one, and a day that exists, which 30 February does not. An
// attribute may be null, as tested above, but not a number.
TEST(DecodeTest, WrongTypesAndTimes) {
  const char* bad[] = {
      R"({"version":1.5})",
      R"({"version":"1"})",
      R"({"sequence":-1})",
      R"({"observed_at":"2026-03-04 05:06:07Z"})",
      R"({"observed_at":"2026-03-04t05:06:07Z"})",
      R"({"observed_at":"2026-02-30T05:06:07Z"})",
      R"({"records":[{"attributes":{"k":1}}]})",
      R"({"records":[{"value":"1"}]})",
      R"({"records":{}})",
  };
  for (const char* json : bad) EXPECT_FALSE(DecodeBatch(json, UnknownMembers::kRefuse)) << json;
}

}  // namespace
}  // namespace skelmir::model
