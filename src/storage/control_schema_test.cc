/*
 * Checks that opening a data directory brings its control database to schema version 12, whichever
 * supported version it starts from, and that failures stop at a known state. BuildFixture commits
 * real raw segments, then feeds cumulative SQL scripts with matching digests and paths to the
 * sqlite3 shell, giving a version 6, 9 or 11 file. Tests then run the whole chain through
 * OpenStore or Store::Open, or one migration step on a bare connection, and read the result back
 * with QueryControl. SchemaShape reduces a schema to text so that migrated and new files can be
 * compared. The order of opens matters: the legacy panel table is absent after the open that
 * reaches version 12 and returns on the next one.
 */
#include "storage/control_schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "segment/store.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using testing::OpenStore;
using testing::QueryControl;
using testutil::ScopedTempDir;

// The control database as an older release left it, written with the
// sqlite3 shell. Version 6: the first-created tables of versions 2 to 6.
constexpr const char* kVersion6 = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (6);
CREATE TABLE sources (id TEXT PRIMARY KEY, organization_id TEXT NOT NULL, project_id TEXT NOT NULL,
  environment_id TEXT NOT NULL, service_id TEXT NOT NULL, credential_digest BLOB NOT NULL UNIQUE,
  active INTEGER NOT NULL CHECK(active IN (0,1)), created_at TEXT NOT NULL, rotated_at TEXT);
CREATE TABLE streams (source_id TEXT NOT NULL REFERENCES sources(id), stream_id TEXT NOT NULL,
  last_sequence INTEGER NOT NULL, last_digest TEXT NOT NULL, PRIMARY KEY(source_id, stream_id));
CREATE TABLE segments (digest TEXT PRIMARY KEY, organization_id TEXT NOT NULL,
  source_id TEXT NOT NULL, stream_id TEXT NOT NULL, sequence INTEGER NOT NULL,
  path TEXT NOT NULL UNIQUE, compressed_bytes INTEGER NOT NULL,
  uncompressed_bytes INTEGER NOT NULL, committed_at TEXT NOT NULL, projected_at TEXT,
  UNIQUE(source_id, stream_id, sequence));
CREATE TABLE source_enrollments (credential_digest BLOB PRIMARY KEY,
  source_id TEXT NOT NULL UNIQUE, organization_id TEXT NOT NULL, project_id TEXT NOT NULL,
  environment_id TEXT NOT NULL, service_id TEXT NOT NULL, created_by_user_id TEXT NOT NULL,
  created_at TEXT NOT NULL, expires_at TEXT NOT NULL, used_at TEXT);
CREATE TABLE descriptor_proposals (organization_id TEXT NOT NULL, signal TEXT NOT NULL,
  field TEXT NOT NULL, descriptor_json TEXT NOT NULL, observed_values INTEGER NOT NULL,
  estimated_bytes INTEGER NOT NULL, example_queries_json TEXT NOT NULL, status TEXT NOT NULL,
  first_seen_at TEXT NOT NULL, last_seen_at TEXT NOT NULL,
  PRIMARY KEY(organization_id,signal,field));
CREATE TABLE descriptor_proposal_segments (segment_digest TEXT NOT NULL,
  organization_id TEXT NOT NULL, signal TEXT NOT NULL, field TEXT NOT NULL,
  observed_values INTEGER NOT NULL, estimated_bytes INTEGER NOT NULL,
  PRIMARY KEY(segment_digest,organization_id,field));
CREATE TABLE saved_queries (organization_id TEXT NOT NULL, id TEXT NOT NULL,
  version INTEGER NOT NULL, revision INTEGER NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL, query_text TEXT NOT NULL, ast_json TEXT NOT NULL,
  project_id TEXT NOT NULL, environment_id TEXT NOT NULL, service_id TEXT NOT NULL,
  created_by TEXT NOT NULL, updated_by TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, PRIMARY KEY(organization_id,id), UNIQUE(organization_id,name));
CREATE TABLE dashboards (organization_id TEXT NOT NULL, id TEXT NOT NULL,
  version INTEGER NOT NULL CHECK(version=1), revision INTEGER NOT NULL, slug TEXT NOT NULL,
  name TEXT NOT NULL, description TEXT NOT NULL, created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  PRIMARY KEY(organization_id,id), UNIQUE(organization_id,slug));
