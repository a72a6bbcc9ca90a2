// Segment catalogue writes: one control transaction that inserts an admitted
// segment's row and advances its stream's watermark. From its commit on the
// segment is acknowledged.
#include <limits>

#include "storage/catalogue.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

// Without an envelope the result is a value-initialised set of columns, which is bound like any
// other. Times are converted to UTC before formatting, so the stored text does not depend on the
// zone they arrived in.
EnvelopeColumns EnvelopeSQL(const model::BatchEnvelope* envelope) {
  if (envelope == nullptr) return EnvelopeColumns{};
  return EnvelopeColumns{envelope->batch_digest,
                         envelope->wire_digest,
                         envelope->signal,
                         envelope->record_count,
                         envelope->encoded_bytes,
                         envelope->first_observed_at.UTC().FormatStorage(),
                         envelope->last_observed_at.UTC().FormatStorage()};
}

// Fills seven consecutive parameters, from first to first + 6, in the order of the SQL column
// list. A statement that uses it must keep these columns together and in this order. The first
// failed bind ends the work.
base::Status BindEnvelopeColumns(base::Statement& st, int first, const EnvelopeColumns& columns) {
  if (auto s = st.BindText(first, columns.batch_digest); !s) return s;
  if (auto s = st.BindText(first + 1, columns.wire_digest); !s) return s;
  if (auto s = st.BindText(first + 2, columns.signal); !s) return s;
  if (auto s = st.BindInt64(first + 3, columns.record_count); !s) return s;
  if (auto s = st.BindInt64(first + 4, columns.encoded_bytes); !s) return s;
  if (auto s = st.BindText(first + 5, columns.first_observed_at); !s) return s;
  return st.BindText(first + 6, columns.last_observed_at);
}

std::pair<base::Time, base::Time> ObservationRange(const model::Batch& batch) {
  return batch.ObservationRange();
}

// SQLite integers are signed 64-bit, so a larger value would turn negative in the cast:
// 9223372036854775808 would become the lowest int64. Zero is refused because streams start at 1.
base::Result<int64_t> sqlSequence(uint64_t sequence) {
  if (sequence == 0 || sequence > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail("sequence must be between 1 and 9223372036854775807");
  }
  return static_cast<int64_t>(sequence);
}

