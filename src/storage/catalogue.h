// Helpers of the segment catalogue write shared with batch admission.
// Internal to the storage engine. Functions taking a SqliteDb run inside the
// caller's open control transaction.
#ifndef SKELMIR_STORAGE_CATALOGUE_H_
#define SKELMIR_STORAGE_CATALOGUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "model/batch.h"
#include "model/envelope.h"
#include "model/scope.h"
#include "segment/store.h"

namespace skelmir::storage {

// The seven watermark columns that hold a head's envelope; empty texts and
// zeros for a head that came without one.
struct EnvelopeColumns {
  std::string batch_digest;
  std::string wire_digest;
  std::string signal;
  int64_t record_count = 0;
  int64_t encoded_bytes = 0;
  std::string first_observed_at;
  std::string last_observed_at;
};

EnvelopeColumns EnvelopeSQL(const model::BatchEnvelope* envelope);

// Binds the seven values at parameters `first` .. `first`+6.
base::Status BindEnvelopeColumns(base::Statement& st, int first, const EnvelopeColumns& columns);

// Earliest and latest record time, both UTC (at least one record).
std::pair<base::Time, base::Time> ObservationRange(const model::Batch& batch);

// A sequence as the signed integer SQLite stores; 0 and values above
// 9223372036854775807 are refused.
base::Result<int64_t> sqlSequence(uint64_t sequence);

base::Status RecordCommittedTx(base::SqliteDb& db, const base::Context& ctx,
                               const segment::Committed& committed, const model::Scope& scope,
                               const model::Batch& batch, base::Time now,
                               std::string_view projection_mode);

// Advances the watermark to the batch, or leaves it when the head already is
// this segment (same sequence and digest).
base::Status AdvanceStreamTx(base::SqliteDb& db, const base::Context& ctx,
                             const model::Batch& batch, std::string_view digest,
                             const model::BatchEnvelope* envelope);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_CATALOGUE_H_