CREATE TABLE dashboard_panels (organization_id TEXT NOT NULL, dashboard_id TEXT NOT NULL,
  id TEXT NOT NULL, position INTEGER NOT NULL, title TEXT NOT NULL,
  visualization TEXT NOT NULL CHECK(visualization IN ('table','stat','timeseries')),
  saved_query_id TEXT NOT NULL, PRIMARY KEY(organization_id,dashboard_id,id),
  UNIQUE(organization_id,dashboard_id,position),
  FOREIGN KEY(organization_id,dashboard_id) REFERENCES dashboards(organization_id,id)
    ON DELETE CASCADE,
  FOREIGN KEY(organization_id,saved_query_id) REFERENCES saved_queries(organization_id,id)
    ON DELETE RESTRICT);
CREATE TABLE alert_rules (organization_id TEXT NOT NULL, id TEXT NOT NULL,
  version INTEGER NOT NULL, revision INTEGER NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL, saved_query_id TEXT NOT NULL, severity TEXT NOT NULL,
  minimum_matches INTEGER NOT NULL, required_consecutive INTEGER NOT NULL,
  evaluation_interval_seconds INTEGER NOT NULL, enabled INTEGER NOT NULL,
  last_evaluated_at TEXT, next_evaluation_at TEXT NOT NULL, last_result INTEGER,
  last_error TEXT NOT NULL DEFAULT '', created_by TEXT NOT NULL, updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY(organization_id,id),
  UNIQUE(organization_id,name),
  FOREIGN KEY(organization_id,saved_query_id) REFERENCES saved_queries(organization_id,id));
CREATE INDEX alert_rules_due ON alert_rules(enabled,next_evaluation_at,organization_id,id);
CREATE TABLE incidents (organization_id TEXT NOT NULL, id TEXT NOT NULL,
  version INTEGER NOT NULL, rule_id TEXT NOT NULL, state TEXT NOT NULL, severity TEXT NOT NULL,
  title TEXT NOT NULL, consecutive_matches INTEGER NOT NULL, started_at TEXT NOT NULL,
  last_observed_at TEXT NOT NULL, acknowledged_by TEXT, acknowledged_at TEXT,
  silenced_by TEXT, silenced_until TEXT, resolved_at TEXT, updated_at TEXT NOT NULL,
  PRIMARY KEY(organization_id,id),
  FOREIGN KEY(organization_id,rule_id) REFERENCES alert_rules(organization_id,id));
CREATE UNIQUE INDEX one_open_incident_per_rule ON incidents(organization_id,rule_id)
  WHERE state!='resolved';
CREATE INDEX incidents_by_state ON incidents(organization_id,state,updated_at DESC,id);
CREATE TABLE incident_events (organization_id TEXT NOT NULL, incident_id TEXT NOT NULL,
  sequence INTEGER NOT NULL, event TEXT NOT NULL, actor TEXT NOT NULL, created_at TEXT NOT NULL,
  PRIMARY KEY(organization_id,incident_id,sequence));
CREATE TABLE push_endpoints (id TEXT NOT NULL, user_id TEXT NOT NULL, endpoint TEXT NOT NULL,
  endpoint_digest BLOB NOT NULL UNIQUE, p256dh BLOB NOT NULL, auth_secret BLOB NOT NULL,
  active INTEGER NOT NULL, failure_count INTEGER NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, last_sent_at TEXT, PRIMARY KEY(id));
CREATE TABLE push_subscriptions (organization_id TEXT NOT NULL, id TEXT NOT NULL,
  user_id TEXT NOT NULL, endpoint_id TEXT NOT NULL REFERENCES push_endpoints(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL, PRIMARY KEY(organization_id,id),
  UNIQUE(organization_id,user_id,endpoint_id));
CREATE INDEX push_subscriptions_by_organization ON push_subscriptions(organization_id,user_id,id);
CREATE INDEX push_subscriptions_by_endpoint ON push_subscriptions(endpoint_id,organization_id,id);
INSERT INTO sources VALUES ('web-01','org-1','project-1','production','web',X'00','1',
  '2026-01-01T00:00:00Z',NULL);
INSERT INTO streams VALUES ('web-01','caddy.access',1,'@DIGEST@');
INSERT INTO segments VALUES ('@DIGEST@','org-1','web-01','caddy.access',1,'@PATH@',@COMPRESSED@,
  @UNCOMPRESSED@,'2026-01-01T00:00:00Z',NULL);
INSERT INTO saved_queries VALUES ('org-1','query_a',1,1,'Errors','','logs','{}','','','',
  'user-1','user-1','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z');
INSERT INTO dashboards VALUES ('org-1','dashboard_a',1,3,'ops','Operations','',
  'user-1','user-2','2026-01-01T00:00:00Z','2026-01-02T00:00:00Z');
INSERT INTO dashboard_panels VALUES ('org-1','dashboard_a','panel_a',0,'Count','stat','query_a');
INSERT INTO dashboard_panels VALUES ('org-1','dashboard_a','panel_b',1,'Trend','timeseries',
  'query_a');
INSERT INTO dashboard_panels VALUES ('org-1','dashboard_a','panel_c',9,'Rows','table','query_a');
)sql";

