// Descriptor activation: the answer of Store::ActivateDescriptor
// (activation.cc).
#ifndef SKELMIR_STORAGE_ACTIVATION_H_
#define SKELMIR_STORAGE_ACTIVATION_H_

#include <cstdint>
#include <string>

#include "model/batch.h"
#include "schema/descriptor.h"

namespace skelmir::storage {

// JSON members in declaration order.
struct DescriptorActivation {
  std::string organization_id;
  model::Signal signal;
  std::string field;
  int64_t previous_version = 0;  // active before the call
  int64_t active_version = 0;    // active after the call
  int64_t indexed_rows = 0;      // index rows of the new version; 0 when unchanged
  // The active descriptor, carrying the active version as its projection
  // version.
  schema::Descriptor descriptor;

  // {"organization_id":…,"signal":…,"field":…,"previous_version":…,
  //  "active_version":…,"indexed_rows":…,"descriptor":{…}}
  std::string ToJSON() const;
  bool operator==(const DescriptorActivation&) const = default;
};

}  // namespace skelmir::storage

#endif  // SKELMIR_STORAGE_ACTIVATION_H_
