// Batch admission: each batch of a source stream is admitted exactly once,
// as the next sequence after the stream's watermark, or recognised as a
// repetition of the acknowledged head.
#include <limits>
#include <mutex>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "model/canonical.h"
#include "model/identifier.h"
#include "storage/catalogue.h"
#include "storage/rollup_limits.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

// The largest watermark with no successor. Unsigned last + 1 would wrap to 0 here, so IngestAuto
// refuses the stream before it computes the next sequence.
constexpr uint64_t kLastSequence = std::numeric_limits<uint64_t>::max();
// Limit handed to envelope.Validate where no body is at hand to be measured: in the replay queries
// and for envelopes rebuilt from the streams row.
constexpr int64_t kUnboundedBody = std::numeric_limits<int64_t>::max();

// How far a record may lie from its batch's observed_at: the window that
// re-validation against the batch's own time applies later (projection,
// recovery). A batch that fails it could never project, so it is refused
// at admission with the record check's own message.
constexpr base::Duration kRecordPast = 400 * 24 * base::kHour;
// The window is lopsided: records may be long overdue, but hardly newer than the batch they came
// in.
constexpr base::Duration kRecordFuture = 10 * base::kMinute;

// Both bounds are inclusive, because Before and After are strict. With observed_at 12:00:00 a
// record at 12:10:00 passes and one at 12:10:01 is refused. The first offender ends the loop and
// its zero-based index goes into the message, as in "record 0: timestamp outside accepted window".
// An empty batch passes here.
base::Status ValidateAgainstObservedAt(const model::Batch& batch) {
  const base::Time earliest = batch.observed_at.Add(-kRecordPast);
  const base::Time latest = batch.observed_at.Add(kRecordFuture);
  for (size_t i = 0; i < batch.records.size(); ++i) {
    const base::Time t = batch.records[i].timestamp;
    if (t.Before(earliest) || t.After(latest)) {
      base::Error cause = base::Error::New("timestamp outside accepted window");
      return Fail(base::Error::WithCause(
          base::Sprintf("record %zu: %s", i, cause.message().c_str()), cause));
    }
  }
  return Ok();
}

}  // namespace

// The sequence is written as a bare unsigned number, so values above the signed 64-bit range keep
// all their digits. A reader that parses JSON numbers as doubles loses exactness above 2^53.
// Member order is fixed, and AckTest compares the whole string.
std::string Ack::ToJSON() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.StringMember("source_id", source_id);
  w.StringMember("stream_id", stream_id);
  w.Key("sequence");
  w.Uint(sequence);
  w.StringMember("digest", digest);
  w.StringMember("batch_digest", batch_digest);
  w.BoolMember("duplicate", duplicate);
  w.EndObject();
  return out;
}

// Unframed delivery. Authentication comes first because the lock is chosen by the source's id. The
// lock is then held from the watermark read to the catalogue write, so two deliveries of one
// source cannot both take the same head for theirs.
base::Result<Ack> Store::Ingest(const base::Context& ctx, std::string_view credential,
                                const model::Batch& batch, base::Time now) {
  auto source = Authenticate(ctx, credential);
  if (!source) return Fail(source.error());
  if (batch.source_id != source->id) return Fail("batch source does not match credential");
  std::lock_guard<std::mutex> lock(SourceLock(source->id));
  return IngestAuthenticated(ctx, *source, batch, nullptr, nullptr, now);
}

// Framed delivery. The body is matched against batch and envelope before the credential is looked
// up, and the encoding that results is passed on so that the batch is not encoded again.
// CheckEnvelope must run under the same lock as the admission, otherwise the head it judged could
// move before the batch is written.
base::Result<Ack> Store::IngestNative(const base::Context& ctx, std::string_view credential,
                                      const model::Batch& batch,
                                      const model::BatchEnvelope& envelope, std::string_view body,
                                      base::Time now) {
  auto encoded = envelope.MatchEncoded(batch, body);
  if (!encoded) return Fail(encoded.error());
  auto source = Authenticate(ctx, credential);
  if (!source) return Fail(source.error());
  if (batch.source_id != source->id) return Fail("batch source does not match credential");
  std::lock_guard<std::mutex> lock(SourceLock(source->id));
  auto replay = CheckEnvelope(ctx, *source, envelope);
  if (!replay) return Fail(replay.error());
  // An exact replay is answered from the streams row alone. It reaches neither the raw files nor
  // the checks against now in IngestAuthenticated, so an old head can still be confirmed after its
  // time window has passed.
  if (replay->replay) return std::move(replay->ack);
  return IngestAuthenticated(ctx, *source, batch, &envelope, &*encoded, now);
}

