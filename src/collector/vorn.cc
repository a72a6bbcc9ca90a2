// Deployment events written by the Vorn deployment tool, read strictly.
#include <re2/re2.h>

#include <string>

#include "base/time.h"
#include "collector/collector.h"
#include "collector/json_line.h"

namespace skelmir::collector {
namespace {

// Used through Matches, which needs the whole text to fit, so the patterns carry no anchors. None
// of them accepts an empty string.
struct Patterns {
  RE2 value{"[A-Za-z0-9._:/@+-]{1,256}"};
  RE2 operation{"[0-9a-f]{32}"};
  RE2 digest{"[0-9a-f]{64}"};
  RE2 commit{"[0-9a-f]{40}"};
};

// Compiled once, then only read.
const Patterns& EventPatterns() {
  // A function-local static is initialised once even when threads race to the first call.
  static const Patterns patterns;
  return patterns;
}

// The event as decoded but not yet validated. The defaults stand for members that are absent or
// null, and ParseVorn decides which of those it accepts. The strings are views, so the parsed line
// must outlive the event.
struct VornEvent {
  int64_t version = 0;
  std::string_view operation_id;
  std::string_view service;
  std::string_view artifact_digest;
  std::string_view commit;
  std::string_view release_version;
  std::string_view phase;
  std::string_view slot;
  int64_t duration_ms = 0;
  std::string_view outcome;
  std::string_view observed_at;
};

// Every refusal carries the same message, whatever the cause.
base::Status Invalid() { return base::Fail("invalid Vorn deployment event"); }

// Stores a value of the right type, and replaces a reader's own error with the common one.
template <typename T>
base::Status Take(base::Result<T> value, T* out) {
  if (!value) return Invalid();
  *out = *value;
  return base::Ok();
}

base::Status Decode(const base::JsonValue& root, VornEvent* e) {
  if (root.type() != base::JsonType::kObject) return Invalid();
  return root.ForEachMember([&](std::string_view name, const base::JsonValue& v) -> base::Status {
    // The result is the position in this list, which the case numbers below depend on; a new name
    // must go in at the same place in both.
    int member = MatchMemberFold(
        name, {"version", "operation_id", "service", "artifact_digest", "commit",
               "release_version", "phase", "slot", "duration_ms", "outcome", "observed_at"});
    // An unknown member refuses the whole event.
    if (member < 0) return Invalid();
    // Null leaves the default in place. That is harmless for slot and duration_ms, but a null
    // outcome stays empty and fails its pattern later.
    if (v.IsNull()) return base::Ok();
    switch (member) {
      // The value must be a JSON integer: 1.0 is refused, and so is a quoted "1500" for
      // duration_ms.
      case 0: return Take(v.GetInt64(), &e->version);
      case 1: return Take(v.GetString(), &e->operation_id);
      case 2: return Take(v.GetString(), &e->service);
      case 3: return Take(v.GetString(), &e->artifact_digest);
      case 4: return Take(v.GetString(), &e->commit);
      case 5: return Take(v.GetString(), &e->release_version);
      case 6: return Take(v.GetString(), &e->phase);
      case 7: return Take(v.GetString(), &e->slot);
      case 8: return Take(v.GetInt64(), &e->duration_ms);
      case 9: return Take(v.GetString(), &e->outcome);
      default: return Take(v.GetString(), &e->observed_at);
    }
  });
}

bool Matches(const RE2& pattern, std::string_view text) { return RE2::FullMatch(text, pattern); }

}  // namespace

base::Result<model::Observation> ParseVorn(std::string_view line) {
  // Checked before parsing, and on the line as it stands, so trailing spaces count towards the
  // 4096 bytes.
  if (line.size() > 4096) return base::Fail(Invalid().error());
  auto parsed = ReadLogLine(line);
  if (!parsed) return base::Fail(Invalid().error());
  VornEvent e;
  if (auto s = Decode(parsed->document.root(), &e); !s) return base::Fail(s.error());
  const Patterns& p = EventPatterns();
  // Required members need no separate presence check: a missing version is still 0 and a missing
  // string is empty, and both fail here. Just slot may be empty, and a missing duration_ms passes
  // as 0.
  bool valid = e.version == 1 && Matches(p.operation, e.operation_id) &&
               Matches(p.value, e.service) && Matches(p.digest, e.artifact_digest) &&
               Matches(p.value, e.artifact_digest) && Matches(p.commit, e.commit) &&
               Matches(p.value, e.commit) && Matches(p.value, e.release_version) &&
               Matches(p.value, e.phase) && (e.slot.empty() || Matches(p.value, e.slot)) &&
               e.duration_ms >= 0 && Matches(p.value, e.outcome);
  if (!valid) return base::Fail(Invalid().error());
  // A missing observed_at is empty text and fails here; there is no fallback to the collection
  // time.
  auto observed_at = base::ParseRFC3339(e.observed_at);
  if (!observed_at) return base::Fail(Invalid().error());

  model::Observation o;
  o.timestamp = observed_at->UTC();
  o.name = "vorn.deployment";
  o.correlation_id = e.operation_id;
  auto& a = o.attributes;
  a.emplace("deployment.operation_id", e.operation_id);
  a.emplace("service.name", e.service);
  a.emplace("deployment.artifact", e.artifact_digest);
  a.emplace("deployment.commit", e.commit);
  a.emplace("deployment.version", e.release_version);
  a.emplace("deployment.phase", e.phase);
  a.emplace("deployment.duration_ms", std::to_string(e.duration_ms));
  a.emplace("deployment.outcome", e.outcome);
  // Left out when empty, so a reader can tell that no slot was given, whereas a missing duration
  // is reported as "0".
  if (!e.slot.empty()) a.emplace("deployment.slot", e.slot);
  return o;
}

}  // namespace skelmir::collector
