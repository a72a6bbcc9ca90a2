/*
 * Drives batch admission through a real store in a temporary directory, with a fixed clock. Tests
 * compare what a call returns with what it left behind: raw segment files on disk and rows in the
 * control database. Batches go in unframed, framed with an envelope and body, or as bare records
 * that the store numbers itself. Together they pin down the sequence rules, replays, refusals that
 * must leave no file, and the projection policy of observed streams. A last test fixes the JSON
 * form of an acknowledgement.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "model/canonical.h"
#include "segment/store.h"
#include "segment/zstd_codec.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::Frame;
using testing::LogBatch;
using testing::OpenStore;
using testing::QueryControl;
using testing::RawFiles;
using testing::TestNow;
using testutil::ScopedTempDir;

// Each test gets its own directory, store and source, so sequences start at 1 and counts over
// whole tables are exact.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.path());
    ASSERT_NE(store_, nullptr);
    credential_ = testing::AddSource(*store_, "web-01");
  }

  // The unframed road. The clock is always TestNow(), which keeps the time window checks
  // independent of the day the test runs.
  base::Result<Ack> Plain(const model::Batch& batch) {
    return store_->Ingest(Context(), credential_, batch, TestNow());
  }
  // The framed road: Frame supplies an envelope and the body that matches it.
  base::Result<Ack> Framed(const model::Batch& batch) {
    auto framed = Frame(batch);
    return store_->IngestNative(Context(), credential_, batch, framed.envelope, framed.body,
                                TestNow());
  }
  // Admits sequences 1..n of the stream without envelopes.
  void AdmitUpTo(const std::string& stream, uint64_t n) {
    for (uint64_t s = 1; s <= n; ++s) {
      auto ack = Plain(LogBatch("web-01", stream, s));
      // A failed ASSERT leaves only this helper, not the calling test. Repetitions pass as well,
      // so the helper may start on a stream that already has sequence 1.
      ASSERT_TRUE(ack.has_value()) << s << ": " << ack.error().message();
    }
  }
  // The count comes back as text and covers all streams of the store.
  std::string Catalogued() { return QueryControl(dir_.path(), "SELECT COUNT(*) FROM segments")[0]; }

  // Declared before store_, so it is destroyed after it: the store closes while its directory
  // still exists.
  ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
  std::string credential_;
};

// Compares the whole message, so rewording an error in the store breaks these tests. The ASSERT
// comes first because a successful result has no error to read.
void ExpectError(const base::Result<Ack>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "admitted, wanted: " << message;
  EXPECT_EQ(result.error().message(), message);
}

TEST_F(IngestTest, SequenceRulesAroundTheHead) {
  // A stream without a watermark accepts sequence 1 only.
  ExpectError(Plain(LogBatch("web-01", "s", 2)), "sequence gap");
  auto first = Plain(LogBatch("web-01", "s", 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->duplicate);
  AdmitUpTo("s", 5);  // 1 repeats as a duplicate, then 2..5
  const auto files_at_5 = RawFiles(dir_.path());
  ASSERT_EQ(files_at_5.size(), 5u);

  // The head is at 5: 4 lies behind it, and 7 skips 6.
  ExpectError(Plain(LogBatch("web-01", "s", 4)),
              "sequence replay is older than acknowledged watermark");
  ExpectError(Plain(LogBatch("web-01", "s", 7)), "sequence gap");

  auto head = Plain(LogBatch("web-01", "s", 5));
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->duplicate);
  // Repeating the head any number of times gives the same acknowledgement, digests included.
  auto head_again = Plain(LogBatch("web-01", "s", 5));
  EXPECT_EQ(*head_again, *head);

  // The head is still hot, so this content is first written as a raw file and then deleted when
  // its digest turns out to differ.
  ExpectError(Plain(LogBatch("web-01", "s", 5, 1, "other content")),
              "acknowledged sequence reused with different content");
  EXPECT_EQ(RawFiles(dir_.path()), files_at_5);  // the rejected file is gone
  EXPECT_EQ(Catalogued(), "5");

  // The refusals above did not move the watermark, so 6 is still the next sequence.
  auto next = Plain(LogBatch("web-01", "s", 6));
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->duplicate);
  EXPECT_EQ(next->sequence, 6u);
  EXPECT_EQ(next->batch_digest, LogBatch("web-01", "s", 6).Digest().value());
  // QueryControl joins the columns of a row with a bar. The single row also shows that the refused
  // batches created no stream.
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT last_sequence, last_digest FROM streams"),
            std::vector<std::string>{"6|" + next->digest});
  EXPECT_EQ(QueryControl(dir_.path(),
                         "SELECT organization_id, sequence, signal, record_count, "
                         "projection_mode, tier, committed_at FROM segments WHERE digest='" +
                             next->digest + "'"),
            std::vector<std::string>{"org-1|6|logs|1|eager|hot|" + TestNow().FormatStorage()});
  EXPECT_EQ(RawFiles(dir_.path()).size(), 6u);
  // The admissions have left a wake-up for the projector.
  EXPECT_TRUE(store_->WaitProjectorWake(Context(), 0));
}

// Once a head's envelope is stored, an exact replay needs neither the raw file nor the catalogue
// row of the segment.
TEST_F(IngestTest, FramedReplayIsAnsweredFromTheWatermark) {
  for (uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(Framed(LogBatch("web-01", "s", s)).has_value());
  const model::Batch head = LogBatch("web-01", "s", 5);
  const auto framed = Frame(head);

  auto check = store_->CheckNativeReplay(Context(), credential_, framed.envelope);
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_TRUE(check->replay);
  EXPECT_TRUE(check->ack.duplicate);

  // Remove the head's raw file: a replay that wrote anything would bring it
  // back.
  const auto files = RawFiles(dir_.path());
  ASSERT_EQ(files.size(), 5u);
  ASSERT_EQ(::unlink(files.back().c_str()), 0);
  auto replay = Framed(head);
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  // The read-only check, the repeated delivery and the confirmation must all give the same
  // acknowledgement.
  EXPECT_EQ(*replay, check->ack);
  auto confirmed = store_->ConfirmNativeReplay(Context(), credential_, framed.envelope);
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(*confirmed, check->ack);
  // Five files less the one unlinked: neither replay wrote it back.
  EXPECT_EQ(RawFiles(dir_.path()).size(), 4u);

  // The same batch sent with other white space has another wire digest.
  std::string spaced = framed.body;
  // Index 1 lies just behind the opening brace, where JSON allows a space. The batch stays the
  // same while the body grows by one byte.
  spaced.insert(1, " ");
  auto spaced_envelope = head.Envelope(spaced);
  ASSERT_TRUE(spaced_envelope.has_value());
  ExpectError(
      store_->IngestNative(Context(), credential_, head, *spaced_envelope, spaced, TestNow()),
      "acknowledged sequence reused with different envelope");

  // The next sequence is not a replay.
  auto next = Frame(LogBatch("web-01", "s", 6));
  auto not_replay = store_->CheckNativeReplay(Context(), credential_, next.envelope);
  ASSERT_TRUE(not_replay.has_value());
  EXPECT_FALSE(not_replay->replay);
  // Confirmation refuses what the check merely reports as no replay, even though sequence 6 would
  // be admissible.
  ExpectError(store_->ConfirmNativeReplay(Context(), credential_, next.envelope),
              "batch is not an acknowledged exact replay");
}

TEST_F(IngestTest, FramedBodyIsStoredInCanonicalForm) {
  // Whatever white space the body was sent with, the raw segment holds the
  // batch's canonical encoding: the file an unframed delivery would write.
  for (uint64_t s = 1; s <= 2; ++s) {
    const model::Batch batch = LogBatch("web-01", "s", s);
    const std::string canonical = *model::EncodeBatch(batch);
    // The first body has a leading space and the second is canonical already; both must end in the
    // canonical bytes.
    const std::string body = s == 1 ? " " + canonical : canonical;
    auto envelope = batch.Envelope(body);
    ASSERT_TRUE(envelope.has_value());
    auto ack = store_->IngestNative(Context(), credential_, batch, *envelope, body, TestNow());
    ASSERT_TRUE(ack.has_value()) << ack.error().message();
    // The batch digest is taken over the canonical encoding, so the added space does not change
    // it.
    EXPECT_EQ(ack->batch_digest, *batch.Digest());
    const auto files = RawFiles(dir_.path());
    ASSERT_EQ(files.size(), s);
    auto bytes = base::ReadFileBounded(files.back(), segment::kMaxSegmentBytes);
    ASSERT_TRUE(bytes.has_value());
    // The segment digest covers the compressed file as it lies on disk, unlike the batch digest,
    // which covers the encoding inside it.
    EXPECT_EQ(base::Sha256Hex(*bytes), ack->digest);
    auto stored = segment::internal::Decompress(*bytes, segment::kMaxDecodedBytes);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, canonical) << s;
    // The unframed road finds the very same file for the head.
    auto again = Plain(batch);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->duplicate);
    EXPECT_EQ(again->digest, ack->digest);
  }
}

// Mixed delivery: the head first arrives without an envelope, then framed. The repetition is
// recognised by content and stores the envelope, after which replays are answered from the streams
// row.
TEST_F(IngestTest, FramedRepetitionOfAnUnframedHeadFillsItsEnvelope) {
  AdmitUpTo("s", 5);
  const model::Batch head = LogBatch("web-01", "s", 5);
  const auto framed = Frame(head);
  auto check = store_->CheckNativeReplay(Context(), credential_, framed.envelope);
  ASSERT_TRUE(check.has_value());
  // The content is the same, but no envelope is stored to compare with, so the check cannot call
  // it a replay yet.
  EXPECT_FALSE(check->replay);
  ExpectError(store_->ConfirmNativeReplay(Context(), credential_, framed.envelope),
              "batch is not an acknowledged exact replay");

  auto dup = Framed(head);
  ASSERT_TRUE(dup.has_value()) << dup.error().message();
  EXPECT_TRUE(dup->duplicate);
  // The byte count is the length of the body as sent.
  EXPECT_EQ(QueryControl(dir_.path(),
                         "SELECT last_batch_digest, last_record_count, "
                         "last_encoded_bytes FROM streams"),
            std::vector<std::string>{framed.envelope.batch_digest + "|1|" +
                                     std::to_string(framed.body.size())});
  auto replay = store_->CheckNativeReplay(Context(), credential_, framed.envelope);
  ASSERT_TRUE(replay.has_value());
  EXPECT_TRUE(replay->replay);
  EXPECT_EQ(replay->ack, *dup);

  // A head admitted without an envelope after a framed one clears it.
  ASSERT_TRUE(Plain(LogBatch("web-01", "s", 6)).has_value());
  // Three empty texts, two zero counts and an empty time, joined by bars.
  EXPECT_EQ(QueryControl(dir_.path(),
                         "SELECT last_batch_digest, last_wire_digest, last_signal, "
                         "last_record_count, last_encoded_bytes, "
                         "last_first_observed_at FROM streams"),
            std::vector<std::string>{"|||0|0|"});
}

TEST(IngestRepetitionTest, HeadThatLeftTheHotTreeIsAnsweredWithoutWriting) {
  // Retention moves or deletes the head's file while its watermark stays.
  // A repeated head is then recognised by its digest alone: a hot file
  // written again would disagree with the catalogue at every later start.
  struct Case {
    const char* name;
    const char* sql;  // applied after the hot file was moved (or removed)
    // Also tells whether the statement has the parameter ?1, the cold path. The DELETE has none,
    // so nothing is bound for it.
    bool keep_cold_copy;
  };
  const Case cases[] = {
      {"archived", "UPDATE segments SET tier='cold',path=?1,cold_at='2026-03-04T00:00:00Z'", true},
      {"archiving", "UPDATE segments SET archiving_at='2026-03-04T00:00:00Z',archive_path=?1",
       true},
      {"retired", "DELETE FROM segments", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    auto store = OpenStore(dir.path());
    ASSERT_NE(store, nullptr);
    const std::string credential = testing::AddSource(*store, "web-01");
    const model::Batch head = LogBatch("web-01", "s", 1);
    auto first = store->Ingest(Context(), credential, head, TestNow());
    ASSERT_TRUE(first.has_value()) << first.error().message();

    // A second segment store on the same directory moves or deletes the file behind the running
    // store's back, as retention would.
    auto segments = segment::Store::New(dir.path());
    ASSERT_TRUE(segments.has_value());
    const std::string hot = QueryControl(dir.path(), "SELECT path FROM segments")[0];
    const std::string cold = dir.path() + "/cold/org-1/logs/web-01/s/" + base::Base(hot);
    if (c.keep_cold_copy) {
      ASSERT_TRUE(segments->MoveToCold(hot, cold, first->digest).has_value());
    } else {
      ASSERT_TRUE(segments->Delete(hot, first->digest).has_value());
    }
    // The catalogue is changed over a separate connection while the store under test stays open.
    auto db = base::SqliteDb::Open(dir.path() + "/control.sqlite");
    ASSERT_TRUE(db.has_value());
    auto st = db->Prepare(c.sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    if (c.keep_cold_copy) {
      ASSERT_TRUE(st->BindText(1, cold).has_value());
    }
    ASSERT_TRUE(st->Run().has_value());

    // None of the three states counts as hot, so the digest is only measured and has to equal the
    // one from the first admission.
    auto again = store->Ingest(Context(), credential, head, TestNow());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->duplicate);
    EXPECT_EQ(again->digest, first->digest);
    auto framed = Frame(head);
    // The envelope is kept in the streams row, so backfilling works even where the segments row is
    // gone.
    auto backfilled =
        store->IngestNative(Context(), credential, head, framed.envelope, framed.body, TestNow());
    ASSERT_TRUE(backfilled.has_value()) << backfilled.error().message();
    EXPECT_TRUE(backfilled->duplicate);
    EXPECT_EQ(QueryControl(dir.path(), "SELECT last_batch_digest FROM streams"),
              std::vector<std::string>{framed.envelope.batch_digest});
    ExpectError(
        store->Ingest(Context(), credential, LogBatch("web-01", "s", 1, 1, "changed"), TestNow()),
        "acknowledged sequence reused with different content");
    // Covers the refused content too: it was measured only, so there was no file to clean up. The
    // cold copy is not among the files listed here.
    EXPECT_EQ(RawFiles(dir.path()), std::vector<std::string>{});
  }
}

// Every case is refused before a segment is committed, so one check of files and catalogue after
// the loop covers them all.
TEST_F(IngestTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    model::Batch batch;
    std::string message;
  };
  model::Batch other_source = LogBatch("web-02", "s", 1);
  model::Batch huge_sequence = LogBatch("web-01", "s", 1);
  // 2^63, one more than a signed 64-bit integer can hold.
  huge_sequence.sequence = 9223372036854775808ULL;
  // A record within ten minutes of now but long after the batch's own time
  // could never be projected.
  model::Batch late_record = LogBatch("web-01", "s", 1);
  // Six days back is still acceptable for the batch itself. Its record, close to now, lies far
  // beyond observed_at plus ten minutes, so the check against the batch's own time refuses it.
  late_record.observed_at = TestNow().Add(-6 * 24 * base::kHour);
  model::Batch metrics = LogBatch("web-01", "m", 1);
  metrics.signal = "metrics";
  // 1025 distinct names make 1025 rollup groups, one over the limit.
  for (int i = 0; i < 1025; ++i) {
    model::Observation o;
    o.timestamp = TestNow();
    o.name = "metric." + std::to_string(i);
    o.value = 1;
    metrics.records.push_back(o);
  }
  // Drops the log record that LogBatch put in front, leaving only the metrics.
  metrics.records.erase(metrics.records.begin());
  const Case cases[] = {
      {"other source", other_source, "batch source does not match credential"},
      {"sequence bound", huge_sequence, "sequence must be between 1 and 9223372036854775807"},
      {"record after observed_at", late_record, "record 0: timestamp outside accepted window"},
      {"too many rollup groups", metrics, "metric batch exceeds 1024 rollup groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Plain(c.batch), c.message);
  }
  EXPECT_TRUE(RawFiles(dir_.path()).empty());
  EXPECT_EQ(Catalogued(), "0");
  // The batch itself is admissible, so the refusal can only come from the credential.
  ExpectError(store_->Ingest(Context(), "skl1.web-01." + std::string(64, '0'),
                             LogBatch("web-01", "s", 1), TestNow()),
              "invalid source credential");
}

TEST_F(IngestTest, AutomaticIngestionAssignsSequences) {
  auto records = LogBatch("web-01", "otlp-logs", 1, 3).records;
  // One record is a minute older than the others, so the timestamps in the batch are not all
  // equal.
  records[1].timestamp = TestNow().Add(-base::kMinute);
  auto first = store_->IngestAuto(Context(), credential_, "otlp-logs", "logs", records, TestNow());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->sequence, 1u);
  // A refused call uses up no number: the next admitted batch gets sequence 2.
  ExpectError(store_->IngestAuto(Context(), credential_, "otlp-logs", "logs", {}, TestNow()),
              "automatic ingestion requires records");
  // The same records again are a new batch, not a duplicate, because the store picks the sequence.
  auto second = store_->IngestAuto(Context(), credential_, "otlp-logs", "logs", records, TestNow());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sequence, 2u);
  // observed_at is the newest record: eight days old is outside the window.
  auto old = records;
  for (auto& r : old) r.timestamp = TestNow().Add(-8 * 24 * base::kHour);
  ExpectError(store_->IngestAuto(Context(), credential_, "otlp-logs", "logs", old, TestNow()),
              "observed_at outside accepted clock-skew window");
  // The stream id is checked before the watermark is read.
  ExpectError(store_->IngestAuto(Context(), credential_, "bad stream", "logs", records, TestNow()),
              "stream_id contains an invalid character");
}

TEST_F(IngestTest, ObservedStreamPolicies) {
  auto invalid = store_->ConfigureObservedStreams(Context(), {{"web-01", "s", "metrics"}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "observed stream policy is invalid");
  auto duplicated = store_->ConfigureObservedStreams(
      Context(), {{"web-01", "s", "logs"}, {"web-01", "s", "logs"}});
  ASSERT_FALSE(duplicated.has_value());
  EXPECT_EQ(duplicated.error().message(), "observed stream policy is duplicated");
  // A source that is not active is left out (with a log line); the rest of
  // the configuration applies.
  ASSERT_TRUE(store_->ConfigureObservedStreams(Context(), {{"nobody", "s", "logs"}}).has_value());
  EXPECT_TRUE(QueryControl(dir_.path(), "SELECT * FROM projection_stream_policies").empty());

  ASSERT_TRUE(Plain(LogBatch("web-01", "s", 1)).has_value());
  // The policy also reaches back: sequence 1 was admitted before it was configured, yet its
  // segment changes to observed as well.
  ASSERT_TRUE(store_->ConfigureObservedStreams(Context(), {{"web-01", "s", "logs"}}).has_value());
  ASSERT_TRUE(Plain(LogBatch("web-01", "s", 2)).has_value());
  EXPECT_EQ(QueryControl(dir_.path(),
                         "SELECT sequence, projection_mode FROM segments ORDER BY "
                         "sequence"),
            (std::vector<std::string>{"1|observed", "2|observed"}));
  // Sequence 3 is the right successor, so only the changed signal can cause the refusal.
  model::Batch traces = LogBatch("web-01", "s", 3);
  traces.signal = "traces";
  ExpectError(Plain(traces), "stream signal changed from its observed projection policy");
  EXPECT_EQ(RawFiles(dir_.path()).size(), 2u) << "the refused batch left its raw file";

  // A scope that names just the organization finds the observed stream, as does its project-1.
  // Another project or another signal does not, and an unknown signal is an error rather than
  // false.
  const query::Scope organization{"org-1", "", "", "", false};
  EXPECT_TRUE(store_->UsesObservedProjection(Context(), organization, "logs").value());
  EXPECT_TRUE(
      store_->UsesObservedProjection(Context(), {"org-1", "project-1", "", "", false}, "logs")
          .value());
  EXPECT_FALSE(
      store_->UsesObservedProjection(Context(), {"org-1", "project-2", "", "", false}, "logs")
          .value());
  EXPECT_FALSE(store_->UsesObservedProjection(Context(), organization, "metrics").value());
  auto bad = store_->UsesObservedProjection(Context(), organization, "events");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "observed projection scope is invalid");

  // An empty configuration removes the policy, and the segments already admitted return to eager.
  ASSERT_TRUE(store_->ConfigureObservedStreams(Context(), {}).has_value());
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT DISTINCT projection_mode FROM segments"),
            std::vector<std::string>{"eager"});
}

}  // namespace
}  // namespace skelmir::storage

namespace skelmir::storage {
namespace {

// The sequence is the largest unsigned 64-bit value, which shows that it is written neither as a
// signed number nor as a rounded one. Admission would refuse it, so the acknowledgement is built
// by hand.
TEST(AckTest, WritesItsMembersInOrder) {
  const Ack ack{"web-01", "caddy.access", 18446744073709551615ULL, "aa", "bb", true};
  EXPECT_EQ(ack.ToJSON(),
            "{\"source_id\":\"web-01\",\"stream_id\":\"caddy.access\","
            "\"sequence\":18446744073709551615,\"digest\":\"aa\",\"batch_digest\":\"bb\","
            "\"duplicate\":true}");
}

}  // namespace
}  // namespace skelmir::storage
