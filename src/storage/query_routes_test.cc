// Every query route gives the answer an independent computation gives.
//
// Generated logs and metrics carry the texts that tempt a route to answer
// differently from the in-memory matcher: numbers with a text after them,
// fractions and exponents in integer fields, every boolean spelling,
// instants written with other offsets, late records older than archived
// ones, and descriptors activated between two loads. Each record also
// carries its typed truth, from which the expected answer of every query
// form is computed here, without the matcher or any SQL.
//
// Extending: add a query form to Forms() (its text, its signal, what the
// oracle keeps and how it shapes the answer), or a route to Routes(). Each
// form is asked on every route that can answer it, at every stage of the
// data (after activation, after archival with late data, after a rebuild).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "query/parse.h"
#include "storage/activation_testutil.h"
#include "storage/metric_rollup.h"
#include "storage/projection_testutil.h"
#include "storage/query_testutil.h"
#include "storage/retention_policy.h"
#include "storage/storage_testutil.h"

namespace skelmir::storage {

namespace {

using base::kHour;
using base::kMinute;
using base::kSecond;
using testing::TestNow;

// One generated record with the typed values its texts stand for.
struct Rec {
  std::string signal;
  std::string name;  // unique for logs: identifies listed rows
  base::Time at;
  std::map<std::string, std::string> attributes;
  std::optional<double> status;    // http.status_code as a number
  std::optional<bool> flag;        // flag_b
  std::optional<base::Time> seen;  // seen_at
  std::optional<double> count;     // count_i (integer, exact index)
  std::optional<double> size;      // size_i (integer, no index)
  std::optional<std::string> route;
  std::string host;
  double value = 0;
  bool old = false;  // of the archived or late loads
};

struct Spelling {
  const char* text;
  std::optional<double> number;
};

// Status texts of recent records: the log rollups hold three-digit codes,
// so recent records keep to texts every route reads alike or none reads as
// a number. The older ones add the spellings only the matcher's parse
// reads.
constexpr Spelling kRecentStatus[] = {{"503", 503}, {"500abc", {}}, {"200", 200},
                                      {"404", 404}, {"abc", {}},    {"502", 502}};
constexpr Spelling kOlderStatus[] = {{"503", 503}, {"500abc", {}},  {"500.0", 500},
                                     {"5e2", 500}, {"1000", 1000},  {"499.5", 499.5},
                                     {" 503", {}}, {"0x1f4p0", 500}};
constexpr Spelling kIntegers[] = {{"5", 5},       {"5.0", 5},    {"200.5", 200.5},
                                  {"201", 201},   {"1e3", 1000}, {"200", 200},
                                  {"200abc", {}}, {"-7", -7},    {"+5", 5}};

struct FlagSpelling {
  const char* text;
  std::optional<bool> flag;
};
constexpr FlagSpelling kFlags[] = {{"true", true},   {"True", true}, {"1", true},
                                   {"T", true},      {"TRUE", true}, {"t", true},
                                   {"false", false}, {"0", false},   {"yes", {}}};

struct InstantSpelling {
  const char* text;
  const char* utc;  // nullptr: not an instant
};
constexpr InstantSpelling kInstants[] = {
    {"2026-03-04T06:00:00+01:00", "2026-03-04T05:00:00Z"},
    {"2026-03-04T05:00:00Z", "2026-03-04T05:00:00Z"},
    {"2026-03-04T04:59:59.5-00:00", "2026-03-04T04:59:59.5Z"},
    {"2026-03-04T01:30:00-03:30", "2026-03-04T05:00:00Z"},
    {"2026-03-03T23:00:00-08:00", "2026-03-04T07:00:00Z"},
    {"2026-03-04T04:00:00.000000001Z", "2026-03-04T04:00:00.000000001Z"},
    {"yesterday", nullptr}};

constexpr const char* kRoutes[] = {"/a", "/b", nullptr};

// `n` logs from `first` on, one second apart, named with `prefix`.
std::vector<Rec> GenerateLogs(const std::string& prefix, base::Time first, int n,
                              std::span<const Spelling> statuses) {
  std::vector<Rec> out;
  for (int i = 0; i < n; ++i) {
    Rec r;
    r.signal = "logs";
    r.name = prefix + std::to_string(1000 + i);
    r.at = first.Add(i * kSecond);
    r.old = statuses.data() == std::data(kOlderStatus);
    r.attributes["era"] = r.old ? "old" : "new";
    const Spelling& status = statuses[i % statuses.size()];
    r.attributes["http.status_code"] = status.text;
    r.status = status.number;
    if (const char* route = kRoutes[i % std::size(kRoutes)]) {
      r.attributes["http.route"] = route;
      r.route = route;
    }
    const FlagSpelling& flag = kFlags[i % std::size(kFlags)];
    r.attributes["flag_b"] = flag.text;
    r.flag = flag.flag;
    const InstantSpelling& seen = kInstants[i % std::size(kInstants)];
    r.attributes["seen_at"] = seen.text;
    if (seen.utc) r.seen = *base::ParseRFC3339(seen.utc);
    const Spelling& count = kIntegers[i % std::size(kIntegers)];
    r.attributes["count_i"] = count.text;
    r.count = count.number;
    const Spelling& size = kIntegers[(i + 3) % std::size(kIntegers)];
    r.attributes["size_i"] = size.text;
    r.size = size.number;
    out.push_back(std::move(r));
  }
  return out;
}

// `n` metrics from `first` on, hosts h1, h2, h3 in turn.
std::vector<Rec> GenerateMetrics(base::Time first, int n, int offset) {
  std::vector<Rec> out;
  for (int i = 0; i < n; ++i) {
    Rec r;
    r.signal = "metrics";
    r.name = "system.cpu";
    r.at = first.Add(i * kSecond);
    r.host = "h" + std::to_string(1 + (i + offset) % 3);
    r.attributes["host"] = r.host;
    r.value = (i + offset) * 0.5;
    out.push_back(std::move(r));
  }
  return out;
}

model::Batch BatchOf(const std::string& stream, uint64_t sequence, const std::vector<Rec>& recs) {
  model::Batch batch;
  batch.version = 1;
  batch.source_id = "web-01";
  batch.stream_id = stream;
  batch.sequence = sequence;
  batch.observed_at = TestNow();
  batch.signal = recs.front().signal;
  for (const Rec& r : recs) {
    model::Observation o;
    o.timestamp = r.at;
    o.name = r.name;
    if (r.signal == "logs") {
      o.severity = "info";
      o.body = "body of " + r.name;
    } else {
      o.value = r.value;
    }
    o.attributes = r.attributes;
    batch.records.push_back(std::move(o));
  }
  return batch;
}

// ---- Query forms and their independent answers ----

using Rows = std::vector<std::vector<std::string>>;

struct Form {
  std::string text;
  std::string signal;
  base::Duration window = 0;
  std::function<bool(const Rec&)> keep;
  // Listing: the names of the kept records, newest first, at most `limit`.
  int64_t limit = 0;
  // Summary: one row per key (empty key for none; cells of a key of several
  // group values are joined with `|`), counting kept records; with `sum`
  // set, the sum of values instead of the count.
  std::function<std::string(const Rec&)> key;
  bool sum = false;
};

bool Listing(const Form& f) { return f.limit > 0; }

std::string Count(int64_t n) { return std::to_string(n); }

const base::Time kNoon = *base::ParseRFC3339("2026-03-04T05:00:00Z");

// The status as its integer result column shows it.
std::string StatusCell(const Rec& r) {
  auto it = r.attributes.find("http.status_code");
  if (it == r.attributes.end()) return "NULL";
  auto i = base::ParseInt(it->second, 10, 64);
  return i ? std::to_string(*i) : "NULL";
}

std::string RouteCell(const Rec& r) { return r.route.value_or("NULL"); }

std::string FiveMinutes(const Rec& r) {
  return r.at.UTC().Truncate(5 * kMinute).FormatRFC3339Nano().value_or("NULL");
}

// Counts without a status condition, which the log rollups answer only while
// they hold every log of the window, and one under a name condition, which
// they answer only while every log of the window has that name.
std::vector<Form> UnconditionedForms(const std::string& name) {
  auto all = [](const Rec&) { return true; };
  return {
      {"logs | window 1h | summarize count()", "logs", kHour, all},
      {"logs | window 1h | summarize count() by status", "logs", kHour, all, 0, StatusCell},
      {"logs | window 1h | summarize count() by route", "logs", kHour, all, 0, RouteCell},
      {"logs | window 1h | summarize count() by status, route, window(5m)", "logs", kHour, all, 0,
       [](const Rec& r) { return FiveMinutes(r) + "|" + StatusCell(r) + "|" + RouteCell(r); }},
      {"logs | window 1h | where route == /a | summarize count() by status", "logs", kHour,
       [](const Rec& r) { return r.route == "/a"; }, 0, StatusCell},
      {"logs | summarize count() by status", "logs", 0, all, 0, StatusCell},
      {"logs | window 1h | where name == \"" + name + "\" | summarize count() by status", "logs",
       kHour, [name](const Rec& r) { return r.name == name; }, 0, StatusCell},
  };
}

std::vector<Form> Forms() {
  auto status_at_least = [](double n) {
    return [n](const Rec& r) { return r.status && *r.status >= n; };
  };
  auto any_status = [](const Rec& r) { return r.status.has_value(); };
  std::vector<Form> forms = {
      {"logs | where status >= 500 | limit 5", "logs", 0, status_at_least(500), 5},
      {"logs | where http.status_code >= 500 | limit 40", "logs", 0, status_at_least(500), 40},
      {"logs | where status >= 500 | summarize count()", "logs", 0, status_at_least(500)},
      {"logs | where status < 500 | summarize count()", "logs", 0,
       [](const Rec& r) { return r.status && *r.status < 500; }},
      {"logs | where status == 500 | summarize count()", "logs", 0,
       [](const Rec& r) { return r.status && *r.status == 500; }},
      {"logs | window 1h | where status >= 500 | summarize count() by http.route", "logs", kHour,
       status_at_least(500), 0, [](const Rec& r) { return r.route.value_or("NULL"); }},
      // Shapes the log rollups hold: counts by status, route or both, per
      // five minutes or not, under status and route conditions.
      {"logs | window 1h | where status >= 500 | summarize count()", "logs", kHour,
       status_at_least(500)},
      {"logs | window 1h | where status < 500 | summarize count() by status", "logs", kHour,
       [](const Rec& r) { return r.status && *r.status < 500; }, 0, StatusCell},
      {"logs | window 1h | where status == 404 | summarize count() by route", "logs", kHour,
       [](const Rec& r) { return r.status == 404.0; }, 0, RouteCell},
      {"logs | window 1h | where status >= 100 | summarize count() by status, route", "logs", kHour,
       any_status, 0, [](const Rec& r) { return StatusCell(r) + "|" + RouteCell(r); }},
      {"logs | window 1h | where status != 503 | where route == /a | summarize count() by status",
       "logs", kHour, [](const Rec& r) { return r.status && *r.status != 503 && r.route == "/a"; },
       0, StatusCell},
      {"logs | window 1h | where status > 200 | summarize count() by route, window(5m)", "logs",
       kHour, [](const Rec& r) { return r.status && *r.status > 200; }, 0,
       [](const Rec& r) { return FiveMinutes(r) + "|" + RouteCell(r); }},
      {"logs | window 1h | where status <= 503 | where route != /b | summarize count() by "
       "window(10m), status",
       "logs", kHour,
       [](const Rec& r) { return r.status && *r.status <= 503 && r.route && *r.route != "/b"; }, 0,
       [](const Rec& r) {
         return r.at.UTC().Truncate(10 * kMinute).FormatRFC3339Nano().value_or("NULL") + "|" +
                StatusCell(r);
       }},
      {"logs | where status >= 500 | summarize count() by status", "logs", 0, status_at_least(500),
       0, StatusCell},
      {"logs | where flag_b == true | summarize count()", "logs", 0,
       [](const Rec& r) { return r.flag == true; }},
      {"logs | where flag_b != true | limit 3", "logs", 0,
       [](const Rec& r) { return r.flag == false; }, 3},
      {"logs | where seen_at >= \"2026-03-04T06:00:00+01:00\" | summarize count()", "logs", 0,
       [](const Rec& r) { return r.seen && !r.seen->Before(kNoon); }},
      {"logs | where seen_at == \"2026-03-04T07:00:00+02:00\" | summarize count()", "logs", 0,
       [](const Rec& r) { return r.seen && r.seen->Equal(kNoon); }},
      {"logs | where seen_at < \"2026-03-04T05:00:00Z\" | limit 4", "logs", 0,
       [](const Rec& r) { return r.seen && r.seen->Before(kNoon); }, 4},
      {"logs | where count_i == 5 | summarize count()", "logs", 0,
       [](const Rec& r) { return r.count == 5.0; }},
      {"logs | where count_i > 200 | summarize count()", "logs", 0,
       [](const Rec& r) { return r.count && *r.count > 200; }},
      {"logs | where size_i == 5 | summarize count()", "logs", 0,
       [](const Rec& r) { return r.size == 5.0; }},
      {"logs | where size_i > 200 | limit 6", "logs", 0,
       [](const Rec& r) { return r.size && *r.size > 200; }, 6},
      {"logs | where size_i <= 200 | summarize count() by http.route", "logs", 0,
       [](const Rec& r) { return r.size && *r.size <= 200; }, 0,
       [](const Rec& r) { return r.route.value_or("NULL"); }},
      {"logs | limit 3", "logs", 0, [](const Rec&) { return true; }, 3},
      {"logs | where era == old | limit 3", "logs", 0, [](const Rec& r) { return r.old; }, 3},
      {"logs | window 150h | limit 12", "logs", 150 * kHour, [](const Rec&) { return true; }, 12},
      {"metrics | window 1h | summarize count() by host", "metrics", kHour,
       [](const Rec&) { return true; }, 0, [](const Rec& r) { return r.host; }},
      {"metrics | window 1h | where host == h1 | summarize count()", "metrics", kHour,
       [](const Rec& r) { return r.host == "h1"; }},
      {"metrics | window 1h | where host != h1 | summarize sum(value) by host", "metrics", kHour,
       [](const Rec& r) { return r.host != "h1"; }, 0, [](const Rec& r) { return r.host; }, true},
  };
  for (Form& f : UnconditionedForms("a1010")) forms.push_back(std::move(f));
  return forms;
}

struct Expected {
  Rows rows;
  bool truncated = false;
};

Expected Answer(const Form& form, const std::vector<Rec>& data) {
  std::vector<const Rec*> kept;
  for (const Rec& r : data) {
    if (r.signal != form.signal) continue;
    if (form.window > 0 && r.at.Before(TestNow().Add(-form.window))) continue;
    if (form.keep(r)) kept.push_back(&r);
  }
  Expected out;
  if (Listing(form)) {
    std::sort(kept.begin(), kept.end(),
              [](const Rec* a, const Rec* b) { return b->at.Before(a->at); });
    out.truncated = static_cast<int64_t>(kept.size()) > form.limit;
    if (out.truncated) kept.resize(form.limit);
    for (const Rec* r : kept) out.rows.push_back({r->name});
    return out;
  }
  std::map<std::string, std::pair<int64_t, double>> groups;
  for (const Rec* r : kept) {
    auto& g = groups[form.key ? form.key(*r) : ""];
    ++g.first;
    g.second += r->value;
  }
  for (const auto& [key, g] : groups) {
    std::vector<std::string> row;
    if (form.key) {
      size_t from = 0;
      for (size_t bar = key.find('|'); bar != std::string::npos; bar = key.find('|', from)) {
        row.push_back(key.substr(from, bar - from));
        from = bar + 1;
      }
      row.push_back(key.substr(from));
    }
    row.push_back(form.sum ? base::FormatG(g.second) : Count(g.first));
    out.rows.push_back(std::move(row));
  }
  std::sort(out.rows.begin(), out.rows.end());
  return out;
}

// The answer as rows of texts: the listed names, or the summary rows in
// key order.
Expected Observed(const Form& form, const query::Result& result) {
  Expected out;
  out.truncated = result.stats.truncated;
  size_t name_column = 0;
  for (size_t i = 0; i < result.columns.size(); ++i) {
    if (result.columns[i].field == "name") name_column = i;
  }
  for (const query::Row& row : result.rows) {
    std::vector<std::string> cells;
    if (Listing(form)) {
      cells.push_back(row.values[name_column].value_or("NULL"));
    } else {
      for (const auto& c : row.values) cells.push_back(c.value_or("NULL"));
    }
    out.rows.push_back(std::move(cells));
  }
  if (!Listing(form)) std::sort(out.rows.begin(), out.rows.end());
  return out;
}

// ---- Routes ----

struct Route {
  std::string name;
  bool logs_only = false;
  std::function<base::Result<query::Result>(Store&, const query::AST&)> run;
};

std::vector<Route> Routes() {
  return {
      {"entry", false,
       [](Store& s, const query::AST& ast) {
         return s.Query(base::Context(), ast, testing::OrgScope(), testing::QueryBudget(),
                        TestNow());
       }},
      {"projection", false,
       [](Store& s, const query::AST& ast) {
         return StoreTestPeer::QueryProjected(s, ast, testing::OrgScope(), testing::QueryBudget(),
                                              TestNow());
       }},
      {"observed raw", true,
       [](Store& s, const query::AST& ast) {
         return StoreTestPeer::QueryRawCandidate(s, ast, testing::OrgScope(),
                                                 testing::QueryBudget(), TestNow());
       }},
  };
}

// The route that answered, from the sources the explanation names.
std::string AnsweredBy(const query::Result& result) {
  std::set<std::string> kinds;
  for (const std::string& source : result.explain.projected_sources) {
    if (source.find("/rollup:5m") != std::string::npos) kinds.insert("metric rollups");
    if (source.find("/rollup:http-status-route") != std::string::npos) kinds.insert("log rollups");
    if (source.find("/cold:raw") != std::string::npos) kinds.insert("cold");
    if (source.find("/raw:catalog") != std::string::npos) kinds.insert("observed raw");
  }
  if (kinds.empty()) return "projection";
  std::string out;
  for (const std::string& k : kinds) out += (out.empty() ? "" : "+") + k;
  return out;
}

std::string Show(const Expected& e) {
  std::string out = e.truncated ? "truncated " : "";
  out += "[";
  for (const auto& row : e.rows) {
    out += "[";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + row[i];
    out += "]";
  }
  return out + "]";
}

class QueryRoutesTest : public ::testing::Test {
 protected:
  void Load(const std::string& stream, const std::vector<Rec>& recs) {
    f_.Ingest(BatchOf(stream, 1, recs));
    data_.insert(data_.end(), recs.begin(), recs.end());
  }

