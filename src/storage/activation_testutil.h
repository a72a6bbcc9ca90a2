// Fixtures of the activation and rebuild tests.
#ifndef SKELMIR_STORAGE_ACTIVATION_TESTUTIL_H_
#define SKELMIR_STORAGE_ACTIVATION_TESTUTIL_H_

#include <string>

#include "schema/descriptor.h"

namespace skelmir::storage::testing {

// A logs field as an administrator would review its proposal: public, low
// cardinality, exact index, raw retention, projection version 1.
schema::Descriptor ReviewedDescriptor(const std::string& field, const std::string& type = "string");

}  // namespace skelmir::storage::testing

#endif  // SKELMIR_STORAGE_ACTIVATION_TESTUTIL_H_
