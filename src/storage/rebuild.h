// Projection rebuild: the report of Store::RebuildOrganization (rebuild.cc).
#ifndef SKELMIR_STORAGE_REBUILD_H_
#define SKELMIR_STORAGE_REBUILD_H_

#include <cstdint>
#include <string>

namespace skelmir::storage {

// Bounds of one rebuild.
inline constexpr int64_t kMaxRebuildSegments = 1000000;
inline constexpr size_t kMaxRebuildDescriptors = 1024;

// What a rebuild wrote into the new projection file. JSON members in
// declaration order.
struct RebuildReport {
  std::string organization_id;
  int64_t segments = 0;        // raw segments projected
  int64_t observations = 0;    // records in those segments
  int64_t active_version = 0;  // 2 with activated descriptors, else 1
  int64_t indexed_rows = 0;    // rows of version 2's field index table

  // {"organization_id":…,"segments":…,"observations":…,
  //  "active_projection_version":…,"indexed_rows":…}
  std::string ToJSON() const;
  bool operator==(const RebuildReport&) const = default;
};

// One catalogued hot segment a rebuild projects. Internal to the storage
// engine.
struct RebuildSegment {
  std::string digest;
  std::string path;
};

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_REBUILD_H_