// Version 6 to 9: retention columns and tables, then agent alert transitions.
constexpr const char* kVersion9 = R"sql(
ALTER TABLE segments ADD COLUMN signal TEXT NOT NULL DEFAULT '';
ALTER TABLE segments ADD COLUMN first_observed_at TEXT NOT NULL DEFAULT '';
ALTER TABLE segments ADD COLUMN last_observed_at TEXT NOT NULL DEFAULT '';
ALTER TABLE segments ADD COLUMN tier TEXT NOT NULL DEFAULT 'hot' CHECK(tier IN ('hot','cold'));
ALTER TABLE segments ADD COLUMN archiving_at TEXT;
ALTER TABLE segments ADD COLUMN archive_path TEXT;
ALTER TABLE segments ADD COLUMN cold_at TEXT;
ALTER TABLE segments ADD COLUMN retiring_at TEXT;
CREATE INDEX segments_retention ON segments(organization_id,tier,signal,last_observed_at,retiring_at);
CREATE INDEX segments_archiving ON segments(archiving_at,organization_id);
CREATE TABLE organization_retention_policies (organization_id TEXT PRIMARY KEY,
  raw_logs_days INTEGER NOT NULL, raw_traces_days INTEGER NOT NULL,
  raw_metrics_days INTEGER NOT NULL, cold_raw_days INTEGER NOT NULL,
  delete_cold_raw INTEGER NOT NULL DEFAULT 0, metric_rollups_days INTEGER NOT NULL,
  evidence_days INTEGER NOT NULL, quota_bytes INTEGER, extension_approved_by TEXT,
  updated_by TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE retention_policy_events (id INTEGER PRIMARY KEY AUTOINCREMENT,
  organization_id TEXT NOT NULL, actor_user_id TEXT NOT NULL, action TEXT NOT NULL,
  summary TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX retention_policy_events_age ON retention_policy_events(organization_id,created_at);
CREATE TABLE source_alert_transitions (organization_id TEXT NOT NULL, source_id TEXT NOT NULL,
  rule_id TEXT NOT NULL, rule_revision INTEGER NOT NULL, agent_epoch TEXT NOT NULL,
  transition_sequence INTEGER NOT NULL, stream_id TEXT NOT NULL,
  batch_sequence INTEGER NOT NULL, segment_digest TEXT NOT NULL, window_start TEXT NOT NULL,
  window_end TEXT NOT NULL, state TEXT NOT NULL, observed_at TEXT NOT NULL,
  received_at TEXT NOT NULL, transition_digest TEXT NOT NULL,
  PRIMARY KEY(source_id,rule_id,rule_revision,agent_epoch,transition_sequence));
CREATE INDEX source_alert_transitions_by_rule ON source_alert_transitions(
  organization_id,rule_id,observed_at,source_id,agent_epoch,transition_sequence);
UPDATE segments SET signal='logs',first_observed_at='@FIRST@',last_observed_at='@FIRST@';
UPDATE schema_version SET version=9;
)sql";

// Version 9 to 11: record counts, then stream envelopes.
constexpr const char* kVersion11 = R"sql(
ALTER TABLE segments ADD COLUMN record_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE streams ADD COLUMN last_batch_digest TEXT NOT NULL DEFAULT '';
ALTER TABLE streams ADD COLUMN last_wire_digest TEXT NOT NULL DEFAULT '';
ALTER TABLE streams ADD COLUMN last_signal TEXT NOT NULL DEFAULT '';
ALTER TABLE streams ADD COLUMN last_record_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE streams ADD COLUMN last_encoded_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE streams ADD COLUMN last_first_observed_at TEXT NOT NULL DEFAULT '';
ALTER TABLE streams ADD COLUMN last_last_observed_at TEXT NOT NULL DEFAULT '';
UPDATE schema_version SET version=11;
)sql";

