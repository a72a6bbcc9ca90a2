// The batches every ingest-path benchmark measures, so that their figures
// can be compared and combined: 5000-record deliveries of one stream, all
// records within the five minutes before BenchNow().
//
//   AccessLogBatch: Caddy access-log records (about 1.5 MB of canonical JSON)
//   MetricBatch:    metric samples of a small fleet (about 1 MB)
//
// Both depend only on their arguments; a batch's records differ with its
// sequence (trace identifiers, values), as consecutive deliveries do.
#ifndef SKELMIR_BENCH_BATCHES_H_
#define SKELMIR_BENCH_BATCHES_H_

#include <cstdint>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/time.h"
#include "model/batch.h"

namespace skelmir::bench {

inline constexpr int kBatchRecords = 5000;

// 2026-03-04T05:06:07Z, the batches' observation time.
inline base::Time BenchNow() { return base::Time::Date(2026, 3, 4, 5, 6, 7, 0); }

// A batch without records, observed at BenchNow().
inline model::Batch EmptyBatch(const std::string& source, const std::string& stream,
                               uint64_t sequence, const std::string& signal) {
  model::Batch b;
  b.version = 1;
  b.source_id = source;
  b.stream_id = stream;
  b.sequence = sequence;
  b.observed_at = BenchNow();
  b.signal = signal;
  b.records.reserve(kBatchRecords);
  return b;
}

inline model::Batch AccessLogBatch(const std::string& source, uint64_t sequence) {
  model::Batch b = EmptyBatch(source, "caddy.access", sequence, "logs");
  for (int i = 0; i < kBatchRecords; ++i) {
    model::Observation o;
    o.timestamp = BenchNow().Add(-base::kSecond * (i % 300) - i);
    o.name = "caddy.http.request";
    o.severity = i % 50 == 0 ? "error" : "info";
    o.trace_id = base::Sha256Hex(std::to_string(sequence * kBatchRecords + i)).substr(0, 32);
    o.attributes = {
        {"http.method", i % 3 == 0 ? "POST" : "GET"},
        {"http.route", base::Sprintf("/api/v1/items/%d", i % 40)},
        {"http.status_code", i % 50 == 0 ? "500" : "200"},
        {"duration_ns", std::to_string(1000000 + i * 37)},
        {"client.address", base::Sprintf("10.0.%d.%d", i % 200, i % 250)},
        {"request.host", "shop.example.com"},
        {"user_agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"},
        {"bytes_written", std::to_string(512 + i % 4096)},
    };
    b.records.push_back(std::move(o));
  }
  return b;
}

// Twenty series (five metrics on four hosts), sampled every second.
inline model::Batch MetricBatch(const std::string& source, uint64_t sequence) {
  static const char* const kNames[] = {
      "system.cpu.utilization", "system.memory.usage", "http.server.request.duration",
      "http.server.active_requests", "process.open_file_descriptors"};
  model::Batch b = EmptyBatch(source, "host.metrics", sequence, "metrics");
  for (int i = 0; i < kBatchRecords; ++i) {
    const int series = i % 20;
    model::Observation o;
    o.timestamp = BenchNow().Add(-base::kSecond * (i / 20));
    o.name = kNames[series % 5];
    // Gauges with a fraction, counters and byte counts: the mix of digits
    // metric values bring.
    const double step = static_cast<double>(sequence * kBatchRecords + i);
    switch (series % 5) {
      case 0:
        o.value = 0.25 + static_cast<double>((i * 7919) % 7000) / 10000.0;
        break;
      case 1:
        o.value = 2147483648.0 + step * 4096.0;
        break;
      case 2:
        o.value = 0.0125 * static_cast<double>(1 + (i * 31) % 997);
        break;
      default:
        o.value = static_cast<double>((i * 13) % 512);
        break;
    }
    o.attributes = {
        {"host.name", base::Sprintf("web-%02d", series / 5)},
        {"service.name", "shop"},
        {"deployment.environment", "prod"},
        {"unit", series % 5 == 2 ? "s" : "1"},
    };
    b.records.push_back(std::move(o));
  }
  return b;
}

}  // namespace skelmir::bench

#endif  // SKELMIR_BENCH_BATCHES_H_
