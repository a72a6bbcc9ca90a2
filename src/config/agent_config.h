// The agent configuration file: one private JSON file (schema 1) read when an
// `agent` command starts.
//
//   auto agent = LoadAgent("/etc/dovrane-skelmir/agent.json", {.require_root = true});
//   if (!agent) return Fail(agent.error());
//
// LoadAgent reads the file with the strict reader (strict_file.h; member
// names match without regard to case), validates the keys in a fixed order
// and returns the first failure's message, for example
//   "unsupported agent configuration schema 2", "server_url must be an
//   absolute HTTPS origin", "http_protocol must be auto or http1",
//   "spool_dir must be an absolute clean path", "state_file must be below
//   spool_dir", "max_spool_bytes must be between 1 MiB and 5 GiB",
//   "max_spool_age must be between 1h and 72h", "flush_interval must be
//   between 100ms and 1m", "batch_records must be between 1 and 5000",
//   "sources must contain between 1 and 64 entries",
//   "sources[2].kind is unsupported", "sources[0] requires linux_metrics and
//   no path", "sources[0]: <linux_metrics error>",
//   "sources[1].linux_metrics is only valid for linux_metrics",
//   "sources[1].path must be absolute and clean",
//   "sources[1].sensitive_fields contains unsupported field \"session_id\"",
//   "sources[1].sensitive_fields duplicates \"query\"",
//   "sources[1]: stream_id contains an invalid character",
//   "sources[1].stream_id is duplicated", "alert_rules[0] identity is
//   invalid", "alert_rules[0] requires a log stream", "alert_rules[0] query
//   must be a bounded logs filter without sort, summary, or window",
//   "alert_rules[0] cannot filter server-derived scope".
// Every bound is inclusive. The record is immutable once returned.
#ifndef SKELMIR_CONFIG_AGENT_CONFIG_H_
#define SKELMIR_CONFIG_AGENT_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/strict_file.h"
#include "hostmetrics/hostmetrics.h"
#include "query/ast.h"

namespace skelmir::config {

inline constexpr char kDefaultAgentConfigPath[] = "/etc/dovrane-skelmir/agent.json";

// The source kind read by the host-metrics module rather than the tailer.
inline constexpr std::string_view kKindLinuxMetrics = "linux_metrics";

// The most records an edge rule's query may ask for.
inline constexpr int64_t kMaxEdgeRuleLimit = 5000;

struct AgentSource {
  std::string kind;  // caddy_json, requestlog_jsonl, vorn_events_jsonl, linux_metrics
  std::string path;  // the file to tail; empty for linux_metrics
  std::string stream_id;
  std::vector<std::string> sensitive_fields;
  std::optional<hostmetrics::Config> linux_metrics;  // only for linux_metrics
};

// An edge alert rule, evaluated by the agent over each delivered batch of a
// log stream.
struct AgentAlertRule {
  int64_t version = 0;
  std::string id;
  int64_t revision = 0;
  std::string stream_id;
  std::string query;
  int64_t minimum_matches = 0;
  query::AST ast;  // parsed `query`
};

struct Agent {
  int64_t schema = 0;
  std::string server_url;
  std::string http_protocol;  // "auto" (also when absent) or "http1"
  std::string credential_file;
  std::string spool_dir;
  std::string state_file;
  int64_t max_spool_bytes = 0;
  std::string max_spool_age_text;  // "max_spool_age"
  base::Duration max_spool_age = 0;
  int64_t batch_records = 0;
  std::string flush_interval;   // duration text
  base::Duration flush_every = 0;  // parsed flush_interval: the cycle's period
  std::vector<AgentSource> sources;
  std::vector<AgentAlertRule> alert_rules;
};

// Reads and validates the agent configuration under `policy` (the same
// policy as the agent's credential file). Strict-reader failures carry the
// reader's messages; validation failures the messages listed above.
base::Result<Agent> LoadAgent(std::string_view path, const FilePolicy& policy);

// The validation of LoadAgent on an already decoded record; fills the
// derived fields.
base::Status ValidateAgent(Agent& agent);

}  // namespace skelmir::config

#endif  // SKELMIR_CONFIG_AGENT_CONFIG_H_