// Substitutes every occurrence, which the fixtures need because @DIGEST@ stands in both the
// streams row and the segments row. The pattern must not be empty, since an empty one matches at
// every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not expanded again and cannot loop forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs a script with the sqlite3 shell on the data directory's control file.
void RunShell(const std::string& root, const std::string& script) {
  // The script goes through a file inside the data directory, so SQL quotes need no shell
  // escaping. The path itself is placed unquoted in the command, so root must not contain spaces
  // or shell metacharacters.
  const std::string path = root + "/fixture.sql";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the shell reads it.
  std::ofstream(path) << script;
  const std::string command = "sqlite3 " + root + "/control.sqlite < " + path + " > /dev/null";
  // A fatal assertion returns from this helper only, not from the test that called it. The caller
  // carries on, and the script file stays on disk because the unlink below is skipped.
  ASSERT_EQ(std::system(command.c_str()), 0) << script;
  ::unlink(path.c_str());
}

// A data directory whose control database is at `version` (6, 9 or 11),
// holding one source, one catalogued raw segment (plus `more_segments` of a
// second stream) and a version-1 dashboard with three panels. Like every
// file the server wrote, it is in WAL mode.
void BuildFixture(const std::string& root, int version, int more_segments = 0) {
  // The raw files are written by the segment store itself, so the digests, paths and sizes in the
  // catalogue rows describe files that exist. A version 6 file depends on this, because its
  // metadata backfill has to read them.
  auto segments = segment::Store::New(root);
  ASSERT_TRUE(segments.has_value());
  // This is the segment that the placeholders describe. Its sequence 1 agrees with the
  // last_sequence of 1 in the fixture's streams row.
  auto committed =
      segments->Commit(testing::TestScope(), testing::LogBatch("web-01", "caddy.access", 1));
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  // WAL mode is recorded in the database file, so setting it once here also holds for the
  // connections the tests open later. It comes first because the journal mode cannot be switched
  // to WAL inside a transaction.
  std::string script = std::string("PRAGMA journal_mode=WAL;\n") + kVersion6;
  // Sequences start at 1 and use the stream "app", so they cannot collide with the caddy.access
  // segment under the unique key of source, stream and sequence.
  for (int i = 1; i <= more_segments; ++i) {
    auto more = segments->Commit(testing::TestScope(), testing::LogBatch("web-01", "app", i));
    ASSERT_TRUE(more.has_value()) << more.error().message();
    // These rows list ten values without column names, matching the version 6 segments table. They
    // must therefore come before kVersion9, which adds eight columns and would make a ten-value
    // insert fail. That script's UPDATE then fills in the metadata of these rows as well.
    script += base::Sprintf(
        "INSERT INTO segments VALUES ('%s','org-1','web-01','app',%d,'%s',%lld,%lld,"
        "'2026-01-01T00:00:00Z',NULL);\n",
        more->digest.c_str(), i, more->path.c_str(), static_cast<long long>(more->compressed),
        static_cast<long long>(more->uncompressed));
  }
  // The scripts build on each other: version 9 runs two of them, version 11 all three, and version
  // 6 only the first. The order must hold, since each later script alters tables that the earlier
  // ones created and then sets the version number.
  if (version >= 9) script += kVersion9;
  if (version >= 11) script += kVersion11;
  // Placeholders are replaced only after the script is complete, so one pass covers whichever
  // parts were appended.
  script = Replace(script, "@DIGEST@", committed->digest);
  script = Replace(script, "@PATH@", committed->path);
  script = Replace(script, "@COMPRESSED@", std::to_string(committed->compressed));
  script = Replace(script, "@UNCOMPRESSED@", std::to_string(committed->uncompressed));
  // One second before the test clock is the time the tests also expect when version 6 metadata is
  // recovered from the raw file, so both routes must give the same string. At version 6 the
  // placeholder does not occur and this changes nothing.
  script = Replace(script, "@FIRST@", testing::TestNow().Add(-base::kSecond).FormatStorage());
  RunShell(root, script);
}

