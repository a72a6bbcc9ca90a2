// Five-minute log status and route rollups: per scope, bucket (whole Unix
// seconds), HTTP status (100..999) and route, the number of log
// observations and the bytes they take in the projection. Written
// incrementally by the projector, once per segment through the
// log_rollup_segments ledger, and rebuilt by one statement when a
// projection database is opened with its log rollup state at 0.
//
// Functions taking a SqliteDb run on the organization's writable projection
// handle (inside the projector's transaction for ProjectLogRollups).
#ifndef SKELMIR_STORAGE_LOG_ROLLUP_H_
#define SKELMIR_STORAGE_LOG_ROLLUP_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "model/batch.h"
#include "model/scope.h"

namespace skelmir::storage {

inline constexpr size_t kMaxLogRollupGroups = 5000;

// The projected observations with an HTTP status that the rollups do not
// hold ("0500", "5e2", "1000", "abc", empty text): indexed by signal and
// time under this condition, so that a query finds cheaply whether its
// window holds any. A statement reading the index names it with INDEXED BY
// and repeats the condition word for word.
inline constexpr const char* kUnheldStatusIndex = "observations_unheld_status";
inline constexpr const char* kUnheldStatusCondition =
    "json_extract(attributes_json,'$.\"http.status_code\"') NOT GLOB '[1-9][0-9][0-9]'";

// The status of a counted log: `http.status_code` holding the canonical
// decimal form of 100..999 (no sign, no leading zero, nothing else).
std::optional<int64_t> CountedLogStatus(const model::Observation& observation);

// 64 plus the byte lengths of the stored texts of one observation row
// (the organization and the numeric columns not counted).
int64_t ProjectedObservationBytes(const model::Scope& scope, const model::Batch& batch,
                                  const model::Observation& observation,
                                  std::string_view stored_timestamp, size_t attributes_json_bytes);

// Creates the tables (and the index of the observations the rollups do not
// hold) when missing and rebuilds the rollups when the state is 0. One
// transaction.
base::Status EnsureLogRollups(const base::Context& ctx, base::SqliteDb& db);

// Folds one projected logs segment in, once per digest; `bytes` holds one
// projected size per record. Other signals are ignored.
base::Status ProjectLogRollups(const base::Context& ctx, base::SqliteDb& db,
                               std::string_view digest, const std::vector<int64_t>& bytes,
                               const model::Scope& scope, const model::Batch& batch);

// Takes the projected logs of [from, to), which lie in one five-minute
// bucket, out of the organization's rollups before they are deleted, so
// that the bucket goes on counting exactly the logs that stay; rows left
// with none are deleted. Returns the rows deleted. Run inside the
// transaction that deletes the logs.
base::Result<int64_t> SubtractLogsFromRollups(const base::Context& ctx, base::SqliteDb& db,
                                              std::string_view organization_id, base::Time from,
                                              base::Time to);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_LOG_ROLLUP_H_
