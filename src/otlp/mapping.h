// The three signal mappings behind Decode. Each walks its message in order
// (resources, their scopes, their records or metrics and points), appends
// one observation per record or data point and checks the 5,000-record
// limit while walking. The first failure ends the walk.
#ifndef SKELMIR_OTLP_MAPPING_H_
#define SKELMIR_OTLP_MAPPING_H_

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "model/batch.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "otlp/attributes.h"

namespace skelmir::otlp {

// Calls visit(scope message, scope layer) for every scope of every resource
// in order; `scopes_of` picks a resource message's list of scopes. The
// resource and scope layers are built once per resource and per scope; the
// first failure ends the walk.
template <typename Resources, typename ScopesOf, typename Visit>
base::Status ForEachScope(const Resources& resources, ScopesOf scopes_of, Visit visit) {
  for (const auto& resource : resources) {
    auto base = BaseAttributes(resource.has_resource() ? &resource.resource() : nullptr);
    if (!base) return base::Fail(base.error());
    for (const auto& scope : scopes_of(resource)) {
      auto layer = ScopeAttributes(*base, scope.has_scope() ? &scope.scope() : nullptr);
      if (!layer) return base::Fail(layer.error());
      if (auto s = visit(scope, *layer); !s) return s;
    }
  }
  return base::Ok();
}

// Reserves room for the records `count_of(scope)` says each scope holds,
// never more than the record limit lets through.
template <typename Resources, typename ScopesOf, typename CountOf>
void ReserveRecords(const Resources& resources, ScopesOf scopes_of, CountOf count_of,
                    std::vector<model::Observation>& out) {
  size_t records = 0;
  for (const auto& resource : resources) {
    for (const auto& scope : scopes_of(resource)) records += count_of(scope);
  }
  out.reserve(out.size() + std::min(records, kMaxRecords + 1));
}

base::Status DecodeLogs(const ::opentelemetry::proto::logs::v1::LogsData& data,
                        std::vector<model::Observation>& out);
base::Status DecodeTraces(const ::opentelemetry::proto::trace::v1::TracesData& data,
                          std::vector<model::Observation>& out);
base::Status DecodeMetrics(const ::opentelemetry::proto::metrics::v1::MetricsData& data,
                           std::vector<model::Observation>& out);

}  // namespace skelmir::otlp

#endif  // SKELMIR_OTLP_MAPPING_H_