// Every table with its columns and every index, as one comparable text.
std::string SchemaShape(const std::string& root) {
  // The text holds only object types, object names and column names. Declared types, defaults and
  // constraints are left out, because the stored SQL of a table extended by ALTER TABLE can differ
  // from that of one created whole. The LEFT JOIN keeps indexes, for which table_info gives no
  // columns.
  std::string shape;
  for (const std::string& row :
       QueryControl(root,
                    "SELECT m.type, m.name, group_concat(c.name, ',') FROM sqlite_master m "
                    "LEFT JOIN pragma_table_info(m.name) c WHERE m.name NOT LIKE 'sqlite_%' "
                    "GROUP BY m.type, m.name ORDER BY m.type, m.name")) {
    shape += row + "\n";
  }
  return shape;
}

// Three opens of one directory cover the distinct states of a new file: created at version 12
// without the panel table, then completed with it, then stable.
TEST(ControlSchemaTest, NewFileReachesCurrentVersionAndReopensUnchanged) {
  ScopedTempDir dir;
  ASSERT_NE(OpenStore(dir.path()), nullptr);
  EXPECT_EQ(QueryControl(dir.path(), "SELECT version FROM schema_version"),
            std::vector<std::string>{"12"});
  // QueryControl gives one string per row with the columns joined by a bar, so "1|1" is id 1 at
  // version 1. An empty column shows up as nothing between two bars.
  EXPECT_EQ(QueryControl(dir.path(), "SELECT id, version FROM adaptive_projection_schema"),
            std::vector<std::string>{"1|1"});
  // The step to version 12 dropped the legacy panel table; the fixed list
  // brings it back, empty, from the next open on.
  EXPECT_EQ(QueryControl(dir.path(),
                         "SELECT COUNT(*) FROM sqlite_master WHERE "
                         "name='dashboard_panels'"),
            std::vector<std::string>{"0"});
  // This open restores the panel table. The count below proves two things at once, since the query
  // would fail if the table were missing and would give more than 0 if it held rows.
  ASSERT_NE(OpenStore(dir.path()), nullptr);
  EXPECT_EQ(QueryControl(dir.path(), "SELECT COUNT(*) FROM dashboard_panels"),
            std::vector<std::string>{"0"});
  for (const char* table : {"sources",
                            "streams",
                            "segments",
                            "source_enrollments",
                            "descriptor_proposals",
                            "descriptor_proposal_segments",
                            "saved_queries",
                            "dashboards",
                            "dashboard_widgets",
                            "dashboard_import_drafts",
                            "dashboard_notices",
                            "alert_rules",
                            "incidents",
                            "incident_events",
                            "push_endpoints",
                            "push_subscriptions",
                            "organization_retention_policies",
                            "retention_policy_events",
                            "source_alert_transitions",
                            "projection_stream_policies"}) {
    // The count is taken over sqlite_master, so "1" means that the table exists and says nothing
    // about the number of rows in it.
    EXPECT_EQ(QueryControl(dir.path(), base::Sprintf("SELECT COUNT(*) FROM sqlite_master WHERE "
                                                     "type='table' AND name='%s'",
                                                     table)),
              std::vector<std::string>{"1"})
        << table;
  }
  // The snapshot has to follow the second open, because that open still adds a table. An aggregate
  // without GROUP BY yields one row, so index 0 is present, and group_concat passes over the null
  // SQL of automatic indexes.
  const std::string before =
      testing::QueryControl(dir.path(), "SELECT group_concat(sql, ';') FROM sqlite_master")[0];
  ASSERT_NE(OpenStore(dir.path()), nullptr);
  EXPECT_EQ(QueryControl(dir.path(), "SELECT group_concat(sql, ';') FROM sqlite_master")[0],
            before);
}

