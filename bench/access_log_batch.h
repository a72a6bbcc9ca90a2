// The delivered batch the ingest benchmarks measure: 5000 Caddy access-log
// records (about 1 MB of canonical JSON) from source "web-01", stream
// "caddy.access", all within the 35 seconds before BenchNow().
#ifndef SKELMIR_BENCH_ACCESS_LOG_BATCH_H_
#define SKELMIR_BENCH_ACCESS_LOG_BATCH_H_

#include <cstdint>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/time.h"
#include "model/batch.h"

namespace skelmir::bench {

inline constexpr int kAccessLogRecords = 5000;

// 2026-03-04T05:06:07Z, the batch's observation time.
inline base::Time BenchNow() { return base::Time::Date(2026, 3, 4, 5, 6, 7, 0); }

inline model::Batch AccessLogBatch(uint64_t sequence) {
  model::Batch b;
  b.version = 1;
  b.source_id = "web-01";
  b.stream_id = "caddy.access";
  b.sequence = sequence;
  b.observed_at = BenchNow();
  b.signal = "logs";
  for (int i = 0; i < kAccessLogRecords; ++i) {
    model::Observation o;
    o.timestamp = BenchNow().Add(-i * 7 * base::kMillisecond);
    o.name = "caddy.http.request";
    o.severity = i % 50 == 0 ? "error" : "info";
    o.attributes = {
        {"http.method", i % 3 == 0 ? "POST" : "GET"},
        {"http.route", base::Sprintf("/api/v1/items/%d", i % 40)},
        {"http.status_code", i % 50 == 0 ? "500" : "200"},
        {"duration_ns", std::to_string(1000000 + i * 37)},
        {"client.address", base::Sprintf("10.0.%d.%d", i % 200, i % 250)},
        {"user_agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/126.0"},
    };
    b.records.push_back(std::move(o));
  }
  return b;
}

}  // namespace skelmir::bench

#endif  // SKELMIR_BENCH_ACCESS_LOG_BATCH_H_