// Numbers the batch itself: the sequence is the watermark plus one, or 1 for a stream without a
// row. The lock spans reading the watermark and admitting, which keeps the chosen number valid.
// Repeated calls with equal records are not recognised as repetitions; each admitted call takes a
// new sequence.
base::Result<Ack> Store::IngestAuto(const base::Context& ctx, std::string_view credential,
                                    std::string_view stream_id, std::string_view signal,
                                    std::vector<model::Observation> records, base::Time now) {
  auto source = Authenticate(ctx, credential);
  if (!source) return Fail(source.error());
  if (auto s = model::ValidateStreamID(stream_id); !s) return Fail(s.error());
  std::lock_guard<std::mutex> lock(SourceLock(source->id));
  auto head = ReadWatermark(ctx, source->id, stream_id);
  if (!head) return Fail(head.error());
  const uint64_t last = *head ? (*head)->sequence : 0;
  if (last == kLastSequence) return Fail("stream sequence exhausted");
  // Must precede records.front() below, which is undefined on an empty vector.
  if (records.empty()) return Fail("automatic ingestion requires records");
  model::Batch batch;
  batch.version = 1;
  batch.source_id = source->id;
  batch.stream_id = std::string(stream_id);
  batch.sequence = last + 1;
  batch.signal = std::string(signal);
  // observed_at becomes the newest record time, so no record can lie after it and only the past
  // bound of ValidateAgainstObservedAt can still refuse one. For records at 11:58, 12:00 and 11:59
  // it is 12:00.
  base::Time latest = records.front().timestamp;
  for (const model::Observation& record : records) {
    if (record.timestamp.After(latest)) latest = record.timestamp;
  }
  batch.observed_at = latest.UTC();
  batch.records = std::move(records);
  return IngestAuthenticated(ctx, *source, batch, nullptr, nullptr, now);
}

// Read-only query that does not take the source lock. Its answer is a snapshot that a concurrent
// delivery may overtake, which is why IngestNative checks the envelope again under the lock. The
// row consulted belongs to the credential's source.
base::Result<Store::NativeReplay> Store::CheckNativeReplay(const base::Context& ctx,
                                                           std::string_view credential,
                                                           const model::BatchEnvelope& envelope) {
  if (auto s = envelope.Validate(kUnboundedBody); !s) return Fail(s.error());
  auto source = Authenticate(ctx, credential);
  if (!source) return Fail(source.error());
  return CheckEnvelope(ctx, *source, envelope);
}

// Unlike CheckNativeReplay this waits for a running admission of the same source and turns "not a
// replay" into an error. It never admits or backfills anything, so a head without a stored
// envelope is refused too.
base::Result<Ack> Store::ConfirmNativeReplay(const base::Context& ctx, std::string_view credential,
                                             const model::BatchEnvelope& envelope) {
  if (auto s = envelope.Validate(kUnboundedBody); !s) return Fail(s.error());
  auto source = Authenticate(ctx, credential);
  if (!source) return Fail(source.error());
  std::lock_guard<std::mutex> lock(SourceLock(source->id));
  auto replay = CheckEnvelope(ctx, *source, envelope);
  if (!replay) return Fail(replay.error());
  if (!replay->replay) return Fail("batch is not an acknowledged exact replay");
  return std::move(replay->ack);
}