// Runs the full chain from three starting points and compares both the carried-over rows and the
// final shape with a new file.
TEST(ControlSchemaTest, OlderFilesMigrateToTheCurrentShape) {
  ScopedTempDir fresh;
  // The reference directory is opened twice so that it includes the restored panel table, as the
  // migrated directories do by the time they are compared.
  ASSERT_NE(OpenStore(fresh.path()), nullptr);
  ASSERT_NE(OpenStore(fresh.path()), nullptr);
  const std::string want = SchemaShape(fresh.path());
  for (int version : {6, 9, 11}) {
    SCOPED_TRACE(version);
    ScopedTempDir dir;
    BuildFixture(dir.path(), version);
    // This open makes all the remaining steps in one go: from 6 up to 12, from 9 up to 12, or just
    // the last step from 11. The row checks that follow expect the same values for all three.
    ASSERT_NE(OpenStore(dir.path()), nullptr);
    EXPECT_EQ(QueryControl(dir.path(), "SELECT version FROM schema_version"),
              std::vector<std::string>{"12"});
    // Kept rows: the segment gains its retention metadata (backfilled from
    // its raw file where the columns were new), count 0 and eager mode; the
    // watermark has no envelope.
    const std::string first = testing::TestNow().Add(-base::kSecond).FormatStorage();
    EXPECT_EQ(QueryControl(dir.path(),
                           "SELECT signal, first_observed_at, last_observed_at, tier, "
                           "record_count, projection_mode FROM segments"),
              std::vector<std::string>{"logs|" + first + "|" + first + "|hot|0|eager"});
    // Reads as sequence 1, an empty batch digest, a record count of 0 and an empty first observed
    // time. The sequence survives the migration while the envelope columns keep their defaults.
    EXPECT_EQ(QueryControl(dir.path(),
                           "SELECT last_sequence, last_batch_digest, "
                           "last_record_count, last_first_observed_at FROM streams"),
              std::vector<std::string>{"1||0|"});
    // The dashboard and its panels became version 2 with full-width widgets.
    EXPECT_EQ(QueryControl(dir.path(),
                           "SELECT version, revision, slug, default_window, "
                           "default_project_id, default_host_name FROM dashboards"),
              std::vector<std::string>{"2|3|ops|1h||"});
    // The portable key is the position plus one in two digits, so positions 0, 1 and 9 give
    // widget-01, widget-02 and widget-10, and the gap is kept. The visualization 'timeseries'
    // becomes 'line'. Panels had no authors or times, so user-1, user-2 and the update time come
    // from the dashboard row, while each widget starts at revision 1 although the dashboard stays
    // at 3.
    EXPECT_EQ(QueryControl(dir.path(),
                           "SELECT id, portable_key, revision, position, visualization, size, "
                           "query_kind, query_text, saved_query_id, inherit_filters, created_by, "
                           "updated_by, updated_at FROM dashboard_widgets ORDER BY position"),
              (std::vector<std::string>{
                  "panel_a|widget-01|1|0|stat|full|shared||query_a|0|user-1|user-2|"
                  "2026-01-02T00:00:00Z",
                  "panel_b|widget-02|1|1|line|full|shared||query_a|0|user-1|user-2|"
                  "2026-01-02T00:00:00Z",
                  "panel_c|widget-10|1|9|table|full|shared||query_a|0|user-1|user-2|"
                  "2026-01-02T00:00:00Z"}));
    // A second open re-creates only the empty legacy panel table, after which
    // the shape is that of a new file.
    ASSERT_NE(OpenStore(dir.path()), nullptr);
    EXPECT_EQ(SchemaShape(dir.path()), want);
  }
}

// Both cases hold the write lock on one connection before the step begins on another, so the step
// is certain to meet a locked database.
TEST(ControlSchemaTest, StepsWaitForAnotherWriter) {
  // Another process (a running server, a second command) writes while a
  // step starts: the step waits for the write lock instead of failing at
  // once on a read snapshot it cannot upgrade.
  struct Case {
    // Any other value is a version that BuildFixture can make.
    int fixture;  // 0: a current file
    base::Status (*step)(base::SqliteDb&);
    const char* version;
  };
  // A step called directly moves the file by itself alone, so the first case ends at 7 and not at
  // 12. The second step keeps its own version in a separate table, so the control version stays at
  // 12.
  for (const Case& c :
       {Case{6, MigrateControlRetention, "7"}, Case{0, EnsureAdaptiveProjectionSchema, "12"}}) {
    SCOPED_TRACE(c.version);
    ScopedTempDir dir;
    if (c.fixture != 0) {
      BuildFixture(dir.path(), c.fixture);
    } else {
      ASSERT_NE(OpenStore(dir.path()), nullptr);
    }
    const std::string path = dir.path() + "/control.sqlite";
    // Two separate connections are needed, since SQLite's write lock works between connections and
    // a single one would not block itself.
    auto db = base::SqliteDb::Open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto other = base::SqliteDb::Open(path);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    // An immediate transaction takes the write lock at once instead of at its first write, so the
    // lock is held before the thread and the step start.
    auto tx = other->BeginImmediate();
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    // A real change makes the commit advance the database. A step that had begun by reading would
    // then hold an outdated snapshot, which SQLite refuses to upgrade to a write however long it
    // waits.
    ASSERT_TRUE(other->Exec("CREATE TABLE unrelated (x INTEGER)").has_value());
    // The commit has to come from another thread because the step blocks this one. A step that
    // starts promptly must outwait the 300 ms pause.
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(tx->Commit().has_value());
    });
    auto migrated = c.step(*db);
    // The join comes before the assertion on the result. A failed ASSERT returns from the test,
    // and destroying a thread that is still joinable would terminate the whole process.
    writer.join();
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
    EXPECT_EQ(QueryControl(dir.path(), "SELECT version FROM schema_version"),
              std::vector<std::string>{c.version});
  }
}

