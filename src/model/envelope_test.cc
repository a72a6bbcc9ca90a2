/*
 * Tests building, validating and matching batch envelopes, starting from the shared example batch.
 * ExampleEnvelope encodes that batch and builds a valid envelope over the result; the tests then
 * change one thing at a time and compare the exact error text. The Match test also covers a body
 * that differs from the canonical encoding by white space alone, where the two digests must part.
 */
#include "model/envelope.h"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/duration.h"
#include "model/canonical.h"
#include "model/model_testutil.h"

namespace skelmir::model {
namespace {

using testing::ExampleBatch;

// Success gives an empty string, so a table row can expect a pass by wanting "".
std::string ErrorText(const base::Status& s) { return s ? "" : s.error().message(); }
std::string ErrorText(const base::Result<std::string>& r) { return r ? "" : r.error().message(); }

BatchEnvelope ExampleEnvelope() {
  Batch b = ExampleBatch();
  auto body = EncodeBatch(b);
  // EXPECT is used because gtest's ASSERT macros return without a value and so don't compile in a
  // function that returns one.
  EXPECT_TRUE(body);
  auto e = b.Envelope(*body);
  EXPECT_TRUE(e);
  return *e;
}

TEST(EnvelopeTest, BuiltFromBatchAndBody) {
  Batch b = ExampleBatch();
  b.version = 9;  // the envelope's version is its own
  // The second record is a minute later and carries a time offset, so the range has two different
  // ends and the last one is compared with its UTC form.
  Observation later = b.records[0];
  later.timestamp = later.timestamp.Add(base::kMinute).WithOffset(60);
  b.records.push_back(later);
  // Envelope hashes and measures the body without parsing it, so text that is not JSON is accepted
  // and gives a wire digest unrelated to the batch.
  const std::string body = "{not even canonical}";
  auto e = b.Envelope(body);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, 1);
  EXPECT_EQ(e->stream_id, "caddy.access");
  EXPECT_EQ(e->sequence, 7u);
  EXPECT_EQ(e->signal, "logs");
  EXPECT_EQ(e->wire_digest, base::Sha256Hex(body));
  EXPECT_EQ(e->batch_digest, *b.Digest());
  EXPECT_EQ(e->record_count, 2);
  EXPECT_EQ(e->encoded_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(e->first_observed_at, b.records[0].timestamp);
  EXPECT_EQ(e->last_observed_at, later.timestamp.UTC());

  auto empty = b.Envelope("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "encoded batch is empty");
  // JSON has no number for infinity, so the batch can't be encoded and the digest step fails
  // although the body is fine.
  b.records[0].value = std::numeric_limits<double>::infinity();
  auto bad = b.Envelope(body);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "encode batch digest");
}

TEST(EnvelopeTest, CanonicalBodyGivesEqualDigests) {
  BatchEnvelope e = ExampleEnvelope();
  EXPECT_EQ(e.wire_digest, e.batch_digest);
  // The byte limit is inclusive: a limit equal to the body length passes.
  EXPECT_TRUE(e.Validate(e.encoded_bytes));
}

TEST(EnvelopeTest, Validate) {
  // Each row changes one field of a valid envelope, so the message it gets comes from the check of
  // that field. The rows sit on both sides of the limits: 5000 records pass and 5001 fail, 1000
  // bytes pass and 1001 fail.
  struct Case {
    const char* name;
    std::function<void(BatchEnvelope&)> change;
    std::string want;
  } cases[] = {
      {"version", [](BatchEnvelope& e) { e.version = 2; }, "unsupported batch envelope version"},
      {"stream", [](BatchEnvelope& e) { e.stream_id = ""; },
       "stream_id length must be between 1 and 128"},
      {"sequence 0", [](BatchEnvelope& e) { e.sequence = 0; }, "sequence must be positive"},
      {"sequence 2^63", [](BatchEnvelope& e) { e.sequence = kMaxSequence + 1; },
       "sequence must be between 1 and 9223372036854775807"},
      {"signal", [](BatchEnvelope& e) { e.signal = "LOGS"; }, "unsupported signal"},
      {"wire digest", [](BatchEnvelope& e) { e.wire_digest[0] = 'A'; },
       "batch envelope digest is invalid"},
      {"batch digest", [](BatchEnvelope& e) { e.batch_digest.pop_back(); },
       "batch envelope digest is invalid"},
      {"count 0", [](BatchEnvelope& e) { e.record_count = 0; },
       "batch envelope record count is invalid"},
      {"count 5001", [](BatchEnvelope& e) { e.record_count = 5001; },
       "batch envelope record count is invalid"},
      {"count 5000", [](BatchEnvelope& e) { e.record_count = 5000; }, ""},
      {"bytes 0", [](BatchEnvelope& e) { e.encoded_bytes = 0; },
       "batch envelope byte count is invalid"},
      {"bytes at max", [](BatchEnvelope& e) { e.encoded_bytes = 1000; }, ""},
      {"bytes past max", [](BatchEnvelope& e) { e.encoded_bytes = 1001; },
       "batch envelope byte count is invalid"},
      {"zero first", [](BatchEnvelope& e) { e.first_observed_at = base::Time(); },
       "batch envelope time range is invalid"},
      {"last before first",
       [](BatchEnvelope& e) { e.last_observed_at = e.first_observed_at.Add(-1); },
       "batch envelope time range is invalid"},
  };
  for (const Case& c : cases) {
    // A fresh envelope for each row keeps one row's change out of the next.
    BatchEnvelope e = ExampleEnvelope();
    c.change(e);
    // The limit of 1000 must stay above the example's encoded length, or the row with 5000 records
    // would fail on its byte count instead of passing.
    EXPECT_EQ(ErrorText(e.Validate(1000)), c.want) << c.name;
  }
}

TEST(EnvelopeTest, Match) {
  const Batch batch = ExampleBatch();
  const std::string body = *EncodeBatch(batch);
  const BatchEnvelope good = ExampleEnvelope();
  EXPECT_TRUE(good.Match(batch, body));

  const std::string mismatch = "batch envelope does not match encoded body";
  // Most of these changes leave an envelope that is valid by itself, such as sequence 8 in place
  // of 7, and so are caught only by the comparison with the rebuilt one. Version 2 is already
  // refused by Validate. Both ways must give the same message.
  const std::function<void(BatchEnvelope&)> changes[] = {
      [](BatchEnvelope& e) { e.record_count = 2; },
      [](BatchEnvelope& e) { e.first_observed_at = e.first_observed_at.Add(-1); },
      [](BatchEnvelope& e) { e.last_observed_at = e.last_observed_at.Add(1); },
      [](BatchEnvelope& e) { e.wire_digest = std::string(64, '0'); },
      [](BatchEnvelope& e) { e.batch_digest = std::string(64, '0'); },
      [](BatchEnvelope& e) { e.stream_id = "other"; },
      [](BatchEnvelope& e) { e.sequence = 8; },
      [](BatchEnvelope& e) { e.signal = "metrics"; },
      [](BatchEnvelope& e) { e.version = 2; },
  };
  for (const auto& change : changes) {
    BatchEnvelope e = good;
    change(e);
    EXPECT_EQ(ErrorText(e.Match(batch, body)), mismatch);
  }
  // One byte too many breaks the equality of lengths; one byte too few puts encoded_bytes above
  // the limit that Validate is given.
  EXPECT_EQ(ErrorText(good.Match(batch, body + " ")), mismatch);
  EXPECT_EQ(ErrorText(good.Match(batch, body.substr(1))), mismatch);

  // MatchEncoded hands back the canonical encoding, also for a body sent
  // with other white space, and fails as Match does.
  EXPECT_EQ(good.MatchEncoded(batch, body).value_or(""), body);
  // A leading space changes the wire digest and the length but not the batch digest, which is
  // taken from the re-encoded batch.
  const std::string spaced = " " + body;
  const BatchEnvelope spaced_envelope = *batch.Envelope(spaced);
  EXPECT_NE(spaced_envelope.wire_digest, spaced_envelope.batch_digest);
  EXPECT_EQ(spaced_envelope.MatchEncoded(batch, spaced).value_or(""), body);
  // This envelope states a length one byte short of the spaced body, so it fails before anything
  // is encoded.
  EXPECT_EQ(ErrorText(good.MatchEncoded(batch, spaced)), mismatch);
  // Claiming the canonical digests for a body that is not canonical fails.
  BatchEnvelope claimed = spaced_envelope;
  // The length is right here and both digests are well formed, so only the wire digest recomputed
  // from the body reveals the difference.
  claimed.wire_digest = good.wire_digest;
  EXPECT_EQ(ErrorText(claimed.MatchEncoded(batch, spaced)), mismatch);

  // Times compare as instants.
  BatchEnvelope shifted = good;
  // A new offset changes how the time is written, not the instant it stands for.
  shifted.first_observed_at = shifted.first_observed_at.WithOffset(120);
  EXPECT_TRUE(shifted == good);
}

}  // namespace
}  // namespace skelmir::model