// Common path of the three ingest calls. The caller must hold the source's lock and have made sure
// that batch.source_id is the source's id. Here envelope and encoded are either both null or both
// set. The checks that need no stored state run first, then the watermark decides between refusal,
// repetition and admission.
base::Result<Ack> Store::IngestAuthenticated(const base::Context& ctx, const Source& source,
                                             const model::Batch& batch,
                                             const model::BatchEnvelope* envelope,
                                             const std::string* encoded, base::Time now) {
  if (auto s = batch.Validate(now); !s) return Fail(s.error());
  if (auto s = ValidateAgainstObservedAt(batch); !s) return Fail(s.error());
  // The batch is encoded once, for its digest and its raw segment alike;
  // a matched envelope brings both the encoding and the batch digest it was
  // checked with.
  std::string own_encoding;
  // encoded is pointed at the local string, so from here on both delivery kinds read the encoding
  // through one pointer.
  if (encoded == nullptr) {
    if (!model::AppendBatchJSON(own_encoding, batch)) return Fail("encode batch digest");
    encoded = &own_encoding;
  }
  const std::string batch_digest =
      envelope != nullptr ? envelope->batch_digest : base::Sha256Hex(*encoded);
  if (auto s = ValidateMetricRollupCardinality(batch); !s) return Fail(s.error());

  auto head = ReadWatermark(ctx, source.id, batch.stream_id);
  if (!head) return Fail(head.error());
  const uint64_t sequence = batch.sequence;
  // With the watermark at 5, sequence 4 is too old, 5 is a repetition, 6 is admitted and 7 is a
  // gap. A stream without a row accepts only 1.
  bool repetition = false;
  if (!*head) {
    if (sequence != 1) return Fail("sequence gap");
  } else {
    const uint64_t last = (*head)->sequence;
    if (sequence < last) return Fail("sequence replay is older than acknowledged watermark");
    if (sequence == last) {
      repetition = true;
    } else if (last == kLastSequence || sequence != last + 1) {
      return Fail("sequence gap");
    }
  }

  // Repetitions leave before the policy check and the projector wake-up, since nothing new is
  // admitted.
  if (repetition) {
    return AnswerRepetition(ctx, source, batch, envelope, *encoded, (*head)->segment_digest,
                            batch_digest);
  }
  // A stream kept observed for one signal refuses any other before its raw
  // file is written; the catalogue write reads the policy again.
  if (auto mode = StreamProjectionMode(ctx, source.id, batch.stream_id, batch.signal); !mode) {
    return Fail(mode.error());
  }
  // The raw segment is written before the catalogue because the catalogue write takes the
  // committed segment, digest included. The acknowledgement is returned only once both steps have
  // succeeded.
  auto committed = segments_.CommitEncoded(source.scope, batch, *encoded);
  if (!committed) return Fail(committed.error());
  Ack ack{source.id, batch.stream_id, sequence, committed->digest, batch_digest, false};

  if (auto s = AdmitCommittedEnvelope(ctx, *committed, source.scope, batch, envelope, now); !s) {
    return Fail(s.error());
  }
  NotifyProjector();
  return ack;
}

// Equality of content is decided by the segment digest, not by the batch digest, so committing or
// measuring the batch must yield the same stored bytes each time. Called with the source lock held
// and head_digest taken from the watermark just read.
base::Result<Ack> Store::AnswerRepetition(const base::Context& ctx, const Source& source,
                                          const model::Batch& batch,
                                          const model::BatchEnvelope* envelope,
                                          std::string_view encoded, std::string_view head_digest,
                                          std::string_view batch_digest) {
  // While the head's segment is hot, committing the batch again finds its
  // bytes in place. Once it has left the hot tree (archived, being archived
  // or retired) only its digest is computed: a hot file written again beside
  // a cold or retired catalogue row would make every later recovery fail.
  auto hot = HeadSegmentIsHot(ctx, head_digest);
  if (!hot) return Fail(hot.error());
  auto segment = *hot ? segments_.CommitEncoded(source.scope, batch, encoded)
                      : segments_.MeasureEncoded(source.scope, batch, encoded);
  if (!segment) return Fail(segment.error());
  if (segment->digest != head_digest) {
    // Only the hot branch wrote a file, and its digest differs from the head's, so the file
    // removed is the one of the rejected content. If removal fails the batch is still refused,
    // with a message that names the leftover.
    if (*hot) {
      if (auto removed = segments_.Delete(segment->path, segment->digest); !removed) {
        return Fail(base::Wrap(
            "acknowledged sequence reused with different content; remove rejected raw object",
            removed.error()));
      }
    }
    return Fail("acknowledged sequence reused with different content");
  }
  // IngestNative comes here only when the head has no stored envelope, because CheckEnvelope has
  // already answered an equal one and refused a different one. Filling it in lets the next replay
  // be answered without encoding or hashing a segment.
  if (envelope != nullptr) {
    if (auto s = BackfillAcknowledgedEnvelope(ctx, segment->digest, batch, *envelope); !s) {
      return Fail(s.error());
    }
  }
  Ack ack{source.id, batch.stream_id, batch.sequence, segment->digest, std::string(batch_digest)};
  ack.duplicate = true;
  return ack;
}

