/*
 * Reads the agent's JSON configuration and checks it before use. LoadAgent runs two passes: the
 * Decode functions copy members into an Agent, then ValidateAgent checks ranges and cross
 * references and stops at the first failure. Validation also fills in derived values, such as
 * parsed durations and rule queries, so an Agent is complete only after it. Sources are checked
 * before alert rules because a rule refers to a source by stream ID. Errors name the entry, as in
 * sources[2].kind is unsupported.
 */
#include "config/agent_config.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "collector/collector.h"
#include "config/value_rules.h"
#include "model/identifier.h"
#include "query/catalogue.h"
#include "query/parse.h"

namespace skelmir::config {
namespace {

using base::Fail;
using base::JsonInto;
using base::JsonValue;

// Reads an array of objects, each with `read`; a null element is a record
// of zero values.
template <typename T, typename ReadFn>
base::JsonHandler ObjectList(std::vector<T>* out, ReadFn read) {
  // The handler keeps the out pointer, so the vector has to live until the object has been read.
  return [out, read](const JsonValue& v) -> base::Status {
    auto elements = v.GetArray();
    if (!elements) return Fail(elements.error());
    // A list replaces what the vector held before; it does not add to it.
    out->clear();
    for (const JsonValue& element : *elements) {
      T item{};
      // Skipping the reader leaves the item at its zero values, and validation then judges it like
      // any other entry: a null source fails because its kind is empty.
      if (!element.IsNull()) {
        if (auto s = read(element, item); !s) return s;
      }
      out->push_back(std::move(item));
    }
    return base::Ok();
  };
}

// Copies the three lists and two roots without judging them; ValidateSource later calls Validate
// on the result.
base::Status DecodeLinuxMetrics(const JsonValue& v, hostmetrics::Config& c) {
  return ReadConfigObject(
      v, {
             {"proc_root", JsonInto(&c.proc_root)},
             {"cgroup_root", JsonInto(&c.cgroup_root)},
             {"filesystems", ObjectList(&c.filesystems,
                                        [](const JsonValue& e, hostmetrics::Filesystem& f) {
                                          return ReadConfigObject(
                                              e, {{"name", JsonInto(&f.name)},
                                                  {"path", JsonInto(&f.path)}});
                                        })},
             {"processes", ObjectList(&c.processes,
                                      [](const JsonValue& e, hostmetrics::Process& p) {
                                        return ReadConfigObject(
                                            e, {{"name", JsonInto(&p.name)},
                                                {"pid_file", JsonInto(&p.pid_file)}});
                                      })},
             {"cgroups", ObjectList(&c.cgroups,
                                    [](const JsonValue& e, hostmetrics::Cgroup& g) {
                                      return ReadConfigObject(
                                          e, {{"name", JsonInto(&g.name)},
                                              {"path", JsonInto(&g.path)}});
                                    })},
         });
}

base::Status DecodeSource(const JsonValue& v, AgentSource& s) {
  // The linux_metrics handler creates the optional before filling it, so validation can tell a
  // source that has the section from one that lacks it, even if the section is an empty object.
  return ReadConfigObject(
      v, {
             {"kind", JsonInto(&s.kind)},
             {"path", JsonInto(&s.path)},
             {"stream_id", JsonInto(&s.stream_id)},
             {"sensitive_fields", JsonInto(&s.sensitive_fields)},
             {"linux_metrics",
              [&s](const JsonValue& m) { return DecodeLinuxMetrics(m, s.linux_metrics.emplace()); }},
         });
}

// Fills the written fields. The parsed query in r.ast is set by ValidateRule.
base::Status DecodeRule(const JsonValue& v, AgentAlertRule& r) {
  return ReadConfigObject(v, {
                                 {"version", JsonInto(&r.version)},
                                 {"id", JsonInto(&r.id)},
                                 {"revision", JsonInto(&r.revision)},
                                 {"stream_id", JsonInto(&r.stream_id)},
                                 {"query", JsonInto(&r.query)},
                                 {"minimum_matches", JsonInto(&r.minimum_matches)},
                             });
}

base::Status DecodeAgent(const JsonValue& root, Agent& a) {
  // max_spool_age and flush_interval are kept as text here; ValidateAgent turns them into
  // durations.
  return ReadConfigObject(
      root, {
                {"schema", JsonInto(&a.schema)},
                {"server_url", JsonInto(&a.server_url)},
                {"http_protocol", JsonInto(&a.http_protocol)},
                {"credential_file", JsonInto(&a.credential_file)},
                {"spool_dir", JsonInto(&a.spool_dir)},
                {"state_file", JsonInto(&a.state_file)},
                {"max_spool_bytes", JsonInto(&a.max_spool_bytes)},
                {"max_spool_age", JsonInto(&a.max_spool_age_text)},
                {"batch_records", JsonInto(&a.batch_records)},
                {"flush_interval", JsonInto(&a.flush_interval)},
                {"sources", ObjectList(&a.sources, DecodeSource)},
                {"alert_rules", ObjectList(&a.alert_rules, DecodeRule)},
            });
}

// The sensitive fields each tailed kind may keep.
std::vector<std::string_view> AllowedSensitiveFields(std::string_view kind) {
  if (kind == collector::kKindCaddy) return {"client_ip", "query", "referrer", "user_agent"};
  if (kind == collector::kKindRequestLog) {
    return {"client_ip", "query", "referrer", "session_id", "user_agent"};
  }
  // Other kinds may keep nothing, so any entry in their sensitive_fields is refused.
  return {};
}

// The first three kinds are tailed from a path; linux_metrics takes its own section instead.
bool KnownKind(std::string_view kind) {
  return kind == collector::kKindCaddy || kind == collector::kKindRequestLog ||
         kind == collector::kKindVorn || kind == kKindLinuxMetrics;
}

// Builds the start of an error message: list "sources", index 2 and rest ".path" give
// "sources[2].path".
std::string Indexed(std::string_view list, size_t index, std::string_view rest) {
  // A string_view need not end in NUL, so its length is passed for %.*s.
  return base::Sprintf("%.*s[%zu]", static_cast<int>(list.size()), list.data(), index) +
         std::string(rest);
}

// Checks one source and records its stream ID in streams, which all calls share so that a repeat
// is found across the whole list. The index j serves just the error text.
base::Status ValidateSource(const AgentSource& s, size_t j, std::set<std::string>& streams) {
  if (!KnownKind(s.kind)) return Fail(Indexed("sources", j, ".kind is unsupported"));
  if (s.kind == kKindLinuxMetrics) {
    // A linux_metrics source needs its section and must not have a path; for the other kinds it is
    // the reverse.
    if (!s.path.empty() || !s.linux_metrics) {
      return Fail(Indexed("sources", j, " requires linux_metrics and no path"));
    }
    if (auto st = s.linux_metrics->Validate(); !st) {
      return Fail(base::Wrap(Indexed("sources", j, ""), st.error()));
    }
  } else {
    if (s.linux_metrics) {
      return Fail(Indexed("sources", j, ".linux_metrics is only valid for linux_metrics"));
    }
    if (!base::IsCleanAbsolute(s.path)) {
      return Fail(Indexed("sources", j, ".path must be absolute and clean"));
    }
  }
  const std::vector<std::string_view> allowed = AllowedSensitiveFields(s.kind);
  for (size_t i = 0; i < s.sensitive_fields.size(); ++i) {
    const std::string& field = s.sensitive_fields[i];
    // The set of allowed names depends on the kind: session_id passes for a request log and is
    // refused for Caddy.
    if (std::find(allowed.begin(), allowed.end(), field) == allowed.end()) {
      return Fail(Indexed("sources", j,
                          ".sensitive_fields contains unsupported field " + base::Quote(field)));
    }
    // Looks just at the entries before i, so for ["query", "query"] the second one is reported.
    // When nothing is found, std::find returns the end of that range, which is begin() + i.
    if (std::find(s.sensitive_fields.begin(), s.sensitive_fields.begin() + i, field) !=
        s.sensitive_fields.begin() + i) {
      return Fail(Indexed("sources", j, ".sensitive_fields duplicates " + base::Quote(field)));
    }
  }
  if (auto st = model::ValidateStreamID(s.stream_id); !st) {
    return Fail(base::Wrap(Indexed("sources", j, ""), st.error()));
  }
  // The stream ID names the stream's spool directory.
  if (s.stream_id == "." || s.stream_id == "..") {
    return Fail(Indexed("sources", j, ".stream_id must not be \".\" or \"..\""));
  }
  // insert reports false in its second value when the ID is already there, so the check and the
  // recording are one step.
  if (!streams.insert(s.stream_id).second) {
    return Fail(Indexed("sources", j, ".stream_id is duplicated"));
  }
  return base::Ok();
}

// Checks one rule against the validated sources, then stores its parsed query in the rule. ids is
// shared by all calls and catches a repeated rule ID.
base::Status ValidateRule(AgentAlertRule& r, size_t k, const std::vector<AgentSource>& sources,
                          std::set<std::string>& ids) {
  // Stream IDs are unique by now, so at most one source can match.
  auto source = std::find_if(sources.begin(), sources.end(),
                             [&](const AgentSource& s) { return s.stream_id == r.stream_id; });
  bool identity = r.version == 1 && model::ValidID(r.id) && r.revision >= 1 &&
                  r.revision <= 1000000 && source != sources.end() && r.minimum_matches >= 1 &&
                  r.minimum_matches <= 5000 && !ids.contains(r.id);
  // Also stops a rule whose stream has no source, which the dereference of source below relies on.
  if (!identity) return Fail(Indexed("alert_rules", k, " identity is invalid"));
  ids.insert(r.id);
  // Rules filter log records, so deployment event and metrics streams cannot carry one.
  if (source->kind != collector::kKindCaddy && source->kind != collector::kKindRequestLog) {
    return Fail(Indexed("alert_rules", k, " requires a log stream"));
  }
  auto ast = query::Parse(r.query, kMaxEdgeRuleLimit);
  // The test of ast comes first and guards the dereferences after it. The limit must reach
  // minimum_matches: a rule that needs 10 matches is refused when its query returns at most 5.
  // Both window fields must be unset, so a window that was written out is refused even if its
  // value is zero.
  bool bounded = ast && ast->signal == "logs" && !ast->filters.empty() && !ast->sort &&
                 !ast->summary && ast->window == 0 && ast->window_text.empty() &&
                 ast->limit >= r.minimum_matches;
  if (!bounded) {
    return Fail(Indexed("alert_rules", k,
                        " query must be a bounded logs filter without sort, summary, or window"));
  }
  // The server, not the agent, derives these from the source's enrollment.
  static constexpr std::array<std::string_view, 5> kServerScope = {
      "source.id", "stream.id", "project.id", "service.id", "environment.id"};
  for (const query::Filter& f : ast->filters) {
    // Compared in canonical form, so another accepted spelling of a field cannot slip past the
    // list.
    std::string_view field = query::CanonicalField(f.field);
    if (std::find(kServerScope.begin(), kServerScope.end(), field) != kServerScope.end()) {
      return Fail(Indexed("alert_rules", k, " cannot filter server-derived scope"));
    }
  }
  // Done last, so a rule that fails leaves its ast untouched. The parse result is moved from and
  // must not be read afterwards.
  r.ast = std::move(*ast);
  return base::Ok();
}

}  // namespace

// Changes its argument as well as checking it: an empty http_protocol becomes "auto", both
// durations are filled in, and each rule gets its parsed query. After a failure the Agent may be
// partly filled in and should not be used.
base::Status ValidateAgent(Agent& a) {
  // Comes first, so that a file of another schema is reported as such and not as a bad field.
  if (a.schema != 1) {
    return Fail(base::Sprintf("unsupported agent configuration schema %lld",
                              static_cast<long long>(a.schema)));
  }
  if (!IsHttpsOrigin(a.server_url)) return Fail("server_url must be an absolute HTTPS origin");
  if (a.http_protocol.empty()) a.http_protocol = "auto";
  if (a.http_protocol != "auto" && a.http_protocol != "http1") {
    return Fail("http_protocol must be auto or http1");
  }
  for (const auto& [key, path] : {std::pair<std::string_view, const std::string*>{
                                      "credential_file", &a.credential_file},
                                  {"spool_dir", &a.spool_dir},
                                  {"state_file", &a.state_file}}) {
    // Has to precede the prefix test on state_file, which compares the paths as plain text.
    if (!base::IsCleanAbsolute(*path)) {
      return Fail(std::string(key) + " must be an absolute clean path");
    }
  }
  // The slash keeps sibling directories out: with spool_dir /var/spool, the state file
  // /var/spool/state passes and /var/spool-old/state does not.
  if (a.state_file == a.spool_dir || !a.state_file.starts_with(a.spool_dir + "/")) {
    return Fail("state_file must be below spool_dir");
  }
  // 1048576 is 1024 * 1024, and 5368709120 is 5 * 1024 * 1024 * 1024; both ends are allowed.
  if (a.max_spool_bytes < 1048576 || a.max_spool_bytes > 5368709120) {
    return Fail("max_spool_bytes must be between 1 MiB and 5 GiB");
  }
  // The text is checked and its value written to max_spool_age in the same call, and
  // flush_interval below fills flush_every the same way.
  if (!DurationWithin(a.max_spool_age_text, base::kHour, 72 * base::kHour, &a.max_spool_age)) {
    return Fail("max_spool_age must be between 1h and 72h");
  }
  if (!DurationWithin(a.flush_interval, 100 * base::kMillisecond, base::kMinute,
                      &a.flush_every)) {
    return Fail("flush_interval must be between 100ms and 1m");
  }
  if (a.batch_records < 1 || a.batch_records > 5000) {
    return Fail(base::Sprintf("batch_records must be between 1 and %d", 5000));
  }
  // At least one source is required, while alert_rules may be empty.
  if (a.sources.empty() || a.sources.size() > 64) {
    return Fail("sources must contain between 1 and 64 entries");
  }
  std::set<std::string> streams;
  for (size_t j = 0; j < a.sources.size(); ++j) {
    if (auto s = ValidateSource(a.sources[j], j, streams); !s) return s;
  }
  // Rules come after the source loop, because each one looks up its stream among sources that are
  // already known to be valid and unique.
  std::set<std::string> ids;
  for (size_t k = 0; k < a.alert_rules.size(); ++k) {
    if (auto s = ValidateRule(a.alert_rules[k], k, a.sources, ids); !s) return s;
  }
  return base::Ok();
}

// Nothing is returned from a file that reads well but fails validation, so a caller that gets an
// Agent can rely on the ranges and derived fields.
base::Result<Agent> LoadAgent(std::string_view path, const FilePolicy& policy) {
  Agent agent;
  if (auto s = LoadStrict(path, policy, [&](const JsonValue& root) {
        return DecodeAgent(root, agent);
      });
      !s) {
    return Fail(s.error());
  }
  if (auto s = ValidateAgent(agent); !s) return Fail(s.error());
  return agent;
}

}  // namespace skelmir::config
