// The projector's public records. The projector itself is a set of Store
// methods (projector.cc): RunProjector, ProjectPending and the projection
// status readers.
#ifndef SKELMIR_STORAGE_PROJECTOR_H_
#define SKELMIR_STORAGE_PROJECTOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "model/batch.h"
#include "model/scope.h"

namespace skelmir::storage {

// Bounds of one projector pass. A group holds what its organization has
// waiting, up to 64 segments: in steady state that is a segment or two, and
// under a backlog one large transaction inserts rows far cheaper than
// several small ones.
inline constexpr int64_t kProjectionQueuePerOrganization = 64;
inline constexpr int64_t kProjectionQueuePerPass = 512;
inline constexpr size_t kProjectionGroupSegments = 64;
inline constexpr int64_t kProjectionGroupBytes = 33554432;  // 32 MiB uncompressed
inline constexpr size_t kProjectionWorkers = 4;

// What one pass projected.
struct ProjectionReport {
  int64_t projected_segments = 0;
  int64_t projected_records = 0;
  int64_t projected_bytes = 0;
  bool operator==(const ProjectionReport&) const = default;
};

// Segments waiting for the projector. Among them, segments this process has
// set aside because they can never be projected (an unreadable raw file, a
// batch that fails its checks) are counted in set_aside_segments; they are
// skipped until a restart.
struct ProjectionStatus {
  int64_t pending_segments = 0;
  int64_t pending_bytes = 0;
  base::Time oldest_committed;  // zero when nothing is pending
  base::Duration oldest_pending_lag = 0;
  int64_t set_aside_segments = 0;
  bool operator==(const ProjectionStatus&) const = default;
};

// ---- Internal to the storage engine ----

// One row of the projection queue.
struct PendingProjection {
  std::string digest;
  std::string path;
  int64_t uncompressed_bytes = 0;
  std::string source_id;
  std::string stream_id;
  uint64_t sequence = 0;
  base::Time committed_at;
  std::string catalog_organization_id;  // segments.organization_id
  model::Scope scope;                   // the source's scope
};

// The segments of one organization projected together in one transaction.
struct ProjectionGroup {
  std::string organization_id;  // the sources' organization
  std::vector<PendingProjection> segments;
  int64_t bytes = 0;
};

// Groups the queue per organization in order of first appearance: at most
// 64 segments and 32 MiB per group (the first segment always fits); a
// segment that does not fit waits for a later pass.
std::vector<ProjectionGroup> BoundedProjectionGroups(const std::vector<PendingProjection>& queue);

// One segment read back for projection.
struct ProjectionItem {
  model::Scope scope;
  model::Batch batch;
  std::string digest;
};

// The projection transaction of one group: observation rows, field index
// rows, metric and log rollups. Idempotent. On failure `failed_item` names
// the item being projected (items.size() when none was).
base::Status ProjectGroupWithDB(const base::Context& ctx, base::SqliteDb& db,
                                const std::vector<ProjectionItem>& items, size_t* failed_item);

// Projects one segment into the projection file at `path` through a handle
// of its own (for a rebuild's new file).
base::Status ProjectAt(const base::Context& ctx, const std::string& path,
                       const ProjectionItem& item);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_PROJECTOR_H_
