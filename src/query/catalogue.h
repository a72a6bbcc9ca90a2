// The field catalogue: aliases, the built-in descriptors, the registry of an
// organization's activated descriptors and the order in which a field is
// resolved. Built-in entries (catalogue, then source profiles) always win
// over the registry; a field nobody described resolves to the sensitive
// unknown-field descriptor.
//
// Everything here is pure and thread-safe; a MapRegistry may be read by any
// number of threads as long as nobody changes it meanwhile.
#ifndef SKELMIR_QUERY_CATALOGUE_H_
#define SKELMIR_QUERY_CATALOGUE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.h"
#include "schema/descriptor.h"

namespace skelmir::query {

// `route`, `status`, `project`, `service`, `duration` and `environment` give
// `http.route`, `http.status_code`, `project.id`, `service.id`,
// `duration_ns` and `environment.id` (exact, case-sensitive); every other
// name is returned unchanged.
std::string_view CanonicalField(std::string_view field);

// An organization's activated field descriptors.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::optional<schema::Descriptor> Lookup(std::string_view signal,
                                                   std::string_view field) const = 0;
};

// A registry held in a map keyed "<signal>:<canonical field>", for example
// "logs:http.route".
class MapRegistry : public Registry {
 public:
  MapRegistry() = default;
  explicit MapRegistry(std::map<std::string, schema::Descriptor> entries)
      : entries_(std::move(entries)) {}

  static std::string Key(std::string_view signal, std::string_view field);

  // Stores `d` under its own signal and (canonicalized) field.
  void Add(const schema::Descriptor& d);

  // Canonicalizes `field`, then looks the key up.
  std::optional<schema::Descriptor> Lookup(std::string_view signal,
                                           std::string_view field) const override;

  const std::map<std::string, schema::Descriptor>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::string, schema::Descriptor> entries_;
};

// The built-in catalogue, then the built-in source profiles, with the metric
// rule applied. `field` must already be canonical.
std::optional<schema::Descriptor> BuiltinDescriptor(std::string_view signal,
                                                    std::string_view field);

struct ResolvedDescriptor {
  schema::Descriptor descriptor;
  bool unknown = false;  // no catalogue, profile or registry entry matched
};

// Canonicalizes `field`, then tries the built-ins, the registry (may be
// null) and finally the unknown-field descriptor.
ResolvedDescriptor ResolveDescriptor(std::string_view signal, std::string_view field,
                                     const Registry* registry);

// The distinct field names a tree refers to, as written, sorted bytewise:
// filter fields, the sort field (unless it names an aggregate's alias),
// aggregate fields and group-by fields.
std::vector<std::string> ReferencedFields(const AST& ast);

}  // namespace skelmir::query

#endif  // SKELMIR_QUERY_CATALOGUE_H_
