/*
 * Checks how OTLP metric data points become observations. OneMetric or HistogramRequest builds a
 * protobuf request, DecodeMetricsRequest serializes it and hands the bytes to Decode, and the
 * tests compare the name, value, time and attributes that come back. Accepted gauges, sums,
 * histograms, exponential histograms and summaries come first, then a table of refused points with
 * their exact error texts, and last the record limit. The tests share only constants, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "otlp/attributes.h"
#include "otlp/otlp.h"
#include "otlp/otlp_testutil.h"

namespace skelmir::otlp {
namespace {

using testing::HistogramRequest;
using testing::kTime;
using testing::SetString;
namespace metrics_collector = testing::metrics_collector;
namespace metrics_pb = ::opentelemetry::proto::metrics::v1;

// One minute after kTime (1714557660 s against 1714557600 s), so a timestamp taken from the wrong
// one of the two would show. It must not be zero, because Decode refuses a zero collection time.
const base::Time kReceived = base::Time::Unix(1714557660, 0);
constexpr double kInf = std::numeric_limits<double>::infinity();

// A request with one metric named "m" in a scope named "s"; `fill` sets its
// data.
metrics_collector::ExportMetricsServiceRequest OneMetric(
    const std::function<void(metrics_pb::Metric&)>& fill) {
  metrics_collector::ExportMetricsServiceRequest request;
  // The resource gets no attributes, so the full-map comparisons below hold just the scope name,
  // the point's own attributes and the synthetic metric keys.
  auto* scope_metrics = request.add_resource_metrics()->add_scope_metrics();
  scope_metrics->mutable_scope()->set_name("s");
  auto* metric = scope_metrics->add_metrics();
  metric->set_name("m");
  // A fill that does nothing leaves the metric without data, which the "no data" case relies on.
  fill(*metric);
  return request;
}

base::Result<std::vector<model::Observation>> DecodeMetricsRequest(
    const metrics_collector::ExportMetricsServiceRequest& request) {
  // Going through the wire format exercises Decode's parsing as well. Unknown enum numbers and the
  // presence of optional fields survive the round trip.
  return Decode("metrics", request.SerializeAsString(), kReceived);
}

// Appends a point that has a time but no value. The caller sets the value, or leaves it out to
// provoke the "no value" error. The list keeps ownership of the returned point.
metrics_pb::NumberDataPoint* AddNumber(
    google::protobuf::RepeatedPtrField<metrics_pb::NumberDataPoint>* points) {
  auto* p = points->Add();
  p->set_time_unix_nano(kTime);
  return p;
}

TEST(DecodeMetricsTest, GaugeAndSumPoints) {
  auto request = OneMetric([](metrics_pb::Metric& m) {
    m.set_unit("By");
    m.set_description("not recorded");
    auto* p = AddNumber(m.mutable_gauge()->mutable_data_points());
    // 2^53 + 1 is the first positive integer that a double cannot hold. The observation value
    // rounds to 9007199254740992, while metric.int64 keeps 9007199254740993 as text.
    p->set_as_int((int64_t{1} << 53) + 1);
    // The two clashing keys show the order of the layers: the synthetic metric.kind "gauge"
    // replaces this one, while the point's otel.scope.name below replaces the scope's "s".
    SetString(p->mutable_attributes(), "metric.kind", "replaced");
    SetString(p->mutable_attributes(), "otel.scope.name", "point wins");
  });
  // Joins the scope that OneMetric made, so its observation follows the gauge's and carries the
  // scope name "s".
  auto* sum_metric = request.mutable_resource_metrics(0)->mutable_scope_metrics(0)->add_metrics();
  sum_metric->set_name("requests");
  sum_metric->mutable_sum()->set_aggregation_temporality(
      metrics_pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
  sum_metric->mutable_sum()->set_is_monotonic(true);
  auto* sp = AddNumber(sum_metric->mutable_sum()->mutable_data_points());
  sp->set_as_double(0.25);
  sp->set_start_time_unix_nano(kTime - 1000);
  // This point has no value either, so the flag must be looked at before the value; otherwise the
  // request would fail with "OTLP number point has no value".
  auto* skipped = AddNumber(sum_metric->mutable_sum()->mutable_data_points());
  skipped->set_flags(1);  // no recorded value: no observation, no error

  auto out = DecodeMetricsRequest(request);
  // An error has to end the test here, since the lines after it dereference out.
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  const model::Observation& gauge = (*out)[0];
  EXPECT_EQ(gauge.name, "m");
  EXPECT_EQ(gauge.value, 9007199254740992.0);
  // The time is the point's own; kReceived would read 10:01:00.
  EXPECT_EQ(*gauge.timestamp.FormatRFC3339Nano(), "2024-05-01T10:00:00Z");
  EXPECT_TRUE(gauge.severity.empty() && gauge.body.empty() && gauge.trace_id.empty() &&
              gauge.span_id.empty() && gauge.correlation_id.empty());
  // Comparing the whole map also catches surplus keys: the description set above must leave no
  // trace.
  EXPECT_EQ(gauge.attributes, (Attributes{{"otel.scope.name", "point wins"},
                                          {"metric.unit", "By"},
                                          {"metric.kind", "gauge"},
                                          {"metric.int64", "9007199254740993"}}));
  const model::Observation& sum = (*out)[1];
  EXPECT_EQ(sum.name, "requests");
  EXPECT_EQ(sum.value, 0.25);
  // The start time is kTime - 1000 written as decimal nanoseconds. A double value adds no
  // metric.int64, an empty unit adds no metric.unit, and is_monotonic has no key.
  EXPECT_EQ(sum.attributes,
            (Attributes{{"otel.scope.name", "s"},
                        {"metric.kind", "sum"},
                        {"metric.temporality", "AGGREGATION_TEMPORALITY_CUMULATIVE"},
                        {"metric.start_unix_nano", "1714557599999999000"}}));
}

TEST(DecodeMetricsTest, HistogramPoints) {
  auto out = DecodeMetricsRequest(HistogramRequest(1, 1));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const model::Observation& h = (*out)[0];
  // When a sum is present it becomes the value: 12.5 here, not the count of 6.
  EXPECT_EQ(h.value, 12.5);
  EXPECT_EQ(h.attributes.at("metric.kind"), "histogram");
  EXPECT_EQ(h.attributes.at("metric.temporality"), "AGGREGATION_TEMPORALITY_CUMULATIVE");
  EXPECT_EQ(h.attributes.at("metric.bucket_counts"), "[2,3,1]");
  EXPECT_EQ(h.attributes.at("metric.explicit_bounds"), "[1,5]");
  EXPECT_EQ(h.attributes.at("metric.count"), "6");
  EXPECT_EQ(h.attributes.at("metric.sum"), "12.5");
  // HistogramRequest sets no minimum, and an unset optional field yields no key instead of a "0".
  EXPECT_FALSE(h.attributes.contains("metric.min"));

  auto plain = OneMetric([](metrics_pb::Metric& m) {
    // 7 has no name in the enum, so the attribute falls back to the number as text.
    m.mutable_histogram()->set_aggregation_temporality(
        static_cast<metrics_pb::AggregationTemporality>(7));
    auto* p = m.mutable_histogram()->add_data_points();
    p->set_time_unix_nano(kTime);
    p->set_count(6);
    // There must be one more bucket count than there are bounds, so with no bounds a single count
    // is the valid shape.
    p->add_bucket_counts(6);
    p->set_min(1e6);
    p->set_max(1.5e-5);
  });
  out = DecodeMetricsRequest(plain);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const model::Observation& p = (*out)[0];
  // Without a sum the value falls back to the count.
  EXPECT_EQ(p.value, 6.0);
  EXPECT_EQ(p.attributes.at("metric.temporality"), "7");
  // An empty list is written as null, not as [].
  EXPECT_EQ(p.attributes.at("metric.explicit_bounds"), "null");
  EXPECT_EQ(p.attributes.at("metric.bucket_counts"), "[6]");
  EXPECT_EQ(p.attributes.at("metric.min"), "1e+06");
  EXPECT_EQ(p.attributes.at("metric.max"), "1.5e-05");
  EXPECT_FALSE(p.attributes.contains("metric.sum"));
}

TEST(DecodeMetricsTest, ExponentialHistogramAndSummaryPoints) {
  auto request = OneMetric([](metrics_pb::Metric& m) {
    m.mutable_exponential_histogram()->set_aggregation_temporality(
        metrics_pb::AGGREGATION_TEMPORALITY_DELTA);
    auto* p = m.mutable_exponential_histogram()->add_data_points();
    p->set_time_unix_nano(kTime);
    p->set_count(3);
    // -10 is still accepted; RefusesInvalidPoints shows that -11 is not.
    p->set_scale(-10);
    p->set_zero_count(1);
    p->set_zero_threshold(0.5);
    p->mutable_positive()->add_bucket_counts(1);
    p->mutable_positive()->add_bucket_counts(2);
    p->set_min(-kInf);  // not recorded, so not checked
  });
  auto* summary = request.mutable_resource_metrics(0)->mutable_scope_metrics(0)->add_metrics();
  summary->set_name("latency");
  auto* sp = summary->mutable_summary()->add_data_points();
  sp->set_time_unix_nano(kTime);
  sp->set_count(10);
  sp->set_sum(1e6);
  // The first pair fixes the element type of the list, so the second can be written as bare
  // braces.
  for (auto [q, v] : {std::pair{0.5, 12.0}, {0.99, 40.5}}) {
    auto* qv = sp->add_quantile_values();
    qv->set_quantile(q);
    qv->set_value(v);
  }
  auto out = DecodeMetricsRequest(request);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const model::Observation& e = (*out)[0];
  EXPECT_EQ(e.value, 3.0);
  // The positive buckets have offset 0, which is left out of their JSON, and the negative buckets
  // were never set, which gives null.
  EXPECT_EQ(e.attributes, (Attributes{{"otel.scope.name", "s"},
                                      {"metric.kind", "exponential_histogram"},
                                      {"metric.temporality", "AGGREGATION_TEMPORALITY_DELTA"},
                                      {"metric.count", "3"},
                                      {"metric.scale", "-10"},
                                      {"metric.zero_count", "1"},
                                      {"metric.zero_threshold", "0.5"},
                                      {"metric.positive", "{\"bucket_counts\":[1,2]}"},
                                      {"metric.negative", "null"}}));
  const model::Observation& s = (*out)[1];
  // A summary takes its sum as the value too; the count of 10 appears only as an attribute.
  EXPECT_EQ(s.value, 1e6);
  EXPECT_EQ(s.attributes, (Attributes{{"otel.scope.name", "s"},
                                      {"metric.kind", "summary"},
                                      {"metric.count", "10"},
                                      {"metric.quantiles", "[[0.5,12],[0.99,40.5]]"},
                                      {"metric.sum", "1e+06"}}));

  auto offset = OneMetric([](metrics_pb::Metric& m) {
    auto* p = m.mutable_exponential_histogram()->add_data_points();
    p->set_time_unix_nano(kTime);
    p->mutable_negative()->set_offset(-2);
    // Merely touching the field marks it as present, so it is written as {} where an unset one
    // gives null.
    p->mutable_positive();
    p->set_sum(7.5);
  });
  out = DecodeMetricsRequest(offset);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ((*out)[0].attributes.at("metric.negative"), "{\"offset\":-2}");
  EXPECT_EQ((*out)[0].attributes.at("metric.positive"), "{}");
  EXPECT_EQ((*out)[0].attributes.at("metric.sum"), "7.5");
  EXPECT_EQ((*out)[0].value, 7.5);
}

TEST(DecodeMetricsTest, RefusesInvalidPoints) {
  using Fill = std::function<void(metrics_pb::Metric&)>;
  // Returns a fill instead of a point. The inner lambda copies the vectors, because it runs after
  // this call has returned and its parameters are gone.
  auto histogram = [](std::vector<double> bounds, std::vector<uint64_t> counts) -> Fill {
    return [=](metrics_pb::Metric& m) {
      auto* p = m.mutable_histogram()->add_data_points();
      p->set_time_unix_nano(kTime);
      for (double b : bounds) p->add_explicit_bounds(b);
      for (uint64_t c : counts) p->add_bucket_counts(c);
    };
  };
  auto exponential = [](int scale, double zero_threshold) -> Fill {
    return [=](metrics_pb::Metric& m) {
      auto* p = m.mutable_exponential_histogram()->add_data_points();
      p->set_time_unix_nano(kTime);
      p->set_scale(scale);
      p->set_zero_threshold(zero_threshold);
    };
  };
  auto quantile = [](double q, double v) -> Fill {
    return [=](metrics_pb::Metric& m) {
      auto* p = m.mutable_summary()->add_data_points();
      p->set_time_unix_nano(kTime);
      auto* qv = p->add_quantile_values();
      qv->set_quantile(q);
      qv->set_value(v);
    };
  };
  // name labels a failing case in the test output, and error must match the whole message. Each
  // fill aims at one defect and keeps the rest acceptable, so that no other check answers first.
  struct Case {
    const char* name;
    Fill fill;
    const char* error;
  } cases[] = {
      {"no data", [](auto&) {}, "OTLP metric has unsupported data"},
      {"no value", [](auto& m) { AddNumber(m.mutable_gauge()->mutable_data_points()); },
       "OTLP number point has no value"},
      {"infinite value",
       [](auto& m) { AddNumber(m.mutable_gauge()->mutable_data_points())->set_as_double(kInf); },
       "OTLP metric value is not finite"},
      {"no time",
       [](auto& m) {
         auto* p = AddNumber(m.mutable_sum()->mutable_data_points());
         p->set_as_int(1);
         // Overwrites the time set by AddNumber. The error shows that kReceived does not stand in
         // for a missing point time.
         p->set_time_unix_nano(0);
       },
       "OTLP timestamp is required"},
      {"equal bounds", histogram({5, 5}, {1, 1, 1}), "OTLP histogram buckets are invalid"},
      {"falling bounds", histogram({5, 1}, {1, 1, 1}), "OTLP histogram buckets are invalid"},
      {"three counts for one bound", histogram({1}, {1, 1, 1}),
       "OTLP histogram buckets are invalid"},
      {"no counts", histogram({}, {}), "OTLP histogram buckets are invalid"},
      {"infinite bound", histogram({1, kInf}, {1, 1, 1}), "OTLP histogram buckets are invalid"},
      {"infinite sum",
       [&](auto& m) {
         // Builds an acceptable point with one bucket and no bounds first; it must exist before
         // mutable_data_points(0) can reach it to spoil the sum.
         histogram({}, {1})(m);
         m.mutable_histogram()->mutable_data_points(0)->set_sum(kInf);
       },
       "OTLP histogram sum is not finite"},
      {"infinite minimum",
       [&](auto& m) {
         histogram({}, {1})(m);
         m.mutable_histogram()->mutable_data_points(0)->set_min(-kInf);
       },
       "OTLP histogram minimum is not finite"},
      {"infinite maximum",
       [&](auto& m) {
         histogram({}, {1})(m);
         m.mutable_histogram()->mutable_data_points(0)->set_max(kInf);
       },
       "OTLP histogram maximum is not finite"},
      {"bucket counts over the JSON bound",
       [&](auto& m) {
         std::vector<double> bounds;
         // 800 rising bounds with 801 counts pass the shape check, so size is what fails: 801
         // six-digit numbers, 800 commas and two brackets make 5608 characters.
         for (int i = 0; i < 800; ++i) bounds.push_back(i);
         histogram(bounds, std::vector<uint64_t>(801, 123456))(m);
       },
       "OTLP structured attribute exceeds accepted bounds"},
      {"scale 21", exponential(21, 0), "OTLP exponential histogram parameters are invalid"},
      {"scale -11", exponential(-11, 0), "OTLP exponential histogram parameters are invalid"},
      {"negative zero threshold", exponential(0, -0.5),
       "OTLP exponential histogram parameters are invalid"},
      {"infinite exponential sum",
       [&](auto& m) {
         exponential(0, 0)(m);
         m.mutable_exponential_histogram()->mutable_data_points(0)->set_sum(kInf);
       },
       "OTLP exponential histogram sum is not finite"},
      {"quantile 1.5", quantile(1.5, 1), "OTLP summary quantile is invalid"},
      {"quantile -0.1", quantile(-0.1, 1), "OTLP summary quantile is invalid"},
      {"infinite quantile value", quantile(0.5, kInf), "OTLP summary quantile is invalid"},
      {"infinite summary sum",
       [&](auto& m) {
         quantile(0.5, 1)(m);
         m.mutable_summary()->mutable_data_points(0)->set_sum(-kInf);
       },
       "OTLP summary sum is not finite"},
      {"all points unrecorded",
       [](auto& m) { AddNumber(m.mutable_gauge()->mutable_data_points())->set_flags(3); },
       "OTLP request contains no supported records"},
  };
  for (const Case& c : cases) {
    // The last case has flags 3, whose low bit is set as in flags 1. Its only point is skipped, so
    // the request fails for having no records, not for a missing value.
    auto out = DecodeMetricsRequest(OneMetric(c.fill));
    // Stops at the first case that is wrongly accepted, since there is no error to read; a wrong
    // message below lets the remaining cases run.
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
  }
}

TEST(DecodeMetricsTest, RecordLimitIsCheckedPerMetric) {
  // 5 metrics of 1000 points make 5000 observations and pass, while 6000 points in a single metric
  // are refused as a whole.
  auto spread = DecodeMetricsRequest(HistogramRequest(5, 1000));
  ASSERT_TRUE(spread.has_value()) << spread.error().message();
  EXPECT_EQ(spread->size(), 5000u);
  auto one = DecodeMetricsRequest(HistogramRequest(1, 6000));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), "OTLP metrics exceed record limit");
}

}  // namespace
}  // namespace skelmir::otlp