// A digest without a catalogue row counts as not hot, which covers a retired head. EXISTS yields
// one row holding 0 or 1.
base::Result<bool> Store::HeadSegmentIsHot(const base::Context& ctx, std::string_view digest) {
  auto lock = LockControl();
  if (!lock) return Fail(base::Wrap("inspect acknowledged segment", lock.error()));
  auto st = control_.Prepare(
      "SELECT EXISTS(SELECT 1 FROM segments WHERE digest=? AND tier='hot' AND "
      "archiving_at IS NULL AND retiring_at IS NULL)");
  if (!st) return Fail(base::Wrap("inspect acknowledged segment", st.error()));
  if (auto s = st->BindText(1, digest); !s) {
    return Fail(base::Wrap("inspect acknowledged segment", s.error()));
  }
  auto row = st->Step(ctx);
  if (!row) return Fail(base::Wrap("inspect acknowledged segment", row.error()));
  return *row && st->ColumnInt64(0) == 1;
}

// Three outcomes: an error, an empty optional for a stream that has no row yet, or the head's
// sequence and segment digest.
base::Result<std::optional<Store::Watermark>> Store::ReadWatermark(const base::Context& ctx,
                                                                   std::string_view source_id,
                                                                   std::string_view stream_id) {
  auto lock = LockControl();
  if (!lock) return Fail(base::Wrap("read stream watermark", lock.error()));
  auto st = control_.Prepare(
      "SELECT last_sequence, last_digest FROM streams WHERE source_id=? AND stream_id=?");
  if (!st) return Fail(base::Wrap("read stream watermark", st.error()));
  if (auto s = st->BindText(1, source_id); !s)
    return Fail(base::Wrap("read stream watermark", s.error()));
  if (auto s = st->BindText(2, stream_id); !s)
    return Fail(base::Wrap("read stream watermark", s.error()));
  auto row = st->Step(ctx);
  if (!row) return Fail(base::Wrap("read stream watermark", row.error()));
  if (!*row) return std::optional<Watermark>();
  return std::optional<Watermark>(
      Watermark{static_cast<uint64_t>(st->ColumnInt64(0)), st->ColumnText(1)});
}

// Reads the head with its envelope. found means the stream has a row; framed means the envelope is
// complete and valid, and only then may callers use it. The control lock covers just the query,
// while the times are parsed after its release.
base::Result<Store::StreamWatermark> Store::ReadStreamWatermark(const base::Context& ctx,
                                                                std::string_view source_id,
                                                                std::string_view stream_id) {
  StreamWatermark w;
  std::string first_text, last_text;
  {
    auto lock = LockControl();
    if (!lock) return Fail(base::Wrap("read framed stream watermark", lock.error()));
    auto st = control_.Prepare(
        "SELECT last_sequence,last_digest,last_batch_digest,last_wire_digest,last_signal,"
        "last_record_count,last_encoded_bytes,last_first_observed_at,last_last_observed_at "
        "FROM streams WHERE source_id=? AND stream_id=?");
    if (!st) return Fail(base::Wrap("read framed stream watermark", st.error()));
    auto bound = st->BindText(1, source_id);
    if (bound) bound = st->BindText(2, stream_id);
    if (!bound) return Fail(base::Wrap("read framed stream watermark", bound.error()));
    auto row = st->Step(ctx);
    if (!row) return Fail(base::Wrap("read framed stream watermark", row.error()));
    if (!*row) return w;
    w.found = true;
    w.sequence = static_cast<uint64_t>(st->ColumnInt64(0));
    w.segment_digest = st->ColumnText(1);
    w.envelope.batch_digest = st->ColumnText(2);
    w.envelope.wire_digest = st->ColumnText(3);
    w.envelope.signal = st->ColumnText(4);
    w.envelope.record_count = st->ColumnInt64(5);
    w.envelope.encoded_bytes = st->ColumnInt64(6);
    first_text = st->ColumnText(7);
    last_text = st->ColumnText(8);
  }
  // A head admitted without an envelope: sequence and segment digest are valid, framed stays
  // false.
  if (w.envelope.batch_digest.empty() && w.envelope.wire_digest.empty()) return w;
  auto first = base::ParseRFC3339(first_text);
  auto last = base::ParseRFC3339(last_text);
  if (!first || !last) return Fail("stored batch envelope time range is invalid");
  // These fields have no envelope columns of their own. They are filled from the lookup key and
  // the watermark so that CheckEnvelope can compare complete envelopes.
  w.envelope.version = 1;
  w.envelope.stream_id = std::string(stream_id);
  w.envelope.sequence = w.sequence;
  w.envelope.first_observed_at = first->UTC();
  w.envelope.last_observed_at = last->UTC();
  if (!w.envelope.Validate(kUnboundedBody)) return Fail("stored batch envelope is invalid");
  w.framed = true;
  return w;
}

