/*
 * Pins the exact edges of metric batch admission and the text forms of rollup buckets and keys.
 * Batch limits run as a table of cases, each with its expected error text or none. Bucket and key
 * checks compare whole strings, so a change of format shows up as a failure.
 */
#include "storage/rollup_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/crypto.h"
#include "base/format.h"

namespace skelmir::storage {
namespace {

base::Time At(const char* text) { return base::ParseRFC3339(text).value(); }

model::Observation Metric(const std::string& name, std::optional<double> value,
                          std::map<std::string, std::string> attributes = {},
                          const char* at = "2024-05-01T10:01:00Z") {
  model::Observation o;
  o.timestamp = At(at);
  o.name = name;
  o.value = value;
  o.attributes = std::move(attributes);
  return o;
}

model::Batch Metrics(std::vector<model::Observation> records) {
  model::Batch b;
  b.signal = "metrics";
  b.records = std::move(records);
  return b;
}

TEST(RollupLimitsTest, BatchLimits) {
  // The nearest double above the limit, so the case fails by the smallest possible step.
  const double next_above = std::nextafter(1e25, 1e26);
  struct Case {
    const char* name;
    model::Batch batch;
    const char* message;  // nullptr: passes
  };
  std::vector<model::Observation> groups_1024, groups_1025, spread;
  // The first 1024 names go to one list and only `m.1024` to the other, which then gets the first
  // list prepended to reach 1025 groups.
  for (int i = 0; i < 1025; ++i) {
    (i < 1024 ? groups_1024 : groups_1025).push_back(Metric("m." + std::to_string(i), 1));
  }
  groups_1025.insert(groups_1025.begin(), groups_1024.begin(), groups_1024.end());
  // Names repeat every 1024 records, which shows that the limit counts groups and not records.
  for (int i = 0; i < 5000; ++i) spread.push_back(Metric("m." + std::to_string(i % 1024), 1));
  model::Batch logs = Metrics({Metric("a", std::nullopt)});
  logs.signal = "logs";
  const Case cases[] = {
      {"logs without values", logs, nullptr},
      {"largest magnitude", Metrics({Metric("a", 1e25), Metric("b", -1e25)}), nullptr},
      {"above the magnitude", Metrics({Metric("a", next_above)}),
       "metric value exceeds rollup numeric range"},
      {"no value", Metrics({Metric("a", std::nullopt)}),
       "metric value exceeds rollup numeric range"},
      {"infinite", Metrics({Metric("a", std::numeric_limits<double>::infinity())}),
       "metric value exceeds rollup numeric range"},
      {"NaN", Metrics({Metric("a", std::nan(""))}),
       "metric batch sum exceeds rollup numeric range"},
      {"1024 groups", Metrics(groups_1024), nullptr},
      {"1025 groups", Metrics(groups_1025), "metric batch exceeds 1024 rollup groups"},
      {"5000 records in 1024 groups", Metrics(spread), nullptr},
      {"alias collision", Metrics({Metric("a", 1, {{"route", "/a"}, {"http.route", "/a"}})}),
       "metric rollup dimensions contain a canonical alias collision"},
  };
  for (const Case& c : cases) {
    auto s = ValidateMetricRollupCardinality(c.batch);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.message) << c.name;
    }
  }
}

TEST(RollupLimitsTest, BucketsAndDimensions) {
  EXPECT_EQ(MetricRollupBucket(At("2024-05-01T10:04:59.999999999Z")),
            "2024-05-01T10:00:00.000000000Z");
  EXPECT_EQ(MetricRollupBucket(At("2024-05-01T10:05:00Z")), "2024-05-01T10:05:00.000000000Z");
  // 12:02 at +02:00 is 10:02 UTC, which falls in the 10:00 bucket.
  EXPECT_EQ(MetricRollupBucket(At("2024-05-01T12:02:00+02:00")), "2024-05-01T10:00:00.000000000Z");

  auto dims =
      RetainedMetricDimensions({{"project", "p"}, {"host", "h"}, {"direction", "rx"}}, nullptr);
  ASSERT_TRUE(dims.has_value());
  // Only `direction` is retained; `project` and `host` are left out without an error.
  EXPECT_EQ(*dims, (std::map<std::string, std::string>{{"direction", "rx"}}));

  auto [key, digest] = MetricRollupKey("p", "e", "s", "2024-05-01T10:00:00Z", "system.cpu", "{}");
  // The length is explicit because the text holds a zero byte: 10 for the name, 1 for the zero and
  // 2 for `{}`.
  EXPECT_EQ(digest, base::Sha256Hex(std::string("system.cpu\0{}", 13)));
  // 6 + 21 + 11 = 38 bytes with the zeros. The literal is split so that `\0` and the year's digits
  // do not merge into one octal escape.
  EXPECT_EQ(key, std::string("p\0e\0s\0"
                             "2024-05-01T10:00:00Z\0system.cpu\0",
                             38) +
                     digest);
}

}  // namespace
}  // namespace skelmir::storage