// Two threads stand in for the two processes. They share no store, so they meet only through the
// files in the directory.
TEST(ControlSchemaTest, TwoProcessesOpenOneOlderFileAtOnce) {
  // A server and an operator command open the same older file together, each
  // on its own connection: both read the old version and list the same
  // segments lacking metadata, and neither may fail on what the other did.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ScopedTempDir dir;
    // Forty extra segments make 41 that lack metadata, which lengthens the backfill and so the
    // time in which the two openers overlap.
    BuildFixture(dir.path(), 6, 40);
    // A start gate: each thread lowers the counter and spins until it reaches 0, going from 2 to 1
    // to 0, so neither begins opening before the other is running.
    std::atomic<int> waiting{2};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> openers;
    for (int i = 0; i < 2; ++i) {
      openers.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        // The store is declared before the lock and so is destroyed after it, which means that
        // closing a store does not happen under the mutex. The mutex guards only the shared
        // failure list.
        auto store = Store::Open(dir.path());
        std::lock_guard<std::mutex> lock(mu);
        if (!store) failures.push_back(store.error().message());
      });
    }
    // Both threads use locals of this loop body by reference, so they must end before those locals
    // are read or go out of scope.
    for (std::thread& t : openers) t.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(QueryControl(dir.path(), "SELECT version FROM schema_version"),
              std::vector<std::string>{"12"});
    // One caddy.access segment plus 40 of "app" gives 41, so no row was left with an empty signal.
    EXPECT_EQ(QueryControl(dir.path(), "SELECT COUNT(*) FROM segments WHERE signal='logs'"),
              std::vector<std::string>{"41"});
    // Three widgets for three panels shows that the conversion took effect once. A second
    // conversion must neither add rows nor fail on the existing ones.
    EXPECT_EQ(QueryControl(dir.path(), "SELECT COUNT(*) FROM dashboard_widgets"),
              std::vector<std::string>{"3"});
  }
}

TEST(ControlSchemaTest, StepAlreadyMadeByAnotherProcessIsSkipped) {
  // A server and an operator command open the same older file together: both
  // read the old version, one makes a step, and the other reaches the same
  // step afterwards. That late step must find it done and change nothing.
  struct Case {
    int fixture;  // the version the other process already reached
    base::Status (*step)(base::SqliteDb&);
  };
  // In each pair the file already contains what the step would make, and it may be further on:
  // MigrateControlRetention leads to version 7 but is run here on a file at 9.
  for (const Case& c : {Case{9, MigrateControlRetention}, Case{9, MigrateControlForensicRetention},
                        Case{9, MigrateControlSourceAlertTransitions},
                        Case{11, MigrateControlBatchMetadata},
                        Case{11, MigrateControlBatchEnvelopes}, Case{12, MigrateControlDashboardV2}}) {
    SCOPED_TRACE(c.fixture);
    ScopedTempDir dir;
    // The fixture scripts end at version 11, so a version 12 file is made by letting a normal open
    // migrate one.
    if (c.fixture == 12) {
      BuildFixture(dir.path(), 11);
      ASSERT_NE(OpenStore(dir.path()), nullptr);
    } else {
      BuildFixture(dir.path(), c.fixture);
    }
    // Taken after the setup and before the late step, so that a difference can only come from that
    // step.
    const std::string before = SchemaShape(dir.path());
    {
      // The inner block limits the lifetime of this connection, so it is gone before the file is
      // queried again.
      auto db = base::SqliteDb::Open(dir.path() + "/control.sqlite");
      ASSERT_TRUE(db.has_value()) << db.error().message();
      auto late = c.step(*db);
      ASSERT_TRUE(late.has_value()) << late.error().message();
    }
    // The number must not move in either direction. A late step that wrote its own target would
    // set a file at 9 back to 7, and later opens would then repeat steps already made.
    EXPECT_EQ(QueryControl(dir.path(), "SELECT version FROM schema_version"),
              std::vector<std::string>{std::to_string(c.fixture)});
    EXPECT_EQ(SchemaShape(dir.path()), before);
  }
}

