// The plain records the storage engine hands to and takes from its callers.
// All are values with no behaviour beyond small helpers; thread-safe to copy.
#ifndef SKELMIR_STORAGE_TYPES_H_
#define SKELMIR_STORAGE_TYPES_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "model/batch.h"
#include "model/scope.h"

namespace skelmir::storage {

// An authenticated (or looked-up) source.
struct Source {
  std::string id;
  model::Scope scope;
  bool active = false;
  bool operator==(const Source&) const = default;
};

// A one-time enrollment, as created or redeemed.
struct Enrollment {
  std::string source_id;
  std::string created_by_user_id;
  model::Scope scope;
  base::Time created_at;  // UTC
  base::Time expires_at;  // created_at plus the lifetime
};

// A new enrollment with its one-time token "skle1.<64 hex>", the only copy:
// the store keeps its SHA-256 alone.
struct CreatedEnrollment {
  std::string token;
  Enrollment enrollment;
};

// A redeemed enrollment with the new source's credential
// "skl1.<source>.<64 hex>", the only copy: the store keeps its SHA-256 alone.
struct RedeemedEnrollment {
  Enrollment enrollment;
  std::string credential;
};

// The ingest acknowledgement. JSON members in declaration order.
struct Ack {
  std::string source_id;
  std::string stream_id;
  uint64_t sequence = 0;
  std::string digest;        // SHA-256 of the raw segment file
  std::string batch_digest;  // Digest() of the batch
  bool duplicate = false;

  // {"source_id":…,"stream_id":…,"sequence":…,"digest":…,"batch_digest":…,"duplicate":…}
  std::string ToJSON() const;
  bool operator==(const Ack&) const = default;
};

// A log stream served from its raw segments instead of the projection.
struct ObservedStream {
  std::string source_id;
  std::string stream_id;
  model::Signal signal;
};

// Projection modes of a catalogued segment.
inline constexpr std::string_view kProjectionEager = "eager";
inline constexpr std::string_view kProjectionObserved = "observed";

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_TYPES_H_
