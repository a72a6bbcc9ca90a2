// Line collectors: one line of a tailed file becomes one observation,
// according to the kind of source it comes from.
//
//   auto parsed = Parse(kKindCaddy, line, now, source.sensitive_fields);
//   if (!parsed) ++cursor.dropped_records;   // the line is dropped, not fatal
//   else records.push_back(std::move(parsed->observation));
//
// Web-server and request-log lines are read leniently, taking the members
// they know; deployment events strictly. Data about the people behind a
// request (client address, query string, referrer, user agent, session
// identifier) is copied only when `sensitive_fields` names it.
//
// A line whose observation could never pass batch validation (a time outside
// the accepted window around `now`, a NUL written as an escape) is refused
// too, so it is counted once instead of failing every batch it would join.
//
// Pure functions of their inputs; thread-safe.
#ifndef SKELMIR_COLLECTOR_COLLECTOR_H_
#define SKELMIR_COLLECTOR_COLLECTOR_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/batch.h"

namespace skelmir::collector {

// Source kinds that produce lines.
inline constexpr std::string_view kKindCaddy = "caddy_json";
inline constexpr std::string_view kKindRequestLog = "requestlog_jsonl";
inline constexpr std::string_view kKindVorn = "vorn_events_jsonl";

// Longest line content handed to a collector.
inline constexpr size_t kMaxLineBytes = 1048576;

struct ParsedLine {
  model::Signal signal;  // "logs" or "deployments"; depends only on the kind
  model::Observation observation;
};

// `line` is the line without its line feed (and without a carriage return
// before it); `now` is the collection time in UTC, used for records without a
// usable time of their own. Errors: "collector line is outside accepted
// bounds", "unsupported collector kind", "invalid Caddy JSON record",
// "invalid requestlog JSON record", "requestlog record has conflicting
// duration fields", "requestlog duration is invalid", "invalid Vorn
// deployment event", "collector record cannot be delivered: <cause>".
base::Result<ParsedLine> Parse(std::string_view kind, std::string_view line, base::Time now,
                               const std::vector<std::string>& sensitive_fields);

// The collectors behind Parse, for tests.
base::Result<model::Observation> ParseCaddy(std::string_view line, base::Time now,
                                            const std::vector<std::string>& sensitive_fields);
base::Result<model::Observation> ParseRequestLog(std::string_view line, base::Time now,
                                                 const std::vector<std::string>& sensitive_fields);
base::Result<model::Observation> ParseVorn(std::string_view line);

}  // namespace skelmir::collector

#endif  // SKELMIR_COLLECTOR_COLLECTOR_H_
