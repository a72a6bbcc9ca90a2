/*
 * Tests batch validation at its limits and the time range computed over records. The two table
 * tests take a fresh valid batch for each case, change it, and compare the resulting message with
 * the expected one. Separate tests cover what a single change cannot show: the metrics value rule,
 * which of several bad records is reported, and the limit on distinct keys across records. Time
 * cases are offsets from Now(), the same value that is passed to Validate, so they can land
 * exactly on a boundary.
 */
#include "model/batch.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/format.h"
#include "model/model_testutil.h"

namespace skelmir::model {
namespace {

using testing::ExampleBatch;
using testing::ExampleObservedAt;

constexpr base::Duration kDay = 24 * base::kHour;

// Gives "" for success, which lets the tables use an empty want for cases that must be accepted.
std::string ErrorText(const base::Status& s) { return s ? "" : s.error().message(); }

// The boundary cases call this once to build a time and again to validate it, so it must return
// the same instant on every call. A moving clock would break the cases that sit one nanosecond
// past a limit.
base::Time Now() { return ExampleObservedAt(); }

TEST(BatchValidateTest, ExampleIsValid) { EXPECT_TRUE(ExampleBatch().Validate(Now())); }

// Each case changes the valid example batch in one way.
TEST(BatchValidateTest, BatchLevelRules) {
  // Limits are tried on both sides: 128 bytes of source pass and 129 fail, 5000 records pass and
  // 5001 fail, and 10 minutes ahead passes while one nanosecond more fails.
  struct Case {
    const char* name;
    std::function<void(Batch&)> change;
    std::string want;
  } cases[] = {
      {"version 2", [](Batch& b) { b.version = 2; }, "unsupported batch version 2"},
      {"version 0", [](Batch& b) { b.version = 0; }, "unsupported batch version 0"},
      {"empty source", [](Batch& b) { b.source_id = ""; },
       "source_id length must be between 1 and 128"},
      {"long source", [](Batch& b) { b.source_id = std::string(129, 's'); },
       "source_id length must be between 1 and 128"},
      {"128 byte source", [](Batch& b) { b.source_id = std::string(128, 's'); }, ""},
      {"source with space", [](Batch& b) { b.source_id = "a b"; },
       "source_id contains an invalid character"},
      {"source with slash", [](Batch& b) { b.source_id = "a/b"; },
       "source_id contains an invalid character"},
      {"source non-ASCII", [](Batch& b) { b.source_id = "\xc3\xa9"; },
       "source_id contains an invalid character"},
      {"bad stream", [](Batch& b) { b.stream_id = "a:b"; },
       "stream_id contains an invalid character"},
      {"zero sequence", [](Batch& b) { b.sequence = 0; }, "sequence must be positive"},
      {"sequence 2^63-1", [](Batch& b) { b.sequence = kMaxSequence; }, ""},
      {"sequence 2^63", [](Batch& b) { b.sequence = kMaxSequence + 1; },
       "sequence must be between 1 and 9223372036854775807"},
      {"signal case", [](Batch& b) { b.signal = "Logs"; }, "unsupported signal"},
      {"signal empty", [](Batch& b) { b.signal = ""; }, "unsupported signal"},
      {"observed_at zero", [](Batch& b) { b.observed_at = base::Time(); },
       "observed_at outside accepted clock-skew window"},
      {"observed_at 7 days back", [](Batch& b) { b.observed_at = Now().Add(-7 * kDay); }, ""},
      {"observed_at past 7 days", [](Batch& b) { b.observed_at = Now().Add(-7 * kDay - 1); },
       "observed_at outside accepted clock-skew window"},
      {"observed_at 10m ahead", [](Batch& b) { b.observed_at = Now().Add(10 * base::kMinute); },
       ""},
      {"observed_at past 10m ahead",
       [](Batch& b) { b.observed_at = Now().Add(10 * base::kMinute + 1); },
       "observed_at outside accepted clock-skew window"},
      {"no records", [](Batch& b) { b.records.clear(); },
       "records must contain between 1 and 5000 items"},
      {"5000 records", [](Batch& b) { b.records.resize(5000, b.records[0]); }, ""},
      {"5001 records", [](Batch& b) { b.records.resize(5001, b.records[0]); },
       "records must contain between 1 and 5000 items"},
      // Order: the version is checked before everything else.
      {"several faults",
       [](Batch& b) {
         b.version = 3;
         b.source_id = "";
         b.records.clear();
       },
       "unsupported batch version 3"},
  };
  for (const Case& c : cases) {
    Batch b = ExampleBatch();
    c.change(b);
    EXPECT_EQ(ErrorText(b.Validate(Now())), c.want) << c.name;
  }
}

// Changes only record 0, so that every failure carries the same "record 0: " prefix and the table
// can list the bare message.
TEST(BatchValidateTest, RecordRules) {
  // The NUL case gives the string length explicitly, because construction from a plain literal
  // would stop at the NUL and yield the valid name "a".
  struct Case {
    const char* name;
    std::function<void(Observation&)> change;
    std::string want;  // the record's own message, without "record 0: "
  } cases[] = {
      {"zero timestamp", [](Observation& o) { o.timestamp = base::Time(); },
       "timestamp outside accepted window"},
      {"400 days back", [](Observation& o) { o.timestamp = Now().Add(-400 * kDay); }, ""},
      {"past 400 days", [](Observation& o) { o.timestamp = Now().Add(-400 * kDay - 1); },
       "timestamp outside accepted window"},
      {"10m ahead", [](Observation& o) { o.timestamp = Now().Add(10 * base::kMinute); }, ""},
      {"past 10m ahead", [](Observation& o) { o.timestamp = Now().Add(10 * base::kMinute + 1); },
       "timestamp outside accepted window"},
      {"name 256", [](Observation& o) { o.name = std::string(256, 'n'); }, ""},
      {"name 257", [](Observation& o) { o.name = std::string(257, 'n'); },
       "name exceeds 256 bytes"},
      {"empty name", [](Observation& o) { o.name = ""; }, "name is required"},
      {"NUL name", [](Observation& o) { o.name = std::string("a\0", 2); },
       "name must be valid UTF-8 without NUL"},
      {"invalid UTF-8 name", [](Observation& o) { o.name = "\xed\xa0\x80"; },
       "name must be valid UTF-8 without NUL"},
      {"body too long", [](Observation& o) { o.body = std::string(16385, 'b'); },
       "body exceeds 16384 bytes"},
      {"body before severity",
       [](Observation& o) {
         // Both texts are one byte over their limits (16384 and 64). The body message shows that
         // body is checked before severity.
         o.body = std::string(16385, 'b');
         o.severity = std::string(65, 's');
       },
       "body exceeds 16384 bytes"},
      {"severity too long", [](Observation& o) { o.severity = std::string(65, 's'); },
       "severity exceeds 64 bytes"},
      {"empty optionals",
       [](Observation& o) {
         o.body = "";
         o.severity = "";
         // An empty attribute value is allowed, unlike an empty key, which a later case refuses.
         o.attributes["k"] = "";
       },
       ""},
      {"trace upper", [](Observation& o) { o.trace_id = std::string(32, 'A'); },
       "trace_id must be 16 bytes encoded as lowercase hexadecimal"},
      {"trace 31", [](Observation& o) { o.trace_id = std::string(31, 'a'); },
       "trace_id must be 16 bytes encoded as lowercase hexadecimal"},
      {"trace ok", [](Observation& o) { o.trace_id = std::string(32, 'f'); }, ""},
      {"span 15", [](Observation& o) { o.span_id = std::string(15, 'a'); },
       "span_id must be 8 bytes encoded as lowercase hexadecimal"},
      {"correlation 129", [](Observation& o) { o.correlation_id = std::string(129, 'c'); },
       "correlation_id exceeds 128 bytes"},
      {"log with value", [](Observation& o) { o.value = 1.5; }, ""},
      {"NaN value", [](Observation& o) { o.value = std::nan(""); }, "value must be finite"},
      {"infinite value", [](Observation& o) { o.value = -std::numeric_limits<double>::infinity(); },
       "value must be finite"},
      {"64 attributes",
       [](Observation& o) {
         // The example's own attributes must go first, or they could push the count past the
         // intended 64.
         o.attributes.clear();
         for (int i = 0; i < 64; ++i) o.attributes[base::Sprintf("k%d", i)] = "v";
       },
       ""},
      {"65 attributes",
       [](Observation& o) {
         o.attributes.clear();
         for (int i = 0; i < 65; ++i) o.attributes[base::Sprintf("k%d", i)] = "v";
       },
       "too many attributes: maximum 64"},
      {"empty key", [](Observation& o) { o.attributes[""] = "v"; }, "attribute key is required"},
      {"long key", [](Observation& o) { o.attributes[std::string(129, 'k')] = "v"; },
       "attribute key exceeds 128 bytes"},
      {"long value", [](Observation& o) { o.attributes["k"] = std::string(4097, 'v'); },
       "attribute value exceeds 4096 bytes"},
  };
  for (const Case& c : cases) {
    Batch b = ExampleBatch();
    c.change(b.records[0]);
    base::Status s = b.Validate(Now());
    // Accepted cases are handled apart, since the checks below read an error that a successful
    // status does not have.
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << ErrorText(s);
      continue;
    }
    // ASSERT and not EXPECT: error() is read next, so the test has to stop if validation
    // unexpectedly succeeded.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), "record 0: " + c.want) << c.name;
    // The record's error must also survive as the single cause, without the prefix, so that
    // callers can reach it without parsing the combined text.
    ASSERT_EQ(s.error().causes().size(), 1u) << c.name;
    EXPECT_EQ(s.error().causes()[0].message(), c.want) << c.name;
  }
}

TEST(BatchValidateTest, MetricsRequireValue) {
  Batch b = ExampleBatch();
  b.signal = "metrics";
  EXPECT_EQ(ErrorText(b.Validate(Now())), "record 0: metric requires value");
  // A present 0 satisfies the rule: what counts is whether the optional holds a value, not whether
  // that value is non-zero.
  b.records[0].value = 0;
  EXPECT_TRUE(b.Validate(Now()));
}

TEST(BatchValidateTest, ReportsFirstFailingRecordByPosition) {
  Batch b = ExampleBatch();
  b.records.resize(3, b.records[0]);
  // Records 1 and 2 are both faulty. The name rule comes after the timestamp rule within a record,
  // yet record 1's name is reported, so position in the batch decides and not the kind of fault.
  b.records[1].name = "";
  b.records[2].timestamp = base::Time();
  EXPECT_EQ(ErrorText(b.Validate(Now())), "record 1: name is required");
}

TEST(BatchValidateTest, DistinctAttributeKeyLimit) {
  // 16 records of 64 distinct keys each: exactly 1024 distinct keys.
  Batch b = ExampleBatch();
  b.records.clear();
  for (int r = 0; r < 16; ++r) {
    Observation o = ExampleBatch().records[0];
    o.attributes.clear();
    // Putting the record number in the key makes every key unique across the batch, and 64 per
    // record also stays within the limit for one record: 16 * 64 = 1024.
    for (int k = 0; k < 64; ++k) o.attributes[base::Sprintf("r%d.k%d", r, k)] = "v";
    b.records.push_back(o);
  }
  EXPECT_TRUE(b.Validate(Now()));
  // Repeating keys already seen does not count.
  b.records.push_back(b.records[0]);
  // The repeated record follows record 15, whose keys differ, so its keys are not skipped as equal
  // to the previous ones. They reach the set again, which must leave the count at 1024.
  EXPECT_TRUE(b.Validate(Now()));
  // One new key makes 1025.
  Observation extra = ExampleBatch().records[0];
  extra.attributes = {{"one.more", "v"}};
  b.records.push_back(extra);
  // The message has no "record N: " prefix, because the limit belongs to the batch as a whole.
  EXPECT_EQ(ErrorText(b.Validate(Now())),
            "batch contains more than 1024 distinct attribute fields");
  // A record is validated before its keys count.
  b.records.back().name = "";
  // Index 17 follows from 16 records, the repeat at 16 and the extra one. That record now breaks
  // two rules, and its own error wins over the key limit.
  EXPECT_EQ(ErrorText(b.Validate(Now())), "record 17: name is required");
}

TEST(BatchTest, ObservationRangeIsUTC) {
  Batch b = ExampleBatch();
  EXPECT_TRUE(b.records.size() == 1);
  auto [first, last] = b.ObservationRange();
  // With a single record, both ends of the range are that record's time.
  EXPECT_TRUE(first.Equal(last));
  const base::Time t0 = b.records[0].timestamp;
  Observation later = b.records[0];
  // The non-zero offsets here and below let the offset checks at the end prove that the range is
  // converted to UTC.
  later.timestamp = t0.Add(base::kSecond).WithOffset(120);
  Observation earlier = b.records[0];
  earlier.timestamp = t0.Add(-base::kSecond).WithOffset(-60);
  // The latest and earliest records sit in the middle, so taking just the first and last elements
  // would give the wrong range.
  b.records = {b.records[0], later, earlier, b.records[0]};
  std::tie(first, last) = b.ObservationRange();
  EXPECT_EQ(first, t0.Add(-base::kSecond));
  EXPECT_EQ(last, t0.Add(base::kSecond));
  EXPECT_EQ(first.offset_minutes(), 0);
  EXPECT_EQ(last.offset_minutes(), 0);

  // An empty batch fails validation, but ObservationRange can still be called on it and must
  // return zero times instead of reading a first record.
  b.records.clear();
  std::tie(first, last) = b.ObservationRange();
  EXPECT_TRUE(first.IsZero());
  EXPECT_TRUE(last.IsZero());
}

}  // namespace
}  // namespace skelmir::model