  void Activate(schema::Descriptor d) {
    auto a = f_.store().ActivateDescriptor(base::Context(), "org-1", d, TestNow());
    ASSERT_TRUE(a.has_value()) << d.field << ": " << a.error().message();
  }

  // The generated logs' boolean, time and integer fields (count_i indexed).
  void ActivateTypedFields() {
    schema::Descriptor flag = testing::ReviewedDescriptor("flag_b", "boolean");
    flag.index = "none";
    Activate(flag);
    schema::Descriptor seen = testing::ReviewedDescriptor("seen_at", "time");
    seen.index = "none";
    Activate(seen);
    Activate(testing::ReviewedDescriptor("count_i", "integer"));
    schema::Descriptor size = testing::ReviewedDescriptor("size_i", "integer");
    size.index = "none";
    Activate(size);
  }

  // Asks every form on every route that can answer it; returns the routes
  // that answered.
  std::set<std::string> CheckAll(const std::string& stage) {
    std::set<std::string> answered;
    for (const auto& [form, by] : Check(stage, Forms())) answered.insert(by.begin(), by.end());
    return answered;
  }

  // Asks each form on every route that can answer it; returns, per form,
  // what answered it on each route.
  std::map<std::string, std::vector<std::string>> Check(const std::string& stage,
                                                        const std::vector<Form>& forms) {
    std::map<std::string, std::vector<std::string>> answered;
    for (const Form& form : forms) {
      auto ast = query::Parse(form.text, 1000);
      EXPECT_TRUE(ast.has_value()) << form.text;
      if (!ast) continue;
      const Expected want = Answer(form, data_);
      for (const Route& route : Routes()) {
        if (route.logs_only && form.signal != "logs") continue;
        auto result = route.run(f_.store(), *ast);
        EXPECT_TRUE(result.has_value()) << stage << " | " << route.name << " | " << form.text
                                        << ": " << result.error().message();
        if (!result) continue;
        const std::string by = AnsweredBy(*result);
        answered[form.text].push_back(by);
        const Expected got = Observed(form, *result);
        EXPECT_EQ(Show(got), Show(want))
            << stage << " | " << route.name << " (" << by << ") | " << form.text;
      }
    }
    return answered;
  }