// Opening must fail when metadata cannot be recovered, instead of cataloguing a segment with an
// empty signal and empty times.
TEST(ControlSchemaTest, MissingRawFileStopsTheMetadataBackfill) {
  ScopedTempDir dir;
  // Version 6 is the fixture whose segments lack the metadata columns. The scripts for 9 and 11
  // fill them in directly.
  BuildFixture(dir.path(), 6);
  // Only the files are removed. Their catalogue rows stay, so the backfill still looks for them.
  for (const std::string& file : testing::RawFiles(dir.path())) ::unlink(file.c_str());
  auto store = Store::Open(dir.path());
  ASSERT_FALSE(store.has_value());
  // Only the prefix is compared, since the rest of the message comes from the underlying read
  // error.
  EXPECT_TRUE(store.error().message().starts_with("backfill segment metadata: "))
      << store.error().message();
}

TEST(ControlSchemaTest, RefusesUnknownVersions) {
  // These lie on either side of the accepted range: 0 is below the oldest fixture and 13 is one
  // above the current 12. The rest of each file is a valid current database, so the number alone
  // causes the refusal.
  for (int version : {0, 13}) {
    ScopedTempDir dir;
    ASSERT_NE(OpenStore(dir.path()), nullptr);
    RunShell(dir.path(), base::Sprintf("UPDATE schema_version SET version=%d;", version));
    auto store = Store::Open(dir.path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), base::Sprintf("unsupported control schema %d", version));
  }
}

// The dashboard step is all or nothing: when it fails, the old tables, their rows and the version
// number must be as they were, so that it can be tried again.
TEST(ControlSchemaTest, FailedDashboardStepLeavesVersion11) {
  ScopedTempDir dir;
  BuildFixture(dir.path(), 11);
  // Occupies a table name that the step needs, which makes it fail after the open has got as far
  // as version 11.
  RunShell(dir.path(), "CREATE TABLE dashboard_notices (id TEXT);");
  auto store = Store::Open(dir.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with("migrate dashboard v2 schema: "))
      << store.error().message();
  EXPECT_EQ(QueryControl(dir.path(), "SELECT version FROM schema_version"),
            std::vector<std::string>{"11"});
  // The panels are the only source for the widgets, so a retry depends on all three still being
  // there.
  EXPECT_EQ(QueryControl(dir.path(), "SELECT COUNT(*) FROM dashboard_panels"),
            std::vector<std::string>{"3"});
  // Neither table may be left behind, or the next attempt would meet names that already exist.
  EXPECT_EQ(QueryControl(dir.path(),
                         "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                         "('dashboards_v2','dashboard_widgets')"),
            std::vector<std::string>{"0"});
  // Foreign keys are back on for the connection's later work: a second open
  // after the repair succeeds.
  RunShell(dir.path(), "DROP TABLE dashboard_notices;");
  // With the blocking table gone, the same file is migrated from version 11 again.
  EXPECT_NE(OpenStore(dir.path()), nullptr);
}

// A broken reference that was already in the old data is reported as an error, but does not undo
// the migration.
TEST(ControlSchemaTest, DashboardStepReportsDanglingPanelsAfterCommit) {
  ScopedTempDir dir;
  BuildFixture(dir.path(), 11);
  // Foreign key enforcement is a setting of each connection, so it is switched off in the same
  // script that deletes. With it on, ON DELETE RESTRICT would block the delete, as three panels
  // refer to query_a.
  RunShell(dir.path(), "PRAGMA foreign_keys=OFF; DELETE FROM saved_queries;");
  auto store = Store::Open(dir.path());
  ASSERT_FALSE(store.has_value());
  // The message names dashboard_widgets and not dashboard_panels, because the check runs on the
  // converted rows, which took over the missing query id.
  EXPECT_TRUE(store.error().message().starts_with(
      "dashboard v2 foreign key check failed: dashboard_widgets:"))
      << store.error().message();
  // Version 12 next to a failed open shows that the step was committed before its check ran. This
  // differs from a failure inside the step, which leaves version 11.
  EXPECT_EQ(QueryControl(dir.path(), "SELECT version FROM schema_version"),
            std::vector<std::string>{"12"});
}

}  // namespace
}  // namespace skelmir::storage