// Opens no transaction of its own; the caller must hold one and commit it, together with the
// watermark.
base::Status RecordCommittedTx(base::SqliteDb& db, const base::Context& ctx,
                               const segment::Committed& committed, const model::Scope& scope,
                               const model::Batch& batch, base::Time now,
                               std::string_view projection_mode) {
  // Gathering the steps in a lambda lets them return plain errors, which are given one common
  // prefix in a single place below.
  auto insert = [&]() -> base::Status {
    auto sequence = sqlSequence(batch.sequence);
    if (!sequence) return Fail(sequence.error());
    auto [first, last] = ObservationRange(batch);
    auto st = db.Prepare(
        "INSERT INTO segments(digest, organization_id, source_id, stream_id, sequence, path, "
        "compressed_bytes, uncompressed_bytes, committed_at, signal, first_observed_at, "
        "last_observed_at, record_count, projection_mode) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!st) return Fail(st.error());
    if (auto s = st->BindText(1, committed.digest); !s) return s;
    if (auto s = st->BindText(2, scope.organization_id); !s) return s;
    if (auto s = st->BindText(3, batch.source_id); !s) return s;
    if (auto s = st->BindText(4, batch.stream_id); !s) return s;
    if (auto s = st->BindInt64(5, *sequence); !s) return s;
    if (auto s = st->BindText(6, committed.path); !s) return s;
    if (auto s = st->BindInt64(7, committed.compressed); !s) return s;
    if (auto s = st->BindInt64(8, committed.uncompressed); !s) return s;
    if (auto s = st->BindText(9, now.UTC().FormatStorage()); !s) return s;
    if (auto s = st->BindText(10, batch.signal); !s) return s;
    if (auto s = st->BindText(11, first.FormatStorage()); !s) return s;
    if (auto s = st->BindText(12, last.FormatStorage()); !s) return s;
    // The count comes from the batch itself, while the stream row takes its count from the
    // envelope.
    if (auto s = st->BindInt64(13, static_cast<int64_t>(batch.records.size())); !s) return s;
    if (auto s = st->BindText(14, projection_mode); !s) return s;
    return st->Run(ctx);
  };
  if (auto s = insert(); !s) return Fail(base::Wrap("record committed segment", s.error()));
  return Ok();
}

// Accepts only the next sequence of a stream, or a repeat of the last one. With a watermark of 7,
// sequence 8 advances it, 7 with the same digest succeeds without a write, and 7 with another
// digest or 9 is refused as a gap. Must run in the caller's transaction, so that the row read is
// still current when it is replaced.
base::Status AdvanceStreamTx(base::SqliteDb& db, const base::Context& ctx,
                             const model::Batch& batch, std::string_view digest,
                             const model::BatchEnvelope* envelope) {
  {
    // The statement lives only in this block, so the read is over before the upsert is prepared.
    auto st = db.Prepare(
        "SELECT last_sequence,last_digest FROM streams WHERE source_id=? AND "
        "stream_id=?");
    if (!st) {
      return Fail(
          base::Wrap("read stream watermark while accepting committed segment", st.error()));
    }
    auto bound = st->BindText(1, batch.source_id);
    if (bound) bound = st->BindText(2, batch.stream_id);
    if (!bound) {
      return Fail(
          base::Wrap("read stream watermark while accepting committed segment", bound.error()));
    }
    auto row = st->Step(ctx);
    if (!row) {
      return Fail(
          base::Wrap("read stream watermark while accepting committed segment", row.error()));
    }
    // A successful step without a row means the stream is new, and a new stream has to begin at 1.
    if (!*row) {
      if (batch.sequence != 1) return Fail("sequence gap while accepting committed segment");
    } else {
      const uint64_t last = static_cast<uint64_t>(st->ColumnInt64(0));
      // A repeat leaves the row as it is, including the envelope columns, even if this call brings
      // a different envelope.
      if (batch.sequence == last && st->ColumnText(1) == digest) return Ok();
      // The maximum is tested first because last + 1 would wrap to 0 there and make sequence 0
      // look like the successor.
      if (last == std::numeric_limits<uint64_t>::max() || batch.sequence != last + 1) {
        return Fail("sequence gap while accepting committed segment");
      }
    }
  }
  // One statement serves both new and known streams: on a conflict, excluded names the row that
  // was to be inserted, and its values replace all columns outside the key. A null envelope
  // therefore overwrites the previous envelope's values too.
  auto upsert = [&]() -> base::Status {
    auto sequence = sqlSequence(batch.sequence);
    if (!sequence) return Fail(sequence.error());
    auto st = db.Prepare(
        "INSERT INTO streams(source_id,stream_id,last_sequence,last_digest,last_batch_digest,"
        "last_wire_digest,last_signal,last_record_count,last_encoded_bytes,"
        "last_first_observed_at,last_last_observed_at) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(source_id,stream_id) DO UPDATE SET "
        "last_sequence=excluded.last_sequence,last_digest=excluded.last_digest,"
        "last_batch_digest=excluded.last_batch_digest,last_wire_digest=excluded.last_wire_digest,"
        "last_signal=excluded.last_signal,last_record_count=excluded.last_record_count,"
        "last_encoded_bytes=excluded.last_encoded_bytes,"
        "last_first_observed_at=excluded.last_first_observed_at,"
        "last_last_observed_at=excluded.last_last_observed_at");
    if (!st) return Fail(st.error());
    if (auto s = st->BindText(1, batch.source_id); !s) return s;
    if (auto s = st->BindText(2, batch.stream_id); !s) return s;
    if (auto s = st->BindInt64(3, *sequence); !s) return s;
    if (auto s = st->BindText(4, digest); !s) return s;
    // Takes parameters 5 to 11, the last seven of the eleven.
    if (auto s = BindEnvelopeColumns(*st, 5, EnvelopeSQL(envelope)); !s) return s;
    return st->Run(ctx);
  };
  if (auto s = upsert(); !s) return Fail(base::Wrap("advance stream watermark", s.error()));
  return Ok();
}

// Checks the time and finds the projection mode first, then takes the control lock, begins the
// transaction, inserts the segment, advances the stream and commits. A caller may treat the
// segment as recorded only when this returns success.
base::Status Store::RecordCommittedAtEnvelope(const base::Context& ctx,
                                              const segment::Committed& committed,
                                              const model::Scope& scope, const model::Batch& batch,
                                              const model::BatchEnvelope* envelope,
                                              base::Time now) {
  if (now.IsZero()) return Fail("committed segment time is required");
  // Looked up before the lock is taken and outside the transaction below, so a failure here leaves
  // nothing to undo.
  auto mode = StreamProjectionMode(ctx, batch.source_id, batch.stream_id, batch.signal);
  if (!mode) return Fail(mode.error());
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  // An immediate transaction takes SQLite's write lock at the start rather than at the first
  // write, so no other connection can move the watermark between its reading and its update.
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return Fail(base::Wrap("begin committed segment record", tx.error()));
  // The row is inserted before the sequence is checked, so a gap is found with the row already
  // written in the open transaction. Returning without the commit is what keeps the segment from
  // being acknowledged.
  if (auto s = RecordCommittedTx(control_, ctx, committed, scope, batch, now, *mode); !s) {
    return s;
  }
  if (auto s = AdvanceStreamTx(control_, ctx, batch, committed.digest, envelope); !s) return s;
  if (auto s = tx->Commit(); !s) return Fail(base::Wrap("commit segment record", s.error()));
  return Ok();
}

}  // namespace skelmir::storage
