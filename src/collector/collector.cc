/*
 * Turns one raw line into a checked observation. Parse first tests the bytes, then picks a parser
 * and a signal by kind, and last validates the result against that signal and the collection time.
 * A failing step returns an error in place of a result, so callers do not see a half-filled
 * ParsedLine.
 */
#include "collector/collector.h"

#include <simdjson.h>

#include <cstring>

namespace skelmir::collector {

base::Result<ParsedLine> Parse(std::string_view kind, std::string_view line, base::Time now,
                               const std::vector<std::string>& sensitive_fields) {
  // The empty test comes first, so memchr is not reached with the null pointer an empty view may
  // hold.
  if (line.empty() || line.size() > kMaxLineBytes ||
      std::memchr(line.data(), '\0', line.size()) != nullptr ||
      !simdjson::validate_utf8(line.data(), line.size())) {
    return base::Fail("collector line is outside accepted bounds");
  }
  ParsedLine parsed;
  base::Result<model::Observation> observation;
  if (kind == kKindCaddy) {
    parsed.signal = model::kSignalLogs;
    observation = ParseCaddy(line, now, sensitive_fields);
  } else if (kind == kKindRequestLog) {
    parsed.signal = model::kSignalLogs;
    observation = ParseRequestLog(line, now, sensitive_fields);
  } else if (kind == kKindVorn) {
    parsed.signal = model::kSignalDeployments;
    observation = ParseVorn(line);
  } else {
    return base::Fail("unsupported collector kind");
  }
  if (!observation) return base::Fail(observation.error());
  // A record that no batch could carry would fail every batch it joins.
  if (auto s = observation->Validate(parsed.signal, now); !s) {
    return base::Fail(base::Wrap("collector record cannot be delivered", s.error()));
  }
  parsed.observation = std::move(*observation);
  return parsed;
}

}  // namespace skelmir::collector
