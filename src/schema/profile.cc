/*
 * Builds the constant table of source profiles and answers lookups of a field by signal. Small
 * builder functions fill in the values a group of descriptors shares, and BuildProfiles assembles
 * them into the table in a fixed order. BuiltinProfiles runs that once, on first use, and hands
 * out a reference to the same table from then on. BuiltinProfileDescriptor scans the table and
 * returns a copy only when every matching definition agrees. Nothing here validates the entries
 * while building them, so a new entry must itself satisfy Descriptor::Validate.
 */
#include "schema/profile.h"

namespace skelmir::schema {
namespace {

// All nine parameters have the same type, so two swapped arguments still compile. The order also
// differs from that of the Descriptor members: meaning comes last here, after retention.
Descriptor Entry(std::string_view signal, std::string_view field, std::string_view type,
                 std::string_view unit, std::string_view sensitivity, std::string_view cardinality,
                 std::string_view index, std::string_view retention, std::string_view meaning) {
  Descriptor d;
  d.version = 1;
  d.signal = std::string(signal);
  d.field = std::string(field);
  d.type = std::string(type);
  d.unit = std::string(unit);
  d.meaning = std::string(meaning);
  d.sensitivity = std::string(sensitivity);
  d.cardinality = std::string(cardinality);
  d.index = std::string(index);
  d.retention = std::string(retention);
  // Both version and projection_version are 1 for each built-in entry; Validate refuses a
  // projection version below 1.
  d.projection_version = 1;
  return d;
}

// The request-log set shared by the edge (web server) and application
// request-log profiles; the variant decides the trailing entries.
std::vector<Descriptor> RequestDescriptors(std::string_view signal, bool application) {
  // Captures signal by reference, which is fine because the lambda is used only while this
  // function runs. It fixes the retention to raw for the whole request-log set.
  auto raw = [&](std::string_view field, std::string_view type, std::string_view unit,
                 std::string_view sensitivity, std::string_view cardinality, std::string_view index,
                 std::string_view meaning) {
    return Entry(signal, field, type, unit, sensitivity, cardinality, index, kRetentionRaw,
                 meaning);
  };
  // These seven entries are the same in both variants, and must stay so for lookups: a field that
  // two profiles of one signal describe differently is not found at all. High-cardinality entries
  // use a range index or none, since validation refuses high cardinality with an exact index.
  std::vector<Descriptor> out = {
      raw("http.method", kTypeString, "", kSensitivityInternal, kCardinalityLow, kIndexExact,
          "Bounded HTTP request method."),
      raw("http.response_bytes", kTypeInteger, "bytes", kSensitivityInternal, kCardinalityHigh,
          kIndexRange, "HTTP response body bytes."),
      raw("request.id", kTypeString, "", kSensitivityInternal, kCardinalityHigh, kIndexRange,
          "Request correlation identifier."),
      raw("client.address", kTypeString, "", kSensitivitySensitive, kCardinalityHigh, kIndexNone,
          "Explicitly enabled client network address."),
      raw("url.query", kTypeString, "", kSensitivitySensitive, kCardinalityHigh, kIndexNone,
          "Explicitly enabled request query string."),
      raw("http.request.referrer", kTypeString, "", kSensitivitySensitive, kCardinalityHigh,
          kIndexNone, "Explicitly enabled request referrer."),
      raw("user_agent.original", kTypeString, "", kSensitivitySensitive, kCardinalityHigh,
          kIndexNone, "Explicitly enabled original user agent."),
  };
  // The application variant ends up with 7 + 2 = 9 entries and the edge variant with 7 + 1 = 8.
  // The fields added here occur in one variant each, so they cannot conflict with the other
  // profile in a lookup.
  if (application) {
    out.push_back(raw("auth.outcome", kTypeString, "", kSensitivityInternal, kCardinalityLow,
                      kIndexExact, "Application authorization outcome."));
    out.push_back(raw("session.id", kTypeString, "", kSensitivitySensitive, kCardinalityHigh,
                      kIndexNone, "Explicitly enabled anonymous session correlation identifier."));
  } else {
    out.push_back(raw("http.path", kTypeString, "", kSensitivityInternal, kCardinalityMedium,
                      kIndexExact, "Edge-observed URL path without query data."));
  }
  return out;
}

// The deployment fields are all internal and kept under the evidence retention class, unlike the
// request-log fields, which are raw. Identifiers and durations of high cardinality get a range
// index, while medium and low ones get an exact index.
std::vector<Descriptor> DeploymentDescriptors() {
  auto dep = [](std::string_view field, std::string_view type, std::string_view unit,
                std::string_view cardinality, std::string_view index, std::string_view meaning) {
    return Entry(model::kSignalDeployments, field, type, unit, kSensitivityInternal, cardinality,
                 index, kRetentionEvidence, meaning);
  };
  return {
      dep("deployment.operation_id", kTypeString, "", kCardinalityHigh, kIndexRange,
          "Vorn operation correlation identifier."),
      dep("service.name", kTypeString, "", kCardinalityMedium, kIndexExact, "Vorn service name."),
      dep("deployment.artifact", kTypeString, "", kCardinalityHigh, kIndexRange,
          "Approved deployment artifact SHA-256."),
      dep("deployment.commit", kTypeString, "", kCardinalityHigh, kIndexRange,
          "Source commit recorded by Vorn."),
      dep("deployment.version", kTypeString, "", kCardinalityMedium, kIndexExact,
          "Release version recorded by Vorn."),
      dep("deployment.phase", kTypeString, "", kCardinalityLow, kIndexExact,
          "Bounded deployment lifecycle phase."),
      dep("deployment.duration_ms", kTypeDuration, "ms", kCardinalityHigh, kIndexRange,
          "Deployment phase duration in milliseconds."),
      dep("deployment.outcome", kTypeString, "", kCardinalityLow, kIndexExact,
          "Bounded deployment phase outcome."),
      dep("deployment.slot", kTypeString, "", kCardinalityLow, kIndexExact,
          "Optional bounded deployment slot."),
  };
}

// The order of the push_back calls is the order callers see, and it happens to be sorted by id.
// The initializers are positional, so they must follow the member order of Profile: version, id,
// source kind, signal, observation names, descriptors.
std::vector<Profile> BuildProfiles() {
  std::vector<Profile> profiles;
  profiles.push_back({1,
                      "caddy-access.v1",
                      "caddy_json",
                      std::string(model::kSignalLogs),
                      {"caddy.http.request"},
                      RequestDescriptors(model::kSignalLogs, false)});
  // This profile names its observations but has no descriptors, so it adds nothing to field
  // lookups. As it is the only metrics profile, a lookup for that signal finds no descriptor
  // whatever the field.
  profiles.push_back({1,
                      "linux-host.v1",
                      "linux_metrics",
                      std::string(model::kSignalMetrics),
                      {"cgroup.cpu.time", "cgroup.io.bytes", "cgroup.up", "process.cpu.time_ticks",
                       "process.io.bytes", "process.memory.resident", "process.memory.virtual",
                       "process.start_time_ticks", "process.up", "system.cpu.time_ticks",
                       "system.filesystem.bytes", "system.filesystem.inodes", "system.load.average",
                       "system.memory", "system.uptime"},
                      {}});
  profiles.push_back({1,
                      "vorn-deployment.v1",
                      "vorn_events_jsonl",
                      std::string(model::kSignalDeployments),
                      {"vorn.deployment"},
                      DeploymentDescriptors()});
  profiles.push_back({1,
                      "web-request.v1",
                      "requestlog_jsonl",
                      std::string(model::kSignalLogs),
                      {"application.http.request"},
                      RequestDescriptors(model::kSignalLogs, true)});
  return profiles;
}

}  // namespace

const std::vector<Profile>& BuiltinProfiles() {
  // A function-local static is initialized once, even when several threads arrive together. The
  // vector is allocated and not deleted, so references to it stay valid during program exit, when
  // other static objects are being destroyed.
  static const std::vector<Profile>* const profiles = new std::vector<Profile>(BuildProfiles());
  return *profiles;
}

// Goes through all profiles rather than stopping at the first match, because a later profile may
// define the field differently. For "logs" and "http.method", the first and fourth profiles both
// match with equal descriptors, so the field is found; had one of them another cardinality, the
// result would be nullopt.
std::optional<Descriptor> BuiltinProfileDescriptor(std::string_view signal,
                                                   std::string_view field) {
  // Points into the static table, which does not change after it is built, so the pointer stays
  // valid throughout the loops.
  const Descriptor* found = nullptr;
  for (const Profile& profile : BuiltinProfiles()) {
    if (profile.signal != signal) continue;
    for (const Descriptor& d : profile.descriptors) {
      if (d.field != field) continue;
      // Compares whole descriptors, so a difference in the meaning text alone is enough to make
      // the field ambiguous.
      if (found != nullptr && !(*found == d)) return std::nullopt;
      found = &d;
    }
  }
  if (found == nullptr) return std::nullopt;
  // The caller gets its own copy and may change it without touching the table.
  return *found;
}

}  // namespace skelmir::schema
