// Raw and cold segments read for queries: the catalogue rows a query needs.
#ifndef SKELMIR_STORAGE_COLD_QUERY_H_
#define SKELMIR_STORAGE_COLD_QUERY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace skelmir::storage {

inline constexpr size_t kMaxRawQuerySegments = 1000000;

// One catalogue row chosen for a query; the scope IDs are the source's.
struct RawQuerySegment {
  std::string digest;
  std::string path;
  std::string source_id;
  std::string stream_id;
  std::string project_id;
  std::string environment_id;
  std::string service_id;
  std::string tier;
  uint64_t sequence = 0;
  int64_t uncompressed_bytes = 0;
  base::Time first_observed_at;
  base::Time last_observed_at;
};

struct RawQuerySegments {
  std::vector<RawQuerySegment> segments;
  int64_t uncompressed_bytes = 0;
};

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_COLD_QUERY_H_
