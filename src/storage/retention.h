// What a retention run did.
#ifndef SKELMIR_STORAGE_RETENTION_H_
#define SKELMIR_STORAGE_RETENTION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace skelmir::storage {

struct RetentionReport {
  int64_t version = 1;
  base::Time started_at;
  base::Time completed_at;  // zero when the run stopped early
  int64_t organizations = 0;
  int64_t raw_segments_removed = 0;
  int64_t raw_bytes_removed = 0;
  int64_t raw_segments_archived = 0;
  int64_t raw_bytes_archived = 0;
  int64_t projected_observations_removed = 0;
  int64_t metric_rollups_removed = 0;
  int64_t log_rollups_removed = 0;
  int64_t resolved_incidents_removed = 0;
  int64_t policy_events_removed = 0;

  // Members in order; times as RFC 3339 with as many fraction digits as
  // needed.
  base::Result<std::string> ToJSON() const;
  bool operator==(const RetentionReport&) const = default;
};

// Segments and compressed bytes moved or removed.
struct SegmentCounts {
  int64_t segments = 0;
  int64_t bytes = 0;
};

// T minus `days` times 24 h, in the stored time form.
std::string RetentionCutoff(base::Time t, int64_t days);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_RETENTION_H_
