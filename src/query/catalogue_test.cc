/*
 * Pins the catalogue's rules with tables of cases: which names are aliases, what the built-ins say
 * per signal, who wins when several sources know a field, and which names a query refers to. The
 * first three tests call the lookup functions directly, while the last one parses query text to
 * get its trees.
 */
#include "query/catalogue.h"

#include <gtest/gtest.h>

#include "query/parse.h"

namespace skelmir::query {
namespace {

// `Status` comes back unchanged because aliases match case-sensitively, and a canonical name maps
// to itself.
TEST(CatalogueTest, CanonicalField) {
  const std::pair<const char*, const char*> cases[] = {
      {"route", "http.route"},   {"status", "http.status_code"}, {"project", "project.id"},
      {"service", "service.id"}, {"duration", "duration_ns"},    {"environment", "environment.id"},
      {"Status", "Status"},      {"http.route", "http.route"},   {"custom", "custom"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalField(in), want) << in;
}

TEST(CatalogueTest, BuiltinDescriptor) {
  struct Case {
    const char* signal;
    const char* field;
    bool found;
    const char* type;
    const char* unit;
    const char* retention;
  };
  // The same field is tried under different signals to show the metric rule: `cgroup` is found for
  // metrics and refused for logs. Rows with found set to false leave the other texts empty, as
  // they are not compared.
  const Case cases[] = {
      {"logs", "timestamp", true, "time", "s", "raw"},
      {"traces", "duration_ns", true, "duration", "ns", "raw"},
      {"logs", "http.route", true, "string", "", "raw"},
      {"metrics", "http.route", true, "string", "", "metric"},
      {"metrics", "http.status_code", true, "integer", "", "metric"},
      {"metrics", "cgroup", true, "string", "", "metric"},
      {"metrics", "value", true, "float", "", "raw"},
      {"logs", "cgroup", false, "", "", ""},
      {"deployments", "unit", false, "", "", ""},
      {"logs", "http.method", true, "string", "", "raw"},  // from the profiles
      {"deployments", "service.name", true, "string", "", "evidence"},
      {"logs", "status", false, "", "", ""},  // aliases are not resolved here
      {"logs", "custom", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto d = BuiltinDescriptor(c.signal, c.field);
    // Must be an ASSERT: it ends the test on a mismatch, so the texts of a row expected to be
    // missing are never compared.
    ASSERT_EQ(d.has_value(), c.found) << c.signal << ":" << c.field;
    if (!d) continue;
    EXPECT_EQ(d->signal, c.signal);
    EXPECT_EQ(d->type, c.type);
    EXPECT_EQ(d->unit, c.unit);
    EXPECT_EQ(d->retention, c.retention) << c.signal << ":" << c.field;
    EXPECT_TRUE(d->Validate()) << c.field;
  }
}

TEST(CatalogueTest, ResolutionOrder) {
  MapRegistry registry;
  schema::Descriptor overriding = schema::Unknown("logs", "http.route");
  // A meaning unlike the built-in one shows which source answered.
  overriding.meaning = "Registry route.";
  registry.Add(overriding);
  // Left as the unknown-field descriptor, so reading "internal" below proves that the profile
  // answered and not this entry.
  schema::Descriptor method = schema::Unknown("logs", "http.method");
  registry.Add(method);
  schema::Descriptor tenant = schema::Unknown("logs", "tenant");
  // Changed from the unknown-field default so that a registry hit differs from the fallback.
  tenant.sensitivity = "internal";
  registry.Add(tenant);
  EXPECT_EQ(MapRegistry::Key("logs", "route"), "logs:http.route");

  // Built-ins win over the registry, aliases included.
  auto route = ResolveDescriptor("logs", "route", &registry);
  EXPECT_EQ(route.descriptor.meaning, "Application-normalized HTTP route.");
  EXPECT_FALSE(route.unknown);
  EXPECT_EQ(ResolveDescriptor("logs", "http.method", &registry).descriptor.sensitivity, "internal");
  auto from_registry = ResolveDescriptor("logs", "tenant", &registry);
  EXPECT_FALSE(from_registry.unknown);
  EXPECT_EQ(from_registry.descriptor.sensitivity, "internal");
  // The registry key includes the signal, so an entry added for logs does not serve metrics.
  EXPECT_TRUE(ResolveDescriptor("metrics", "tenant", &registry).unknown);
  // A null registry is allowed and goes straight to the fallback.
  auto unknown = ResolveDescriptor("logs", "tenant", nullptr);
  EXPECT_TRUE(unknown.unknown);
  EXPECT_EQ(unknown.descriptor, schema::Unknown("logs", "tenant"));
}

TEST(CatalogueTest, ReferencedFields) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // The last row shows bytewise order: `Z` sorts before `_`, and `_` before `a`. Aliases stay as
  // written, so `duration` is not turned into `duration_ns`.
  const Case cases[] = {
      {"logs", {}},
      {"logs | where status == 1 | where http.status_code == 2 | where status != 3",
       {"http.status_code", "status"}},
      {"logs | summarize count(), max(value) by route | sort count", {"route", "value"}},
      {"logs | summarize count() | sort max_value", {"max_value"}},
      {"logs | sort name desc | where b == 1", {"b", "name"}},
      {"logs | summarize p95(duration) by Z, a | where _x == 1", {"Z", "_x", "a", "duration"}},
  };
  for (const Case& c : cases) {
    auto ast = Parse(c.text, 100);
    ASSERT_TRUE(ast) << c.text;
    EXPECT_EQ(ReferencedFields(*ast), c.want) << c.text;
  }
}

}  // namespace
}  // namespace skelmir::query
