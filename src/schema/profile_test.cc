/*
 * Checks the built-in table from two sides: its shape, by position, and the lookup by signal and
 * field. The shape test also validates each descriptor, which the table's builders do not do.
 * Adding, removing or reordering an entry means updating the ids, counts and positions here.
 */
#include "schema/profile.h"

#include <gtest/gtest.h>

#include <string>

namespace skelmir::schema {
namespace {

TEST(ProfileTest, TableShape) {
  const auto& profiles = BuiltinProfiles();
  // Stops the test when the size is wrong, since the loop below uses the same index into arrays of
  // four.
  ASSERT_EQ(profiles.size(), 4u);
  const char* ids[] = {"caddy-access.v1", "linux-host.v1", "vorn-deployment.v1", "web-request.v1"};
  const char* kinds[] = {"caddy_json", "linux_metrics", "vorn_events_jsonl", "requestlog_jsonl"};
  // The request-log counts are seven shared entries plus one for the edge profile and plus two for
  // the application one; the host profile has none.
  const size_t counts[] = {8, 0, 9, 9};
  for (size_t i = 0; i < profiles.size(); ++i) {
    EXPECT_EQ(profiles[i].id, ids[i]);
    EXPECT_EQ(profiles[i].source_kind, kinds[i]);
    EXPECT_EQ(profiles[i].descriptors.size(), counts[i]) << ids[i];
    for (const Descriptor& d : profiles[i].descriptors) {
      EXPECT_TRUE(d.Validate()) << d.field;
      EXPECT_EQ(d.signal, profiles[i].signal);
    }
  }
  EXPECT_EQ(profiles[1].observation_names.size(), 15u);
  EXPECT_EQ(profiles[1].observation_names.front(), "cgroup.cpu.time");
  EXPECT_EQ(profiles[1].observation_names.back(), "system.uptime");
  EXPECT_EQ(profiles[0].descriptors.back().field, "http.path");
  // Positions 7 and 8 come right after the seven shared entries, at 0 to 6.
  EXPECT_EQ(profiles[3].descriptors[7].field, "auth.outcome");
  EXPECT_EQ(profiles[3].descriptors[8].field, "session.id");
}

TEST(ProfileTest, BuiltinProfileDescriptorLookups) {
  struct Case {
    const char* signal;
    const char* field;
    bool found;
    const char* retention;
    const char* sensitivity;
  };
  // The failing rows cover a known field under the wrong signal, an undefined field and a name
  // that differs only in case.
  const Case cases[] = {
      {"logs", "http.method", true, "raw", "internal"},  // defined by two profiles alike
      {"logs", "http.path", true, "raw", "internal"},
      {"logs", "session.id", true, "raw", "sensitive"},
      {"logs", "auth.outcome", true, "raw", "internal"},
      {"metrics", "http.method", false, "", ""},
      {"logs", "service.name", false, "", ""},
      {"deployments", "service.name", true, "evidence", "internal"},
      {"logs", "status", false, "", ""},
      {"logs", "HTTP.METHOD", false, "", ""},
  };
  for (const Case& c : cases) {
    auto d = BuiltinProfileDescriptor(c.signal, c.field);
    // An assertion here keeps the later dereferences from running when the lookup disagrees with
    // the table; rows that rightly find nothing are skipped next.
    ASSERT_EQ(d.has_value(), c.found) << c.signal << ":" << c.field;
    if (!d) continue;
    EXPECT_EQ(d->field, c.field);
    EXPECT_EQ(d->retention, c.retention);
    EXPECT_EQ(d->sensitivity, c.sensitivity);
  }
  auto bytes = BuiltinProfileDescriptor("logs", "http.response_bytes");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->type, "integer");
  EXPECT_EQ(bytes->unit, "bytes");
  EXPECT_EQ(bytes->index, "range");
  auto dur = BuiltinProfileDescriptor("deployments", "deployment.duration_ms");
  ASSERT_TRUE(dur);
  EXPECT_EQ(dur->type, "duration");
  EXPECT_EQ(dur->unit, "ms");
  EXPECT_EQ(dur->meaning, "Deployment phase duration in milliseconds.");
}

}  // namespace
}  // namespace skelmir::schema
