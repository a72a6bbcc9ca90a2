// Access-log records of the Caddy web server.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "collector/json_line.h"
#include "collector/request_target.h"
#include "collector/sensitive.h"
#include "collector/text_rules.h"

namespace skelmir::collector {
namespace {

// The views borrow from the parsed document, so a record is usable only while that document lives.
// Absent and null members keep these defaults, so a missing duration reads as 0 and missing text
// as empty.
struct CaddyRecord {
  double ts = 0;
  int64_t status = 0;
  int64_t size = 0;
  double duration = 0;
  std::string_view request_id;
  std::string_view client_ip;
  std::string_view referrer;
  std::string_view user_agent;
  std::string_view method;
  std::string_view uri;
  // From the request headers: the single value of the first X-Request-Id
  // header that has exactly one, and the first Referer and User-Agent values.
  std::string_view request_id_header;
  std::string_view referer_header;
  std::string_view user_agent_header;
  // Where newer servers keep the client address: inside the request.
  std::string_view request_client_ip;
  std::string_view request_remote_ip;
};

const base::Error& InvalidRecord() {
  static const base::Error error = base::Error::New("invalid Caddy JSON record");
  return error;
}

template <typename T>
base::Status Take(base::Result<T> value, T* out) {
  // Replaces the accessor's own error, so each malformed field is reported with the same message.
  if (!value) return base::Fail(InvalidRecord());
  *out = *value;
  return base::Ok();
}

// Header values are lists of strings (a null element reads as empty); only
// the headers the collector uses are kept.
base::Status ReadHeaders(const base::JsonValue& value, CaddyRecord* r) {
  if (value.type() != base::JsonType::kObject) return base::Fail(InvalidRecord());
  return value.ForEachMember([&](std::string_view name, const base::JsonValue& v) -> base::Status {
    if (v.IsNull()) return base::Ok();
    auto list = v.GetArray();
    // Types are checked before the name is looked at, so a malformed value refuses the record even
    // in a header that is not kept.
    if (!list) return base::Fail(InvalidRecord());
    std::string_view first;
    for (size_t i = 0; i < list->size(); ++i) {
      const base::JsonValue& element = (*list)[i];
      if (element.IsNull()) continue;
      auto text = element.GetString();
      if (!text) return base::Fail(InvalidRecord());
      // Tied to index 0, not to the first usable element: a list of null and "b" leaves this
      // empty.
      if (i == 0) first = *text;
    }
    if (list->empty()) return base::Ok();
    switch (MatchMemberFold(name, {"x-request-id", "referer", "user-agent"})) {
      case 0:
        // Of the lists ["a","b"] and then ["c"] under names that match, the first is passed over
        // for having two values and "c" is taken. Once filled, the field is not overwritten.
        if (list->size() == 1 && r->request_id_header.empty()) r->request_id_header = first;
        break;
      case 1:
        if (r->referer_header.empty()) r->referer_header = first;
        break;
      case 2:
        if (r->user_agent_header.empty()) r->user_agent_header = first;
        break;
      default:
        break;
    }
    return base::Ok();
  });
}

base::Status ReadRequest(const base::JsonValue& value, CaddyRecord* r) {
  if (value.type() != base::JsonType::kObject) return base::Fail(InvalidRecord());
  return value.ForEachMember([&](std::string_view name, const base::JsonValue& v) -> base::Status {
    if (v.IsNull()) return base::Ok();
    switch (MatchMemberFold(name, {"method", "uri", "headers", "client_ip", "remote_ip"})) {
      case 0: return Take(v.GetString(), &r->method);
      case 1: return Take(v.GetString(), &r->uri);
      case 2: return ReadHeaders(v, r);
      // The nested addresses are only a fallback: an unusable one is
      // passed over rather than refusing the record.
      case 3: if (auto s = v.GetString()) r->request_client_ip = *s; return base::Ok();
      case 4: if (auto s = v.GetString()) r->request_remote_ip = *s; return base::Ok();
      default: return base::Ok();
    }
  });
}

base::Status ReadRecord(const base::JsonValue& root, CaddyRecord* r) {
  // A null root leaves all defaults, which ParseCaddy would turn into an observation with status
  // 200, duration 0 and the time `now`.
  if (root.IsNull()) return base::Ok();
  if (root.type() != base::JsonType::kObject) return base::Fail(InvalidRecord());
  return root.ForEachMember([&](std::string_view name, const base::JsonValue& v) -> base::Status {
    if (v.IsNull()) return base::Ok();
    // The case numbers are positions in this list, so names and cases must be changed together.
    // Members with other names are ignored, whatever their type.
    switch (MatchMemberFold(name, {"ts", "status", "size", "duration", "request_id", "client_ip",
                                   "referrer", "user_agent", "request"})) {
      case 0: return Take(v.GetDouble(), &r->ts);
      case 1: return Take(v.GetInt64(), &r->status);
      case 2: return Take(v.GetInt64(), &r->size);
      case 3: return Take(v.GetDouble(), &r->duration);
      case 4: return Take(v.GetString(), &r->request_id);
      case 5: return Take(v.GetString(), &r->client_ip);
      case 6: return Take(v.GetString(), &r->referrer);
      case 7: return Take(v.GetString(), &r->user_agent);
      case 8: return ReadRequest(v, r);
      default: return base::Ok();
    }
  });
}

// Seconds (or a product of them) as whole units, or nothing when the value
// cannot be held in 64 bits.
std::optional<int64_t> Truncated(double v) {
  double t = std::trunc(v);
  // The bounds are plus and minus 2^63, beyond which the cast would be undefined. The test is
  // negated so that NaN, which fails both comparisons, is refused as well.
  if (!(t > -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

// Reads the line into a CaddyRecord, then builds the observation from it. Bad JSON, a wrong type
// in a top-level member that is read, or a time or duration too large for 64 bits refuses the
// line. An unusable URI, request id or address costs only its own attribute or falls back to
// another value.
base::Result<model::Observation> ParseCaddy(std::string_view line, base::Time now,
                                            const std::vector<std::string>& sensitive_fields) {
  // Has to stay in scope to the end of the function, since the views in `r` point into it.
  auto parsed = ReadLogLine(line);
  if (!parsed) return base::Fail(InvalidRecord());
  CaddyRecord r;
  if (auto s = ReadRecord(parsed->document.root(), &r); !s) return base::Fail(s.error());

  model::Observation o;
  o.name = "caddy.http.request";
  o.timestamp = now.UTC();
  // A missing, zero or negative ts keeps `now` as the timestamp.
  if (r.ts > 0) {
    auto seconds = Truncated(r.ts);
    if (!seconds) return base::Fail(InvalidRecord());
    // Seconds and fraction are converted apart: 1700000000.25 gives 1700000000 and 250000000 ns.
    // Multiplying the whole value by 1e9 would pass 2^53, where a double no longer holds every
    // integer.
    auto nanos = Truncated((r.ts - static_cast<double>(*seconds)) * 1e9);
    o.timestamp = base::Time::Unix(*seconds, nanos.value_or(0));
  }
  // Seconds to whole nanoseconds, so 0.25 becomes 250000000; the fraction of a nanosecond is cut
  // off.
  auto duration_ns = Truncated(r.duration * 1e9);
  if (!duration_ns) return base::Fail(InvalidRecord());

  auto target = ParseRequestTarget(r.uri);
  // A URI that does not parse, or has no path, is recorded as "/" and the record is kept.
  std::string_view path = target && !target->EscapedPath().empty() ? target->EscapedPath() : "/";

  auto& a = o.attributes;
  a.emplace("http.method", Bounded(r.method, 32));
  a.emplace("http.path", Bounded(path, 4096));
  // Status 0 means no handler wrote a response: the server answered 200.
  a.emplace("http.status_code", std::to_string(r.status == 0 ? 200 : r.status));
  a.emplace("http.response_bytes", std::to_string(r.size));
  a.emplace("duration_ns", std::to_string(*duration_ns));

  std::string_view request_id = r.request_id;
  // The header's id steps in when the top-level one is missing or fails the check. If neither
  // passes, both the attribute and the correlation id are left out.
  if (!SafeIdentifier(request_id)) request_id = r.request_id_header;
  if (SafeIdentifier(request_id)) {
    a.emplace("request.id", request_id);
    o.correlation_id = request_id;
  }

  // From here on, each attribute is added only if Keeps accepts its field name for
  // `sensitive_fields`.
  if (Keeps(sensitive_fields, "client_ip")) {
    // The choice goes by emptiness alone: a top-level address that is present but has no canonical
    // form is dropped, and the nested ones are not tried.
    std::string_view address = !r.client_ip.empty()           ? r.client_ip
                               : !r.request_client_ip.empty() ? r.request_client_ip
                                                              : r.request_remote_ip;
    if (auto canonical = CanonicalAddress(address)) a.emplace("client.address", *canonical);
  }
  if (Keeps(sensitive_fields, "query") && target && !target->raw_query.empty()) {
    a.emplace("url.query", Bounded(target->raw_query, 4096));
  }
  if (Keeps(sensitive_fields, "referrer")) {
    // The record's own member goes before the request header, here and for the user agent below.
    // Text that BoundedSensitive gives nothing for leaves the attribute out.
    std::string_view referrer =
        !r.referrer.empty() ? r.referrer : r.referer_header;
    if (auto text = BoundedSensitive(referrer, 4096)) a.emplace("http.request.referrer", *text);
  }
  if (Keeps(sensitive_fields, "user_agent")) {
    std::string_view agent =
        !r.user_agent.empty() ? r.user_agent : r.user_agent_header;
    if (auto text = BoundedSensitive(agent, 1024)) a.emplace("user_agent.original", *text);
  }
  return o;
}

}  // namespace skelmir::collector
