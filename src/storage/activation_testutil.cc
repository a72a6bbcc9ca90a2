/*
 * Builds a valid logs descriptor from a field name and a type; tests alter single members of it to
 * reach the other cases.
 */
#include "storage/activation_testutil.h"

namespace skelmir::storage::testing {

schema::Descriptor ReviewedDescriptor(const std::string& field, const std::string& type) {
  schema::Descriptor d;
  d.version = 1;
  d.signal = "logs";
  d.field = field;
  d.type = type;
  d.meaning = "Reviewed field.";
  d.sensitivity = "public";
  d.cardinality = "low";
  d.index = "exact";
  d.retention = "raw";
  d.projection_version = 1;
  return d;
}

}  // namespace skelmir::storage::testing