  testing::ProjectionFixture f_;
  std::vector<Rec> data_;
};

TEST_F(QueryRoutesTest, EveryRouteGivesTheIndependentAnswer) {
  // Before activation: recent logs (status 503 older than 500abc) and
  // metrics; the fields' proposals come from them.
  Load("a", GenerateLogs("a", TestNow().Add(-30 * kMinute), 45, kRecentStatus));
  Load("host", GenerateMetrics(TestNow().Add(-20 * kMinute), 15, 0));
  f_.ProjectAll();

  ActivateTypedFields();
  schema::Descriptor era = testing::ReviewedDescriptor("era");
  era.index = "none";
  Activate(era);
  schema::Descriptor host = testing::ReviewedDescriptor("host");
  host.signal = "metrics";
  host.index = "none";
  host.retention = "metric";
  Activate(host);
  if (HasFatalFailure()) return;

  // After activation: more of both.
  Load("b", GenerateLogs("b", TestNow().Add(-25 * kMinute), 36, kRecentStatus));
  // Logs in the hour's first, partial five minutes (the log rollups' head)
  // and in the same five minutes just before the hour.
  Load("h", GenerateLogs("h", TestNow().Add(-58 * kMinute), 24, kRecentStatus));
  Load("g", GenerateLogs("g", TestNow().Add(-60 * kMinute - 30 * kSecond), 24, kRecentStatus));
  Load("more", GenerateMetrics(TestNow().Add(-10 * kMinute), 15, 1));
  f_.ProjectAll();
  std::set<std::string> answered = CheckAll("after activation");

  // Records of 100 h go cold; late records of 200 h arrive after them and
  // are projected.
  Load("c", GenerateLogs("c", TestNow().Add(-100 * kHour), 24, kOlderStatus));
  f_.ProjectAll();
  RetentionPolicy policy;
  policy.raw_logs_days = 4;
  policy.raw_traces_days = 7;
  policy.raw_metrics_days = 7;
  policy.cold_raw_days = 30;
  policy.metric_rollups_days = 30;
  policy.evidence_days = 30;
  Store::RetentionRun run = f_.store().ApplyRetention(base::Context(), policy, TestNow());
  ASSERT_FALSE(run.error.has_value()) << run.error->message();
  ASSERT_EQ(run.report.raw_segments_archived, 1);
  Load("d", GenerateLogs("d", TestNow().Add(-200 * kHour), 24, kOlderStatus));
  f_.ProjectAll();
  for (const std::string& by : CheckAll("after archival and late data")) answered.insert(by);

  auto rebuilt = f_.store().RebuildOrganization(base::Context(), "org-1", TestNow());
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  for (const std::string& by : CheckAll("after rebuild")) answered.insert(by);

  for (const char* route :
       {"projection", "observed raw", "metric rollups", "log rollups", "cold"}) {
    bool seen_route = false;
    for (const std::string& by : answered) seen_route |= by.find(route) != std::string::npos;
    EXPECT_TRUE(seen_route) << route << " never answered";
  }
}

TEST_F(QueryRoutesTest, CountsWithoutAStatusConditionComeFromTheRollupsOnlyWhenTheyHoldEveryLog) {
  constexpr Spelling kPlain[] = {{"503", 503}, {"200", 200}, {"404", 404}, {"502", 502}};
  auto named = [](std::vector<Rec> logs, const std::string& name) {
    for (Rec& r : logs) r.name = name;
    return logs;
  };
  // Plain codes in the window's partial first five minutes and later; logs
  // the rollups do not hold only before the window.
  Load("p", named(GenerateLogs("p", TestNow().Add(-58 * kMinute), 40, kPlain), "edge"));
  Load("q", named(GenerateLogs("q", TestNow().Add(-20 * kMinute), 30, kPlain), "edge"));
  Load("o", GenerateLogs("o", TestNow().Add(-2 * kHour), 12, kRecentStatus));
  f_.ProjectAll();
  const std::vector<Form> forms = UnconditionedForms("edge");
  auto entry_routes = [&](const std::string& stage) {
    std::map<std::string, std::string> out;
    for (const auto& [text, by] : Check(stage, forms)) out[text] = by.front();
    return out;
  };
  const std::string unwindowed = "logs | summarize count() by status";
  const std::string by_name =
      "logs | window 1h | where name == \"edge\" | summarize count() by status";
  for (const auto& [text, by] : entry_routes("every log of the window held")) {
    EXPECT_EQ(by, text == unwindowed ? "projection" : "log rollups") << text;
  }

  // A log of another name: only the name condition is no longer answered
  // by the rollups.
  Load("n", GenerateLogs("n", TestNow().Add(-10 * kMinute), 1, kPlain));
  f_.ProjectAll();
  for (const auto& [text, by] : entry_routes("a log of another name")) {
    EXPECT_EQ(by, text == unwindowed || text == by_name ? "projection" : "log rollups") << text;
  }

  // Logs the rollups do not hold in the window: a status that is no plain
  // code, and none at all.
  std::vector<Rec> unheld =
      named(GenerateLogs("u", TestNow().Add(-5 * kMinute), 2, kRecentStatus), "edge");
  unheld[0].attributes["http.status_code"] = "500abc";
  unheld[0].status.reset();
  unheld[1].attributes.erase("http.status_code");
  unheld[1].status.reset();
  Load("u", unheld);
  f_.ProjectAll();
  for (const auto& [text, by] : entry_routes("logs the rollups do not hold")) {
    EXPECT_EQ(by, "projection") << text;
  }
}

TEST_F(QueryRoutesTest, SummariesReadingFewFieldsAnswerAsWholeRecordsDo) {
  // The projection route reads only a summary's fields from each row; the
  // observed raw route builds whole records. Every kind of field, as a
  // filter, a group and an aggregate, must read alike.
  Load("a", GenerateLogs("a", TestNow().Add(-30 * kMinute), 45, kRecentStatus));
  f_.ProjectAll();
  ActivateTypedFields();
  if (HasFatalFailure()) return;
  const char* queries[] = {
      "logs | summarize count() by name, severity, body | limit 5",
      "logs | summarize count() by source.id, stream.id, service.id, project.id, environment.id",
      "logs | where severity == info | where source.id == web-01 | summarize count() by timestamp "
      "| limit 3",
      "logs | where era == new | summarize count(), max(count_i), p50(size_i) by route, window(5m)",
      "logs | where flag_b == true | summarize sum(count_i), min(size_i) by status, seen_at",
      "logs | summarize count() by trace_id, span_id, correlation_id, value",
  };
  query::Scope scope = testing::OrgScope();
  scope.sensitive = true;  // the body
  for (const char* text : queries) {
    auto ast = query::Parse(text, 1000);
    ASSERT_TRUE(ast.has_value()) << text;
    auto projected =
        StoreTestPeer::QueryProjected(f_.store(), *ast, scope, testing::QueryBudget(), TestNow());
    auto raw = StoreTestPeer::QueryRawCandidate(f_.store(), *ast, scope, testing::QueryBudget(),
                                                TestNow());
    ASSERT_TRUE(projected.has_value()) << text << ": " << projected.error().message();
    ASSERT_TRUE(raw.has_value()) << text << ": " << raw.error().message();
    ASSERT_FALSE(projected->rows.empty()) << text;
    ASSERT_EQ(projected->rows.size(), raw->rows.size()) << text;
    for (size_t i = 0; i < raw->rows.size(); ++i) {
      EXPECT_EQ(projected->rows[i].values, raw->rows[i].values) << text << " row " << i;
    }
  }
}

// ---- Windowed metric summaries ----
//
// A window starts anywhere inside a five-minute rollup bucket: every route
// must count only the values at or after its start, whatever it aggregates
// and however it groups.

// A metric value at an instant of 2026-03-04 04:mm:ss (TestNow is 05:06:07).
Rec MetricAt(const std::string& name, int hour, int minute, int second, int nanos, double value,
             const char* process) {
  Rec r;
  r.signal = "metrics";
  r.name = name;
  r.at = base::Time::Date(2026, 3, 4, hour, minute, second, nanos);
  r.value = value;
  if (process) r.attributes["process"] = process;
  r.host = process ? process : "NULL";
  return r;
}

// Values on both sides of, and exactly at, the starts of the windows below
// (1h: 04:06:07, 58m: 04:08:07, 367s: 05:00:00), extreme ones before each
// start; one after the query time in its bucket and one in a later bucket.
std::vector<Rec> MetricsAroundWindowStarts() {
  return {
      MetricAt("m1", 4, 5, 0, 0, 1000, "p1"),
      MetricAt("m1", 4, 6, 6, 500000000, -1000, "p2"),
      MetricAt("m1", 4, 6, 7, 0, 1.5, "p1"),
      MetricAt("m1", 4, 6, 7, 250000000, 2, "p2"),
      MetricAt("m1", 4, 8, 6, 0, 500, "p1"),
      MetricAt("m1", 4, 8, 7, 0, -3, "p1"),
      MetricAt("m1", 4, 8, 8, 500000000, 4.25, nullptr),
      MetricAt("m1", 4, 9, 59, 999999999, 5, "p2"),
      MetricAt("m1", 4, 10, 0, 0, 6, "p1"),
      MetricAt("m1", 4, 37, 0, 0, 7.5, "p1"),
      MetricAt("m1", 4, 59, 59, 750000000, -250, "p2"),
      MetricAt("m1", 5, 0, 0, 0, 8, "p1"),
      MetricAt("m1", 5, 3, 0, 0, 9, "p2"),
      MetricAt("m1", 5, 6, 30, 0, 10, "p1"),
      MetricAt("m1", 5, 12, 0, 0, 10.5, "p2"),
  };
}
std::vector<Rec> OtherMetricsAroundWindowStarts() {
  return {
      MetricAt("m2", 4, 5, 30, 0, -77, "p1"),       MetricAt("m2", 4, 6, 10, 0, 11, "p2"),
      MetricAt("m2", 4, 9, 0, 0, 12.5, "p1"),       MetricAt("m2", 4, 20, 0, 0, 13, "p1"),
      MetricAt("m2", 5, 1, 0, 0, 14, "p2"),         MetricAt("m3", 4, 6, 0, 0, 99, "p1"),
      MetricAt("m3", 4, 30, 0, 0, 15, "p2"),        MetricAt("m3", 4, 59, 0, 0, 16, "p1"),
      MetricAt("m3", 4, 8, 6, 999999999, -9, "p2"),
  };
}

// A metric summary: its stages, and what the independent answer keeps and
// groups by. Group fields are `name`, `process` or `window(<k>m)`.
struct MetricForm {
  std::string where;  // a stage, or empty
  std::vector<std::string> aggregates;
  std::vector<std::string> group_by;
  std::function<bool(const Rec&)> keep = [](const Rec&) { return true; };
};

std::string MetricFormText(const std::string& window, const MetricForm& f, bool projection) {
  std::string text = "metrics | window " + window;
  if (!f.where.empty()) text += " | " + f.where;
  // A condition on the value itself: the rollups cannot answer it.
  if (projection) text += " | where value > -1e30";
  text += " | summarize ";
  for (size_t i = 0; i < f.aggregates.size(); ++i) text += (i ? ", " : "") + f.aggregates[i];
  if (!f.group_by.empty()) {
    text += " by ";
    for (size_t i = 0; i < f.group_by.size(); ++i) text += (i ? ", " : "") + f.group_by[i];
  }
  return text;
}

// The aggregate of `values` (in any order) as the answer writes it: exact,
// or from the rollups' histogram when the answer is approximate.
std::string MetricAggregate(const std::string& aggregate, std::vector<double> values,
                            bool approximate) {
  if (aggregate == "count()") return Count(static_cast<int64_t>(values.size()));
  if (values.empty()) return "NULL";
  double sum = 0;
  for (double v : values) sum += v;  // exact: quarters of small numbers
  if (aggregate == "sum(value)") return base::FormatG(sum);
  if (aggregate == "avg(value)") return base::FormatG(sum / static_cast<double>(values.size()));
  std::sort(values.begin(), values.end());
  if (aggregate == "min(value)") return base::FormatG(values.front());
  if (aggregate == "max(value)") return base::FormatG(values.back());
  const double q = aggregate == "p50(value)" ? 0.5 : aggregate == "p95(value)" ? 0.95 : 0.99;
  if (approximate) {
    HistogramBins bins;
    for (double v : values) ++bins[MetricHistogramBucket(v)];
    auto estimate = HistogramPercentile(bins, q);
    return estimate ? base::FormatG(*estimate) : "NULL";
  }
  const auto rank = static_cast<size_t>(std::ceil(static_cast<double>(values.size()) * q));
  return base::FormatG(values[std::clamp<size_t>(rank, 1, values.size()) - 1]);
}

Expected MetricAnswer(const MetricForm& form, base::Duration window, const std::vector<Rec>& data,
                      bool approximate) {
  const base::Time start = TestNow().Add(-window);
  std::map<std::vector<std::string>, std::vector<double>> groups;
  for (const Rec& r : data) {
    if (r.signal != "metrics" || r.at.Before(start) || !form.keep(r)) continue;
    std::vector<std::string> key;
    std::vector<std::string> fields;
    for (const std::string& g : form.group_by) {
      if (g.starts_with("window(")) {
        const int minutes = std::stoi(g.substr(7));
        key.push_back(r.at.UTC().Truncate(minutes * kMinute).FormatRFC3339Nano().value_or("NULL"));
      } else {
        fields.push_back(g == "name" ? r.name : r.host);
      }
    }
    key.insert(key.end(), fields.begin(), fields.end());
    groups[key].push_back(r.value);
  }
  Expected out;
  for (const auto& [key, values] : groups) {
    std::vector<std::string> row = key;
    for (const std::string& a : form.aggregates) {
      row.push_back(MetricAggregate(a, values, approximate));
    }
    out.rows.push_back(std::move(row));
  }
  std::sort(out.rows.begin(), out.rows.end());
  return out;
}

TEST_F(QueryRoutesTest, WindowedMetricSummariesCountOnlyValuesFromTheWindowStart) {
  Load("m1", MetricsAroundWindowStarts());
  Load("others", OtherMetricsAroundWindowStarts());
  f_.ProjectAll();

  const std::vector<std::string> every = {"count()",    "sum(value)", "avg(value)", "min(value)",
                                          "max(value)", "p50(value)", "p95(value)", "p99(value)"};
  // An absent field meets no condition, `!=` included.
  auto not_p2 = [](const Rec& r) { return r.attributes.contains("process") && r.host != "p2"; };
  auto m1 = [](const Rec& r) { return r.name == "m1"; };
  const std::vector<MetricForm> forms = {
      {"", {"count()", "sum(value)"}, {"name"}},
      {"", every, {}},
      {"", every, {"name"}},
      {"", {"count()", "sum(value)", "min(value)", "max(value)"}, {"name", "process"}},
      {"", {"count()", "avg(value)", "min(value)", "max(value)", "p50(value)"}, {"window(5m)"}},
      {"", {"sum(value)", "count()", "max(value)"}, {"name", "window(10m)"}},
      {"", {"count()", "sum(value)", "p99(value)"}, {"window(5m)", "process"}},
      {"where name == m1", every, {}, m1},
      {"where name == m1", {"count()", "min(value)", "avg(value)"}, {"window(5m)"}, m1},
      {"where process != p2", {"count()", "sum(value)", "min(value)"}, {"process"}, not_p2},
  };
  const struct {
    const char* text;
    base::Duration window;
  } windows[] = {
      {"1h", kHour},            // starts 67 s into its bucket, on a value
      {"58m", 58 * kMinute},    // 187 s into its bucket, on a value
      {"367s", 367 * kSecond},  // on a bucket's start, on a value
      {"61m", 61 * kMinute},    // 7 s into the first bucket of the data
  };
  for (const auto& window : windows) {
    for (const MetricForm& form : forms) {
      for (const bool projection : {false, true}) {
        const std::string text = MetricFormText(window.text, form, projection);
        auto ast = query::Parse(text, 1000);
        ASSERT_TRUE(ast.has_value()) << text << ": " << ast.error().message();
        for (const Route& route : Routes()) {
          if (route.logs_only) continue;
          auto result = route.run(f_.store(), *ast);
          ASSERT_TRUE(result.has_value())
              << route.name << " | " << text << ": " << result.error().message();
          const std::string by = AnsweredBy(*result);
          EXPECT_EQ(by, projection ? "projection" : "metric rollups")
              << route.name << " | " << text;
          const Expected want = MetricAnswer(form, window.window, data_, result->stats.approximate);
          EXPECT_EQ(Show(Observed(Form{}, *result)), Show(want))
              << route.name << " (" << by << ") | " << text;
        }
      }
    }
  }
}

// ---- Status comparisons over statuses the log rollups do not keep ----
//
// The log rollups keep plain three-digit codes only, while the matcher reads
// "0500", "+500", "5e2", "500.0", "1000", "99" and "-500" as numbers, and
// so the numbers request logs write as they are ("5E2", "500e0", "404.0").
// Every status comparison, with and without a window whose start falls
// inside a five-minute bucket, must count them on every route. The rollups
// keep answering while no such log of the window meets the query.

// Statuses the rollups keep, none at all, and texts that are no number.
constexpr Spelling kKeptOrNoNumber[] = {{"503", 503}, {"200", 200}, {"404", 404},   {"500", 500},
                                        {"abc", {}},  {"999", 999}, {"500abc", {}}, {"", {}},
                                        {"100", 100}, {nullptr, {}}};
// Numbers to the matcher that the rollups do not keep.
constexpr Spelling kUnkeptNumbers[] = {
    {"0500", 500},  {"+500", 500}, {"5e2", 500},   {"500.0", 500},   {"1000", 1000}, {"99", 99},
    {"-500", -500}, {"5E2", 500},  {"500e0", 500}, {"0x1f4p0", 500}, {"404.0", 404}, {"1e3", 1000}};

// `n` logs from `first` on whose statuses take `statuses` in turn (a null
// text: the log has none).
std::vector<Rec> StatusLogs(const std::string& prefix, base::Time first, int n,
                            std::span<const Spelling> statuses) {
  std::vector<Rec> logs = GenerateLogs(prefix, first, n, kRecentStatus);
  for (size_t i = 0; i < logs.size(); ++i) {
    const Spelling& s = statuses[i % statuses.size()];
    if (s.text) {
      logs[i].attributes["http.status_code"] = s.text;
    } else {
      logs[i].attributes.erase("http.status_code");
    }
    logs[i].status = s.number;
  }
  return logs;
}

// Whether the log rollups keep the log's status: digits only, three of
// them, the first not 0.
bool KeptStatus(const Rec& r) {
  auto it = r.attributes.find("http.status_code");
  if (it == r.attributes.end()) return false;
  const std::string& t = it->second;
  return t.size() == 3 && t[0] >= '1' && t[0] <= '9' && t[1] >= '0' && t[1] <= '9' && t[2] >= '0' &&
         t[2] <= '9';
}

// Every status comparison, with no window, one whose start leaves the
// larger part of its five-minute bucket in the window (04:06:07, at
// TestNow 05:06:07) and one that leaves the smaller part (04:09:07); the
// count alone, by route, by status, by both, and per five minutes.
std::vector<Form> StatusComparisonForms() {
  const struct {
    const char* op;
    int value;
    std::function<bool(double, double)> holds;
  } comparisons[] = {
      {"==", 500, [](double a, double b) { return a == b; }},
      {"!=", 500, [](double a, double b) { return a != b; }},
      {"<", 500, [](double a, double b) { return a < b; }},
      {"<=", 500, [](double a, double b) { return a <= b; }},
      {">", 499, [](double a, double b) { return a > b; }},
      {">=", 400, [](double a, double b) { return a >= b; }},
  };
  const struct {
    const char* text;
    base::Duration window;
  } windows[] = {{"", 0}, {" | window 1h", kHour}, {" | window 57m", 57 * kMinute}};
  const struct {
    const char* text;
    std::function<std::string(const Rec&)> key;
  } groups[] = {
      {"", nullptr},
      {" by route", RouteCell},
      {" by status", StatusCell},
      {" by route, status", [](const Rec& r) { return RouteCell(r) + "|" + StatusCell(r); }},
      {" by status, window(5m)", [](const Rec& r) { return FiveMinutes(r) + "|" + StatusCell(r); }},
  };
  std::vector<Form> forms;
  for (const auto& c : comparisons) {
    for (const auto& w : windows) {
      for (const auto& g : groups) {
        const double value = c.value;
        auto holds = c.holds;
        forms.push_back(
            {std::string("logs") + w.text + " | where status " + c.op + " " +
                 std::to_string(c.value) + " | summarize count()" + g.text,
             "logs", w.window,
             [holds, value](const Rec& r) { return r.status && holds(*r.status, value); }, 0,
             g.key});
      }
    }
  }
  return forms;
}

TEST_F(QueryRoutesTest, StatusComparisonsCountEveryStatusTheMatcherReadsAsANumber) {
  const std::vector<Form> forms = StatusComparisonForms();
  // Asks every form on every route; the entry answers from the log rollups
  // unless a log of the window that they do not keep meets the query.
  auto check = [&](const std::string& stage) {
    std::map<std::string, const Form*> by_text;
    for (const Form& f : forms) by_text[f.text] = &f;
    for (const auto& [text, by] : Check(stage, forms)) {
      const Form& form = *by_text.at(text);
      bool unkept = false;
      for (const Rec& r : data_) {
        const bool in_window = form.window == 0 || !r.at.Before(TestNow().Add(-form.window));
        unkept |= in_window && !KeptStatus(r) && form.keep(r);
      }
      EXPECT_EQ(by.front(), unkept ? "projection" : "log rollups") << stage << " | " << text;
    }
  };
  // Kept codes, texts that are no number, and logs without a status:
  // before every window, in the five minutes that hold the start of each
  // window on either side of it, and in whole buckets.
  Load("k0", StatusLogs("k0", *base::ParseRFC3339("2026-03-04T03:00:00Z"), 20, kKeptOrNoNumber));
  Load("k1", StatusLogs("k1", *base::ParseRFC3339("2026-03-04T04:05:05Z"), 30, kKeptOrNoNumber));
  Load("k2", StatusLogs("k2", *base::ParseRFC3339("2026-03-04T04:07:00Z"), 30, kKeptOrNoNumber));
  Load("k3", StatusLogs("k3", *base::ParseRFC3339("2026-03-04T04:09:10Z"), 30, kKeptOrNoNumber));
  Load("k4", StatusLogs("k4", *base::ParseRFC3339("2026-03-04T04:30:00Z"), 30, kKeptOrNoNumber));
  f_.ProjectAll();
  check("kept codes only");

  // Numbers the rollups do not keep: before every window and in the bucket
  // of the 1h window's start before it; then after it but before the 57m
  // window's start; then after that and in whole buckets.
  const struct {
    const char* stage;
    std::vector<std::pair<const char*, int>> loads;  // first log's time, number of logs
  } unkept[] = {
      {"unkept numbers before the windows",
       {{"2026-03-04T03:30:00Z", 24}, {"2026-03-04T04:05:05Z", 36}}},
      {"unkept numbers in the 1h window's first bucket", {{"2026-03-04T04:07:00Z", 36}}},
      {"unkept numbers in the 57m window's first bucket and later",
       {{"2026-03-04T04:09:10Z", 36}, {"2026-03-04T04:40:00Z", 24}}},
  };
  int streams = 0;
  for (const auto& u : unkept) {
    for (const auto& [first, n] : u.loads) {
      const std::string stream = "u" + std::to_string(streams++);
      Load(stream, StatusLogs(stream, *base::ParseRFC3339(first), n, kUnkeptNumbers));
    }
    f_.ProjectAll();
    check(u.stage);
  }
}

}  // namespace
}  // namespace skelmir::storage
