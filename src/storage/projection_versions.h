// Projection versions and field indexes. Each projection database carries a
// numbered series of versions (1 to 999999); a version is the set of
// reviewed field descriptors active together (version 1 has none). Versions
// above 1 have a field index table, indexed_fields_v%06d, with one row per
// indexed attribute value of every projected observation.
//
// Functions taking a SqliteDb run on the caller's handle, inside the
// caller's transaction where one is open. Pure functions are thread-safe.
#ifndef SKELMIR_STORAGE_PROJECTION_VERSIONS_H_
#define SKELMIR_STORAGE_PROJECTION_VERSIONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "model/batch.h"
#include "query/catalogue.h"
#include "schema/descriptor.h"

namespace skelmir::storage {

inline constexpr int64_t kMaxProjectionVersion = 999999;
inline constexpr size_t kMaxActiveDescriptors = 1024;

// The active version with its registry (keyed "<signal>:<canonical field>")
// and its descriptors ordered by signal, then field.
struct ActiveProjection {
  int64_t version = 1;
  query::MapRegistry registry;
  std::vector<schema::Descriptor> descriptors;
};

// Creates the three metadata tables and seeds version 1 as active. Each
// statement commits by itself unless a transaction is open. Error:
// "migrate projection metadata: …".
base::Status EnsureProjectionMetadata(const base::Context& ctx, base::SqliteDb& db);

// Reads the active version and its descriptors. Errors: "read active
// projection version", "active projection version is invalid", "read active
// projection descriptors", "active projection descriptor limit exceeded",
// "read active projection descriptor", "active projection descriptor is
// invalid", "active projection descriptor is duplicated".
base::Result<ActiveProjection> ReadActiveProjection(const base::Context& ctx, base::SqliteDb& db);

// ReadActiveProjection on an open projection, or nothing active (an empty
// ActiveProjection) when the file has no metadata yet. Errors: "inspect
// organization projection metadata" and those of ReadActiveProjection.
base::Result<ActiveProjection> ActiveProjectionIn(const base::Context& ctx, base::SqliteDb& db);

// "indexed_fields_v000002" for version 2; versions outside 2..999999 fail
// with "indexed projection version is invalid".
base::Result<std::string> ProjectionIndexTable(int64_t version);

// The index value of one attribute value under a descriptor type; nullopt
// when the value is not indexed.
struct IndexedValue {
  std::string text;
  std::optional<double> number;
  bool operator==(const IndexedValue&) const = default;
};
std::optional<IndexedValue> IndexValue(std::string_view value, std::string_view type);

// Creates the version's index table, fills it from every projected
// observation, then creates its three secondary indexes; returns the rows
// written. Runs inside the caller's transaction.
base::Result<int64_t> BuildProjectionIndex(const base::Context& ctx, base::SqliteDb& db,
                                           int64_t version,
                                           const std::vector<schema::Descriptor>& descriptors);

// Writes the index rows of one newly projected observation under the active
// version (nothing under version 1); existing rows are kept. Error: "index
// projected observation".
class ObservationIndexer {
 public:
  // Prepares the insert for the active version; a no-op indexer under
  // version 1. `active` must outlive the indexer; `db` too.
  static base::Result<ObservationIndexer> Prepare(base::SqliteDb& db,
                                                  const ActiveProjection& active);

  base::Status Index(const base::Context& ctx, const model::Batch& batch, int64_t record_index,
                     std::string_view stored_timestamp, const model::Observation& observation);

 private:
  ObservationIndexer() = default;
  // Descriptors with an index policy, keyed "<signal>:<field>".
  std::map<std::string, const schema::Descriptor*> indexed_;
  std::optional<base::Statement> insert_;
};

// True when both descriptors encode to the same canonical JSON once their
// projection versions are set to 1.
bool SameDescriptorIgnoringProjection(const schema::Descriptor& a, const schema::Descriptor& b);

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_PROJECTION_VERSIONS_H_
