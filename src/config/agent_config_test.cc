/*
 * Loads agent configurations from real files in a temporary directory and checks the decoded
 * record or the exact failure message. AgentJson builds one valid document and swaps in the
 * members a case names, so a failing row points at the swapped member alone. LoadError turns the
 * outcome into text, with an empty string for success, which lets one table hold accepted and
 * refused values side by side. Because validation stops at its first failure, a row must break
 * just the rule it is meant to show.
 */
#include "config/agent_config.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_testutil.h"
#include "testutil/temp_dir.h"

namespace skelmir::config {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Stands first in the default sources, so its index is 0 and its stream "web" is the one alert
// rules can refer to. It also sets both sensitive fields that the loading test reads back in this
// order.
const char kLogSource[] =
    R"({"kind":"caddy_json","path":"/var/log/caddy/access.log","stream_id":"web",)"
    R"("sensitive_fields":["client_ip","query"]})";
// A valid source of the other kind, with one entry in each selector list. Its stream "host" exists
// but carries no logs, which AlertRuleRules needs to tell an unsuitable stream from an unknown
// one.
const char kMetricsSource[] =
    R"({"kind":"linux_metrics","stream_id":"host","linux_metrics":{"proc_root":"/proc",)"
    R"("cgroup_root":"/sys/fs/cgroup","filesystems":[{"name":"root","path":"/"}],)"
    R"("processes":[{"name":"app","pid_file":"/run/app.pid"}],)"
    R"("cgroups":[{"name":"svc","path":"system.slice/app.service"}]}})";
// The rule refers to stream "web", so a case that replaces the sources must keep that stream or
// drop alert_rules as well. Its minimum of 200 equals the query's limit of 200, the largest
// minimum that limit can satisfy.
const char kRule[] =
    R"({"version":1,"id":"errors","revision":3,"stream_id":"web",)"
    R"("query":"logs | where status >= 500 | limit 200","minimum_matches":200})";

// A valid configuration with some members replaced; an empty value leaves
// the member out.
std::string AgentJson(const Members& changes = {}) {
  // Values are raw JSON text, so a string value carries its own quotes while a number does not.
  // http_protocol is left out on purpose of the default set, which lets the loading test see the
  // value filled in for an absent member.
  Members members = {
      {"schema", "1"},
      {"server_url", R"("https://obs.example.com")"},
      {"credential_file", R"("/etc/dovrane-skelmir/agent.credential")"},
      {"spool_dir", R"("/var/lib/skelmir-agent")"},
      {"state_file", R"("/var/lib/skelmir-agent/state.json")"},
      {"max_spool_bytes", "1048576"},
      {"max_spool_age", R"("24h")"},
      {"batch_records", "500"},
      {"flush_interval", R"("2s")"},
      {"sources", std::string("[") + kLogSource + "," + kMetricsSource + "]"},
      {"alert_rules", std::string("[") + kRule + "]"},
  };
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& m : members) {
      if (m.first == key) {
        m.second = value;
        found = true;
      }
    }
    // A key missing from the defaults is appended, which is how the http_protocol cases get their
    // member in.
    if (!found) members.emplace_back(key, value);
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (value.empty()) continue;
    // The text is longer than the opening brace only once a member has been written, so the comma
    // rule still holds when leading members are left out.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}\n";
}

class AgentConfigTest : public ::testing::Test {
 protected:
  // Reuses one path for each call; WriteTestFile removes the previous file and writes the new one
  // with mode 0600, so the reader's mode check passes and the content decides the result.
  base::Result<Agent> Load(const std::string& json) {
    WriteTestFile(dir_.Path("agent.json"), json);
    return LoadAgent(dir_.Path("agent.json"), FilePolicy{});
  }
  std::string LoadError(const std::string& json) {
    auto agent = Load(json);
    return agent ? "" : agent.error().message();
  }
  testutil::ScopedTempDir dir_;
};

TEST_F(AgentConfigTest, LoadsAValidFile) {
  auto agent = Load(AgentJson());
  ASSERT_TRUE(agent) << agent.error().message();
  // The file has no http_protocol member, so this value comes from validation.
  EXPECT_EQ(agent->http_protocol, "auto");
  EXPECT_EQ(agent->max_spool_age, 24 * base::kHour);
  EXPECT_EQ(agent->flush_every, 2 * base::kSecond);
  ASSERT_EQ(agent->sources.size(), 2u);
  EXPECT_EQ(agent->sources[0].sensitive_fields,
            (std::vector<std::string>{"client_ip", "query"}));
  // A log source must leave the optional empty, not hold a default-constructed configuration.
  EXPECT_FALSE(agent->sources[0].linux_metrics);
  ASSERT_TRUE(agent->sources[1].linux_metrics);
  const hostmetrics::Config& m = *agent->sources[1].linux_metrics;
  EXPECT_EQ(m.cgroups.at(0).path, "system.slice/app.service");
  EXPECT_EQ(m.processes.at(0).pid_file, "/run/app.pid");
  ASSERT_EQ(agent->alert_rules.size(), 1u);
  // The limit and filter come from parsing the query text, which shows that loading fills the
  // derived ast and not just the decoded members.
  EXPECT_EQ(agent->alert_rules[0].ast.limit, 200);
  EXPECT_EQ(agent->alert_rules[0].ast.filters.at(0).field, "status");

  // Member names match without regard to case; undeclared ones fail, also
  // inside linux_metrics.
  std::string upper = AgentJson();
  // The count 15 is the 13 letters of the name plus its two quotes, so only the name changes and
  // its value stays.
  upper.replace(upper.find("\"batch_records\""), 15, "\"BATCH_RECORDS\"");
  EXPECT_TRUE(Load(upper));
  std::string extra = AgentJson();
  // A replaced length of 0 makes this an insertion before proc_root. The new name differs from a
  // declared one only by the underscore, so ignoring case does not make it match.
  extra.replace(extra.find("\"proc_root\""), 0, "\"procroot\":\"x\",");
  EXPECT_EQ(LoadError(extra), "decode configuration: json: unknown field \"procroot\"");
}

TEST_F(AgentConfigTest, TopLevelRules) {
  // Bounds are tested on both sides: 5368709120 is 5 times 1024 cubed and passes, one byte more
  // fails, and 1048575 is one byte short of 1 MiB. The spool_dir rows show that a shared text
  // prefix is not enough: "/var/lib/skelmir-agent2/state.json" starts with the spool path yet lies
  // outside it, the spool directory itself is not below itself, and "/" is refused as a parent. An
  // upper-case scheme and a bare trailing slash are accepted in server_url, but the value "HTTP1"
  // is not, since only member names ignore case.
  const struct {
    Members changes;
    std::string error;
  } cases[] = {
      {{{"schema", "2"}}, "unsupported agent configuration schema 2"},
      {{{"server_url", R"("http://obs.example.com")"}}, "server_url must be an absolute HTTPS origin"},
      {{{"server_url", R"("https://obs.example.com/x")"}}, "server_url must be an absolute HTTPS origin"},
      {{{"server_url", R"("HTTPS://obs.example.com/")"}}, ""},
      {{{"http_protocol", R"("http1")"}}, ""},
      {{{"http_protocol", R"("HTTP1")"}}, "http_protocol must be auto or http1"},
      {{{"http_protocol", R"("h2")"}}, "http_protocol must be auto or http1"},
      {{{"credential_file", R"("agent.credential")"}}, "credential_file must be an absolute clean path"},
      {{{"spool_dir", R"("/var/lib/x/")"}}, "spool_dir must be an absolute clean path"},
      {{{"state_file", R"("/var/lib/skelmir-agent")"}}, "state_file must be below spool_dir"},
      {{{"state_file", R"("/var/lib/skelmir-agent2/state.json")"}}, "state_file must be below spool_dir"},
      {{{"spool_dir", R"("/")"}, {"state_file", R"("/state.json")"}}, "state_file must be below spool_dir"},
      {{{"max_spool_bytes", "1048575"}}, "max_spool_bytes must be between 1 MiB and 5 GiB"},
      {{{"max_spool_bytes", "5368709120"}}, ""},
      {{{"max_spool_bytes", "5368709121"}}, "max_spool_bytes must be between 1 MiB and 5 GiB"},
      {{{"max_spool_age", R"("59m59s")"}}, "max_spool_age must be between 1h and 72h"},
      {{{"max_spool_age", R"("72h")"}}, ""},
      {{{"max_spool_age", ""}}, "max_spool_age must be between 1h and 72h"},
      {{{"flush_interval", R"("99ms")"}}, "flush_interval must be between 100ms and 1m"},
      {{{"flush_interval", R"("1m")"}}, ""},
      {{{"batch_records", "5001"}}, "batch_records must be between 1 and 5000"},
      {{{"batch_records", "0"}}, "batch_records must be between 1 and 5000"},
      {{{"sources", "[]"}, {"alert_rules", ""}}, "sources must contain between 1 and 64 entries"},
      {{{"alert_rules", "null"}}, ""},
  };
  for (const auto& tc : cases) {
    // The whole document is printed on a mismatch, because the table row shows only what was
    // changed.
    EXPECT_EQ(LoadError(AgentJson(tc.changes)), tc.error) << AgentJson(tc.changes);
  }
  // Builds 65 sources, one above the maximum. Their stream ids run from s0 to s64 so that no
  // duplicate is reported instead, and alert_rules is dropped because its stream "web" is not
  // among them.
  std::string many = "[";
  for (int i = 0; i < 65; ++i) {
    if (i) many += ",";
    many += R"({"kind":"vorn_events_jsonl","path":"/var/log/vorn.log","stream_id":"s)" +
            std::to_string(i) + "\"}";
  }
  EXPECT_EQ(LoadError(AgentJson({{"sources", many + "]"}, {"alert_rules", ""}})),
            "sources must contain between 1 and 64 entries");
}

TEST_F(AgentConfigTest, SourceRules) {
  // Left without its closing brace so that a row can either close it or add another member first.
  const std::string vorn = R"({"kind":"vorn_events_jsonl","path":"/var/log/vorn.jsonl","stream_id":"deploys")";
  // Allowed sensitive fields depend on the kind: session_id is refused for caddy_json but accepted
  // for requestlog_jsonl, and query is refused for vorn_events_jsonl. Faults found by the metrics
  // or stream id checks follow "sources[1]: ", while the source's own rules name the member after
  // a dot. The last row reuses "web" under a different kind and path, so stream ids must be unique
  // across all sources.
  const struct {
    std::string second_source;
    std::string error;
  } cases[] = {
      {vorn + "}", ""},
      {R"({"kind":"syslog","path":"/var/log/syslog","stream_id":"sys"})", "sources[1].kind is unsupported"},
      {R"({"kind":"linux_metrics","stream_id":"m"})", "sources[1] requires linux_metrics and no path"},
      {R"({"kind":"linux_metrics","stream_id":"m","path":"/x","linux_metrics":{"proc_root":"/proc"}})",
       "sources[1] requires linux_metrics and no path"},
      {R"({"kind":"linux_metrics","stream_id":"m","linux_metrics":{"proc_root":"/proc/"}})",
       "sources[1]: proc_root must be absolute and clean"},
      {R"({"kind":"linux_metrics","stream_id":"m","linux_metrics":{"proc_root":"/proc",)"
       R"("filesystems":[{"name":"a b","path":"/"}]}})",
       "sources[1]: filesystem: selector name is invalid"},
      {R"({"kind":"caddy_json","path":"/x","stream_id":"c","linux_metrics":{"proc_root":"/proc"}})",
       "sources[1].linux_metrics is only valid for linux_metrics"},
      {R"({"kind":"caddy_json","path":"x.log","stream_id":"c"})", "sources[1].path must be absolute and clean"},
      {R"({"kind":"caddy_json","path":"/x","stream_id":"c","sensitive_fields":["session_id"]})",
       "sources[1].sensitive_fields contains unsupported field \"session_id\""},
      {R"({"kind":"requestlog_jsonl","path":"/x","stream_id":"c","sensitive_fields":["session_id","referrer"]})",
       ""},
      {R"({"kind":"requestlog_jsonl","path":"/x","stream_id":"c","sensitive_fields":["query","query"]})",
       "sources[1].sensitive_fields duplicates \"query\""},
      {vorn + R"(,"sensitive_fields":["query"]})",
       "sources[1].sensitive_fields contains unsupported field \"query\""},
      {R"({"kind":"caddy_json","path":"/x","stream_id":"a b"})",
       "sources[1]: stream_id contains an invalid character"},
      {R"({"kind":"caddy_json","path":"/x"})", "sources[1]: stream_id length must be between 1 and 128"},
      {R"({"kind":"caddy_json","path":"/x","stream_id":"."})", R"(sources[1].stream_id must not be "." or "..")"},
      {R"({"kind":"caddy_json","path":"/x","stream_id":".."})", R"(sources[1].stream_id must not be "." or "..")"},
      {R"({"kind":"requestlog_jsonl","path":"/x","stream_id":"web"})", "sources[1].stream_id is duplicated"},
  };
  for (const auto& tc : cases) {
    // The tested source goes second, behind a valid one, which is why the messages say sources[1].
    // Keeping kLogSource also keeps the default alert rule's stream in place.
    std::string sources = std::string("[") + kLogSource + "," + tc.second_source + "]";
    EXPECT_EQ(LoadError(AgentJson({{"sources", sources}})), tc.error) << tc.second_source;
  }
}

TEST_F(AgentConfigTest, AlertRuleRules) {
  // The query is pasted into a JSON string unescaped, so a quote inside it must arrive already
  // escaped. The rows write three backslashes and a quote, which C++ reads as a backslash and a
  // quote and JSON then as the quote alone.
  auto rule = [](const std::string& stream, const std::string& query, int minimum = 1,
                 const std::string& id = "r1", int revision = 1) {
    return R"({"version":1,"id":")" + id + R"(","revision":)" + std::to_string(revision) +
           R"(,"stream_id":")" + stream + R"(","query":")" + query +
           R"(","minimum_matches":)" + std::to_string(minimum) + "}";
  };
  // A minimum must be reachable within the query's limit: without a limit clause 100 passes and
  // 200 fails, and with limit 5000 a minimum of 5000 passes. Limit 5001 fails even for a minimum
  // of 1, and a minimum of 5001 is refused earlier, as part of the identity. A query that does not
  // parse gets the same message as one of the wrong shape. Stream "host" exists but holds metrics,
  // while "nowhere" is unknown, hence two messages. In the last row the second rule repeats id r1,
  // and its different revision does not make it distinct.
  const struct {
    std::string rules;
    std::string error;
  } cases[] = {
      {rule("web", "logs | where host.name == \\\"a\\\""), ""},
      {rule("web", "logs | where status >= 500", 100), ""},
      {rule("web", "logs | where status >= 500", 200),
       "alert_rules[0] query must be a bounded logs filter without sort, summary, or window"},
      {rule("web", "logs | where status >= 500 | limit 5000", 5000), ""},
      {rule("web", "logs | where status >= 500 | limit 5001", 1),
       "alert_rules[0] query must be a bounded logs filter without sort, summary, or window"},
      {rule("web", "logs", 1),
       "alert_rules[0] query must be a bounded logs filter without sort, summary, or window"},
      {rule("web", "metrics | where value > 1", 1),
       "alert_rules[0] query must be a bounded logs filter without sort, summary, or window"},
      {rule("web", "logs | where status > 1 | sort timestamp desc", 1),
       "alert_rules[0] query must be a bounded logs filter without sort, summary, or window"},
      {rule("web", "logs | where status > 1 | summarize count()", 1),
       "alert_rules[0] query must be a bounded logs filter without sort, summary, or window"},
      {rule("web", "logs | where status > 1 | window 5m", 1),
       "alert_rules[0] query must be a bounded logs filter without sort, summary, or window"},
      {rule("web", "logs | where", 1),
       "alert_rules[0] query must be a bounded logs filter without sort, summary, or window"},
      {rule("web", "logs | where project == \\\"p\\\""),
       "alert_rules[0] cannot filter server-derived scope"},
      {rule("web", "logs | where status > 1 | where environment.id == \\\"e\\\""),
       "alert_rules[0] cannot filter server-derived scope"},
      {rule("web", "logs | where stream.id == \\\"web\\\""),
       "alert_rules[0] cannot filter server-derived scope"},
      {rule("host", "logs | where status > 1"), "alert_rules[0] requires a log stream"},
      {rule("nowhere", "logs | where status > 1"), "alert_rules[0] identity is invalid"},
      {rule("web", "logs | where status > 1", 0), "alert_rules[0] identity is invalid"},
      {rule("web", "logs | where status > 1", 5001), "alert_rules[0] identity is invalid"},
      {rule("web", "logs | where status > 1", 1, "r1", 1000001), "alert_rules[0] identity is invalid"},
      {rule("web", "logs | where status > 1", 1, "bad id"), "alert_rules[0] identity is invalid"},
      {rule("web", "logs | where status > 1") + "," +
           rule("web", "logs | where status > 2", 1, "r1", 2),
       "alert_rules[1] identity is invalid"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(LoadError(AgentJson({{"alert_rules", "[" + tc.rules + "]"}})), tc.error) << tc.rules;
  }
}

TEST_F(AgentConfigTest, StrictReaderApplies) {
  // Written directly because Load gives the file mode 0600; the single group read bit in 0640 is
  // enough for a refusal, although the content is valid.
  WriteTestFile(dir_.Path("agent.json"), AgentJson(), 0640);
  auto agent = LoadAgent(dir_.Path("agent.json"), FilePolicy{});
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), "configuration mode must be 0600, got 0640");
  // Each half is a valid document by itself, so the refusal comes from the second value following
  // the first.
  EXPECT_EQ(LoadError(AgentJson() + AgentJson()),
            "configuration must contain exactly one JSON value");
}

}  // namespace
}  // namespace skelmir::config
