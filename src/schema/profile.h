// The built-in source profiles: the fields that the agent's own collectors
// produce, described once so that queries over them are typed without any
// review. The table is constant; every function is thread-safe.
#ifndef SKELMIR_SCHEMA_PROFILE_H_
#define SKELMIR_SCHEMA_PROFILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/batch.h"
#include "schema/descriptor.h"

namespace skelmir::schema {

struct Profile {
  int64_t version = 1;
  std::string id;           // e.g. "caddy-access.v1"
  std::string source_kind;  // the agent collector kind that produces the data
  model::Signal signal;
  std::vector<std::string> observation_names;
  std::vector<Descriptor> descriptors;

  void WriteJson(base::JsonWriter& w) const;
};

// The four profiles, in their fixed order.
const std::vector<Profile>& BuiltinProfiles();

// The descriptor that the built-in profiles of `signal` define for `field`
// (compared exactly, no aliasing). A field that two profiles define
// differently is ambiguous and counts as not found.
std::optional<Descriptor> BuiltinProfileDescriptor(std::string_view signal, std::string_view field);

}  // namespace skelmir::schema

#endif  // SKELMIR_SCHEMA_PROFILE_H_
