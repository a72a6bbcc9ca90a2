// The three signal mappings behind Decode. Each walks its request in order
// (resources, their scopes, their records or metrics and points), parses
// one record at a time, appends one observation per record or data point
// and checks the 5,000-record limit while walking. The first failure ends
// the walk.
#ifndef SKELMIR_OTLP_MAPPING_H_
#define SKELMIR_OTLP_MAPPING_H_

#include <functional>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "base/error.h"
#include "model/batch.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "otlp/attributes.h"

namespace skelmir::otlp {

inline constexpr char kInvalidPayload[] = "invalid OTLP protobuf payload";

// How deep messages may nest in a request (the request itself is level 0),
// and the level of a record (a log record, span or metric) within it.
inline constexpr int kMessageNestingLimit = 64;
inline constexpr int kRecordLevel = 3;

// Parses the encoded message `bytes`, found at `level` of the request, into
// `message` (cleared first); false when it is not a valid encoding or nests
// past the request's limit. Fields the definitions do not declare are never
// read.
bool ParsePart(std::string_view bytes, int level, google::protobuf::MessageLite& message);

// Merges the encoded message `bytes` into `message` as the library merges
// one more occurrence of a singular message field: the occurrence must be a
// valid encoding on its own (a field cut at its end is malformed); its
// scalars then replace, its repeated fields extend and its messages merge
// into what `message` holds. False as for ParsePart; `message` is then
// unspecified.
bool MergePart(std::string_view bytes, int level, google::protobuf::MessageLite& message);

// Calls visit(record bytes, scope layer) for every record of every scope of
// every resource of an encoded logs, traces or metrics request, in order
// (the three share one layout: resources are field 1 of the request, a
// resource's message is its field 1 and its scopes field 2, a scope's
// message is its field 1 and its records field 2). The resource and scope
// layers are built once per resource and per scope. Fails with "invalid
// OTLP protobuf payload" where the outer levels are malformed, with the
// layers' errors, or with the first error of `visit`.
using RecordVisitor =
    std::function<base::Status(std::string_view record, const Attributes& layer)>;
base::Status ForEachRecord(std::string_view request, const RecordVisitor& visit);

base::Status DecodeLogs(std::string_view request, std::vector<model::Observation>& out);
base::Status DecodeTraces(std::string_view request, std::vector<model::Observation>& out);
base::Status DecodeMetrics(std::string_view request, std::vector<model::Observation>& out);

}  // namespace skelmir::otlp

#endif  // SKELMIR_OTLP_MAPPING_H_