// Applies the sequence rules to an envelope alone. An empty NativeReplay means "go on and admit":
// the sequence is the next one, or it is the head but has no stored envelope, in which case
// AnswerRepetition has to compare the content. At the head of a framed stream a differing envelope
// is an error.
base::Result<Store::NativeReplay> Store::CheckEnvelope(const base::Context& ctx,
                                                       const Source& source,
                                                       const model::BatchEnvelope& envelope) {
  auto w = ReadStreamWatermark(ctx, source.id, envelope.stream_id);
  if (!w) return Fail(w.error());
  const uint64_t sequence = envelope.sequence;
  if (!w->found) {
    if (sequence != 1) return Fail("sequence gap");
    return NativeReplay{};
  }
  const uint64_t last = w->sequence;
  if (sequence < last) return Fail("sequence replay is older than acknowledged watermark");
  if (sequence != last && (last == kLastSequence || sequence != last + 1)) {
    return Fail("sequence gap");
  }
  if (sequence != last || !w->framed) return NativeReplay{};
  if (!(envelope == w->envelope)) {
    return Fail("acknowledged sequence reused with different envelope");
  }
  Ack ack{source.id, envelope.stream_id, sequence, w->segment_digest, envelope.batch_digest, true};
  return NativeReplay{std::move(ack), true};
}

// Compare-and-set: the WHERE clause demands the same head, by sequence and segment digest, with
// both envelope digests still empty. It can therefore neither overwrite a stored envelope nor
// attach one to a later head.
base::Status Store::BackfillAcknowledgedEnvelope(const base::Context& ctx, std::string_view digest,
                                                 const model::Batch& batch,
                                                 const model::BatchEnvelope& envelope) {
  auto lock = LockControl();
  if (!lock) return Fail(base::Wrap("backfill acknowledged batch envelope", lock.error()));
  auto update = [&]() -> base::Status {
    auto sequence = sqlSequence(batch.sequence);
    if (!sequence) return Fail(sequence.error());
    auto st = control_.Prepare(
        "UPDATE streams SET last_batch_digest=?,last_wire_digest=?,last_signal=?,"
        "last_record_count=?,last_encoded_bytes=?,last_first_observed_at=?,"
        "last_last_observed_at=? WHERE source_id=? AND stream_id=? AND last_sequence=? AND "
        "last_digest=? AND last_batch_digest='' AND last_wire_digest=''");
    if (!st) return Fail(st.error());
    // The envelope takes parameters 1 to 7 in the order of the SET list, so the key columns start
    // at 8. Adding a column shifts them.
    if (auto s = BindEnvelopeColumns(*st, 1, EnvelopeSQL(&envelope)); !s) return s;
    if (auto s = st->BindText(8, batch.source_id); !s) return s;
    if (auto s = st->BindText(9, batch.stream_id); !s) return s;
    if (auto s = st->BindInt64(10, *sequence); !s) return s;
    if (auto s = st->BindText(11, digest); !s) return s;
    return st->Run(ctx);
  };
  if (auto s = update(); !s) {
    return Fail(base::Wrap("backfill acknowledged batch envelope", s.error()));
  }
  // Still under the control lock, so the count belongs to this update. Zero rows means that the
  // head or its envelope is no longer as expected.
  if (control_.Changes() != 1) return Fail("acknowledged batch envelope state changed");
  return Ok();
}

}  // namespace skelmir::storage
