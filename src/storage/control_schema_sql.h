// The statements of the control database's schema. Kept apart from the code
// that runs them so the migration reads as a sequence of named steps. These
// texts never change once released: older files are brought forward by them.
#ifndef SKELMIR_STORAGE_CONTROL_SCHEMA_SQL_H_
#define SKELMIR_STORAGE_CONTROL_SCHEMA_SQL_H_

namespace skelmir::storage::control_sql {

// The fixed list that runs on every open, in order. It takes a new file to
// version 6 and gives files at versions 1 to 5 their missing tables.
inline constexpr const char* kFixedList[] = {
    "PRAGMA busy_timeout=5000",
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=FULL",
    "PRAGMA foreign_keys=ON",
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version(version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schema_version)",
    // Version 2.
    "CREATE TABLE IF NOT EXISTS sources ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "project_id TEXT NOT NULL,"
    "environment_id TEXT NOT NULL,"
    "service_id TEXT NOT NULL,"
    "credential_digest BLOB NOT NULL UNIQUE,"
    "active INTEGER NOT NULL CHECK(active IN (0,1)),"
    "created_at TEXT NOT NULL,"
    "rotated_at TEXT)",
    "CREATE TABLE IF NOT EXISTS streams ("
    "source_id TEXT NOT NULL REFERENCES sources(id),"
    "stream_id TEXT NOT NULL,"
    "last_sequence INTEGER NOT NULL,"
    "last_digest TEXT NOT NULL,"
    "PRIMARY KEY(source_id, stream_id))",
    "CREATE TABLE IF NOT EXISTS segments ("
    "digest TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "source_id TEXT NOT NULL,"
    "stream_id TEXT NOT NULL,"
    "sequence INTEGER NOT NULL,"
    "path TEXT NOT NULL UNIQUE,"
    "compressed_bytes INTEGER NOT NULL,"
    "uncompressed_bytes INTEGER NOT NULL,"
    "committed_at TEXT NOT NULL,"
    "projected_at TEXT,"
    "UNIQUE(source_id, stream_id, sequence))",
    "CREATE TABLE IF NOT EXISTS source_enrollments ("
    "credential_digest BLOB PRIMARY KEY,"
    "source_id TEXT NOT NULL UNIQUE,"
    "organization_id TEXT NOT NULL,"
    "project_id TEXT NOT NULL,"
    "environment_id TEXT NOT NULL,"
    "service_id TEXT NOT NULL,"
    "created_by_user_id TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "expires_at TEXT NOT NULL,"
    "used_at TEXT)",
    "UPDATE schema_version SET version=2 WHERE version=1",
    // Version 3.
    "CREATE TABLE IF NOT EXISTS descriptor_proposals ("
    "organization_id TEXT NOT NULL,"
    "signal TEXT NOT NULL,"
    "field TEXT NOT NULL,"
    "descriptor_json TEXT NOT NULL,"
    "observed_values INTEGER NOT NULL CHECK(observed_values > 0),"
    "estimated_bytes INTEGER NOT NULL CHECK(estimated_bytes >= 0),"
    "example_queries_json TEXT NOT NULL,"
    "status TEXT NOT NULL CHECK(status IN ('pending','activated','rejected')),"
    "first_seen_at TEXT NOT NULL,"
    "last_seen_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,signal,field))",
    "CREATE TABLE IF NOT EXISTS descriptor_proposal_segments ("
    "segment_digest TEXT NOT NULL,"
    "organization_id TEXT NOT NULL,"
    "signal TEXT NOT NULL,"
    "field TEXT NOT NULL,"
    "observed_values INTEGER NOT NULL CHECK(observed_values > 0),"
    "estimated_bytes INTEGER NOT NULL CHECK(estimated_bytes >= 0),"
    "PRIMARY KEY(segment_digest,organization_id,field))",
    "UPDATE schema_version SET version=3 WHERE version=2",
    // Version 4.
    "CREATE TABLE IF NOT EXISTS saved_queries ("
    "organization_id TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "version INTEGER NOT NULL CHECK(version=1),"
    "revision INTEGER NOT NULL CHECK(revision >= 1),"
    "name TEXT NOT NULL,"
    "description TEXT NOT NULL,"
    "query_text TEXT NOT NULL,"
    "ast_json TEXT NOT NULL,"
    "project_id TEXT NOT NULL,"
    "environment_id TEXT NOT NULL,"
    "service_id TEXT NOT NULL,"
    "created_by TEXT NOT NULL,"
    "updated_by TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,id),"
    "UNIQUE(organization_id,name))",
    "CREATE TABLE IF NOT EXISTS dashboards ("
    "organization_id TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "version INTEGER NOT NULL CHECK(version=1),"
    "revision INTEGER NOT NULL CHECK(revision >= 1),"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "description TEXT NOT NULL,"
    "created_by TEXT NOT NULL,"
    "updated_by TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,id),"
    "UNIQUE(organization_id,slug))",
    "CREATE TABLE IF NOT EXISTS dashboard_panels ("
    "organization_id TEXT NOT NULL,"
    "dashboard_id TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "position INTEGER NOT NULL CHECK(position >= 0 AND position < 64),"
    "title TEXT NOT NULL,"
    "visualization TEXT NOT NULL CHECK(visualization IN ('table','stat','timeseries')),"
    "saved_query_id TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,dashboard_id,id),"
    "UNIQUE(organization_id,dashboard_id,position),"
    "FOREIGN KEY(organization_id,dashboard_id) REFERENCES dashboards(organization_id,id) "
    "ON DELETE CASCADE,"
    "FOREIGN KEY(organization_id,saved_query_id) REFERENCES saved_queries(organization_id,id) "
    "ON DELETE RESTRICT)",
    "UPDATE schema_version SET version=4 WHERE version=3",
    // Version 5.
    "CREATE TABLE IF NOT EXISTS alert_rules ("
    "organization_id TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "version INTEGER NOT NULL CHECK(version=1),"
    "revision INTEGER NOT NULL CHECK(revision >= 1),"
    "name TEXT NOT NULL,"
    "description TEXT NOT NULL,"
    "saved_query_id TEXT NOT NULL,"
    "severity TEXT NOT NULL CHECK(severity IN ('information','warning','critical')),"
    "minimum_matches INTEGER NOT NULL CHECK(minimum_matches BETWEEN 1 AND 100000),"
    "required_consecutive INTEGER NOT NULL CHECK(required_consecutive BETWEEN 1 AND 10),"
    "evaluation_interval_seconds INTEGER NOT NULL "
    "CHECK(evaluation_interval_seconds BETWEEN 15 AND 86400),"
    "enabled INTEGER NOT NULL CHECK(enabled IN (0,1)),"
    "last_evaluated_at TEXT,"
    "next_evaluation_at TEXT NOT NULL,"
    "last_result INTEGER,"
    "last_error TEXT NOT NULL DEFAULT '',"
    "created_by TEXT NOT NULL,"
    "updated_by TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,id),"
    "UNIQUE(organization_id,name),"
    "FOREIGN KEY(organization_id,saved_query_id) REFERENCES saved_queries(organization_id,id) "
    "ON DELETE RESTRICT)",
    "CREATE INDEX IF NOT EXISTS alert_rules_due ON "
    "alert_rules(enabled,next_evaluation_at,organization_id,id)",
    "CREATE TABLE IF NOT EXISTS incidents ("
    "organization_id TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "version INTEGER NOT NULL CHECK(version=1),"
    "rule_id TEXT NOT NULL,"
    "state TEXT NOT NULL CHECK(state IN ('pending','firing','acknowledged','silenced','resolved')),"
    "severity TEXT NOT NULL CHECK(severity IN ('information','warning','critical')),"
    "title TEXT NOT NULL,"
    "consecutive_matches INTEGER NOT NULL CHECK(consecutive_matches >= 0),"
    "started_at TEXT NOT NULL,"
    "last_observed_at TEXT NOT NULL,"
    "acknowledged_by TEXT,"
    "acknowledged_at TEXT,"
    "silenced_by TEXT,"
    "silenced_until TEXT,"
    "resolved_at TEXT,"
    "updated_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,id),"
    "FOREIGN KEY(organization_id,rule_id) REFERENCES alert_rules(organization_id,id) "
    "ON DELETE RESTRICT)",
    "CREATE UNIQUE INDEX IF NOT EXISTS one_open_incident_per_rule ON "
    "incidents(organization_id,rule_id) WHERE state!='resolved'",
    "CREATE INDEX IF NOT EXISTS incidents_by_state ON "
    "incidents(organization_id,state,updated_at DESC,id)",
    "CREATE TABLE IF NOT EXISTS incident_events ("
    "organization_id TEXT NOT NULL,"
    "incident_id TEXT NOT NULL,"
    "sequence INTEGER NOT NULL CHECK(sequence >= 1),"
    "event TEXT NOT NULL CHECK(event IN "
    "('opened','promoted','acknowledged','silenced','unsilenced','resolved')),"
    "actor TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,incident_id,sequence),"
    "FOREIGN KEY(organization_id,incident_id) REFERENCES incidents(organization_id,id) "
    "ON DELETE CASCADE)",
    "UPDATE schema_version SET version=5 WHERE version=4",
    // Version 6.
    "CREATE TABLE IF NOT EXISTS push_endpoints ("
    "id TEXT NOT NULL,"
    "user_id TEXT NOT NULL,"
    "endpoint TEXT NOT NULL,"
    "endpoint_digest BLOB NOT NULL UNIQUE,"
    "p256dh BLOB NOT NULL,"
    "auth_secret BLOB NOT NULL,"
    "active INTEGER NOT NULL CHECK(active IN (0,1)),"
    "failure_count INTEGER NOT NULL CHECK(failure_count >= 0),"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "last_sent_at TEXT,"
    "PRIMARY KEY(id))",
    "CREATE TABLE IF NOT EXISTS push_subscriptions ("
    "organization_id TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "user_id TEXT NOT NULL,"
    "endpoint_id TEXT NOT NULL REFERENCES push_endpoints(id) ON DELETE CASCADE,"
    "created_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,id),"
    "UNIQUE(organization_id,user_id,endpoint_id))",
    "CREATE INDEX IF NOT EXISTS push_subscriptions_by_organization ON "
    "push_subscriptions(organization_id,user_id,id)",
    "CREATE INDEX IF NOT EXISTS push_subscriptions_by_endpoint ON "
    "push_subscriptions(endpoint_id,organization_id,id)",
    "UPDATE schema_version SET version=6 WHERE version=5",
};

// Step 6 to 7: the retention columns of segments, in the order they are added.
struct ColumnDefinition {
  // Used twice by MigrateControlRetention: looked up in the set from SqliteColumns, then pasted
  // into the ALTER TABLE. The lookup is case-sensitive while SQLite's column names are not, so the
  // spelling must match the table's. Written as Tier, it would miss an existing tier and the ALTER
  // would fail on a duplicate column.
  const char* name;
  // Everything that follows the name in ADD COLUMN. SQLite accepts NOT NULL there only with a
  // default that is not null, and accepts neither UNIQUE nor PRIMARY KEY. A column without a
  // default reads as NULL in rows that already exist.
  const char* definition;
};
// Each entry completes one statement, for example ALTER TABLE segments ADD COLUMN archiving_at
// TEXT. Rows from before the step become hot, with an empty signal and empty times, and with NULL
// in the four columns that have no default. RawSegmentsForQuery selects by signal, so such a row
// is not found under logs, traces, metrics or deployments until its signal is filled in. The
// definitions must stay equal to those in kCreateRetainedSegments, or two files at version 7 could
// differ.
inline constexpr ColumnDefinition kSegmentRetentionColumns[] = {
    {"signal", "TEXT NOT NULL DEFAULT ''"},
    {"first_observed_at", "TEXT NOT NULL DEFAULT ''"},
    {"last_observed_at", "TEXT NOT NULL DEFAULT ''"},
    {"tier", "TEXT NOT NULL DEFAULT 'hot' CHECK(tier IN ('hot','cold'))"},
    {"archiving_at", "TEXT"},
    {"archive_path", "TEXT"},
    {"cold_at", "TEXT"},
    {"retiring_at", "TEXT"},
};

// The ten columns of the version 2 table followed by the eight of kSegmentRetentionColumns. There
// is no IF NOT EXISTS, because MigrateControlRetention runs it only after finding no such table
// within the same transaction. The columns record_count and projection_mode must not be added
// here: the step from 9 to 10 adds the first without looking whether it exists, and would fail on
// a duplicate column. UNIQUE on source, stream and sequence allows one segment for each place in a
// stream, whatever its digest.
inline constexpr const char* kCreateRetainedSegments =
    "CREATE TABLE segments ("
    "digest TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "source_id TEXT NOT NULL,"
    "stream_id TEXT NOT NULL,"
    "sequence INTEGER NOT NULL,"
    "path TEXT NOT NULL UNIQUE,"
    "compressed_bytes INTEGER NOT NULL,"
    "uncompressed_bytes INTEGER NOT NULL,"
    "committed_at TEXT NOT NULL,"
    "projected_at TEXT,"
    "signal TEXT NOT NULL DEFAULT '',"
    "first_observed_at TEXT NOT NULL DEFAULT '',"
    "last_observed_at TEXT NOT NULL DEFAULT '',"
    "tier TEXT NOT NULL DEFAULT 'hot' CHECK(tier IN ('hot','cold')),"
    "archiving_at TEXT,"
    "archive_path TEXT,"
    "cold_at TEXT,"
    "retiring_at TEXT,"
    "UNIQUE(source_id,stream_id,sequence))";

// Run after the retention columns are in place, since both indexes on segments name some of them.
// The CHECKs bound each period to 1 through 3650 days, so 0 and 3651 are both refused. A quota is
// either NULL or positive; 0 cannot be stored. Events have no foreign key to the policy, so
// deleting a policy leaves its events, and AUTOINCREMENT keeps the id of a deleted event from
// being given out again. The version update stays last and names version 6, so it changes nothing
// in a file at another version.
inline constexpr const char* kRetentionStatements[] = {
    "CREATE INDEX IF NOT EXISTS segments_retention ON "
    "segments(organization_id,tier,signal,last_observed_at,retiring_at)",
    "CREATE INDEX IF NOT EXISTS segments_archiving ON segments(archiving_at,organization_id)",
    "CREATE TABLE IF NOT EXISTS organization_retention_policies ("
    "organization_id TEXT PRIMARY KEY,"
    "raw_logs_days INTEGER NOT NULL CHECK(raw_logs_days BETWEEN 1 AND 3650),"
    "raw_traces_days INTEGER NOT NULL CHECK(raw_traces_days BETWEEN 1 AND 3650),"
    "raw_metrics_days INTEGER NOT NULL CHECK(raw_metrics_days BETWEEN 1 AND 3650),"
    "cold_raw_days INTEGER NOT NULL CHECK(cold_raw_days BETWEEN 1 AND 3650),"
    "delete_cold_raw INTEGER NOT NULL DEFAULT 0 CHECK(delete_cold_raw IN (0,1)),"
    "metric_rollups_days INTEGER NOT NULL CHECK(metric_rollups_days BETWEEN 1 AND 3650),"
    "evidence_days INTEGER NOT NULL CHECK(evidence_days BETWEEN 1 AND 3650),"
    "quota_bytes INTEGER CHECK(quota_bytes IS NULL OR quota_bytes > 0),"
    "extension_approved_by TEXT,"
    "updated_by TEXT NOT NULL,"
    "updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS retention_policy_events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "organization_id TEXT NOT NULL,"
    "actor_user_id TEXT NOT NULL,"
    "action TEXT NOT NULL CHECK(action IN ('created','updated')),"
    "summary TEXT NOT NULL,"
    "created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS retention_policy_events_age ON "
    "retention_policy_events(organization_id,created_at)",
    "UPDATE schema_version SET version=7 WHERE version=6",
};

// For policy tables made without this column. Existing policies get 0, so the step switches
// nothing on for them. The type, default and CHECK repeat those in kRetentionStatements, which
// leaves both kinds of file with the same column. The statement fails if the column exists, so
// MigrateControlForensicRetention looks first. The version update to 8 is not part of this text;
// that function runs it separately in the same transaction.
inline constexpr const char* kAddDeleteColdRaw =
    "ALTER TABLE organization_retention_policies ADD COLUMN delete_cold_raw INTEGER NOT NULL "
    "DEFAULT 0 CHECK(delete_cold_raw IN (0,1))";

// The step from 8 to 9. The key includes the rule revision and the agent epoch, so a sequence may
// start again at 1 under a new epoch without clashing with the earlier 1. All three foreign keys
// are RESTRICT: a source, rule or segment cannot be deleted while a transition refers to it, so
// code that removes a segment has to remove its transitions first. The length checks count
// characters, 32 for the epoch and 64 for the digest, and do not look at which characters they
// are.
inline constexpr const char* kSourceAlertTransitionStatements[] = {
    "CREATE TABLE source_alert_transitions ("
    "organization_id TEXT NOT NULL,"
    "source_id TEXT NOT NULL,"
    "rule_id TEXT NOT NULL,"
    "rule_revision INTEGER NOT NULL CHECK(rule_revision BETWEEN 1 AND 1000000),"
    "agent_epoch TEXT NOT NULL CHECK(length(agent_epoch)=32),"
    "transition_sequence INTEGER NOT NULL CHECK(transition_sequence >= 1),"
    "stream_id TEXT NOT NULL,"
    "batch_sequence INTEGER NOT NULL CHECK(batch_sequence >= 1),"
    "segment_digest TEXT NOT NULL,"
    "window_start TEXT NOT NULL,"
    "window_end TEXT NOT NULL,"
    "state TEXT NOT NULL CHECK(state IN ('matched','clear','error')),"
    "observed_at TEXT NOT NULL,"
    "received_at TEXT NOT NULL,"
    "transition_digest TEXT NOT NULL CHECK(length(transition_digest)=64),"
    "PRIMARY KEY(source_id,rule_id,rule_revision,agent_epoch,transition_sequence),"
    "FOREIGN KEY(source_id) REFERENCES sources(id) ON DELETE RESTRICT,"
    "FOREIGN KEY(organization_id,rule_id) REFERENCES alert_rules(organization_id,id) "
    "ON DELETE RESTRICT,"
    "FOREIGN KEY(segment_digest) REFERENCES segments(digest) ON DELETE RESTRICT)",
    "CREATE INDEX source_alert_transitions_by_rule ON source_alert_transitions("
    "organization_id,rule_id,observed_at,source_id,agent_epoch,transition_sequence)",
    "UPDATE schema_version SET version=9 WHERE version=8",
};

// The step from 9 to 10. Segments already in the catalogue get a record_count of 0, so a reader
// must not take 0 as a count that was measured. The range has to start at 0 for that default to
// pass its own CHECK. A count of 5000 is stored and 5001 is refused, so a larger batch limit
// elsewhere would need this table changed too. The ALTER cannot be repeated; its transaction ties
// it to the version update.
inline constexpr const char* kBatchMetadataStatements[] = {
    "ALTER TABLE segments ADD COLUMN record_count INTEGER NOT NULL DEFAULT 0 "
    "CHECK(record_count BETWEEN 0 AND 5000)",
    "UPDATE schema_version SET version=10 WHERE version=9",
};

// The step from 10 to 11. These are the seven values of EnvelopeColumns in catalogue.h, in the
// same order. The defaults are the values that struct uses for a head without an envelope, so
// streams from before the step read just like such a head. The leading last_ marks the head of the
// stream, which gives last_first_observed_at and last_last_observed_at for the two ends of its
// time range. Each stream has one row, so these columns describe its latest batch and keep no
// history.
inline constexpr const char* kBatchEnvelopeStatements[] = {
    "ALTER TABLE streams ADD COLUMN last_batch_digest TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE streams ADD COLUMN last_wire_digest TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE streams ADD COLUMN last_signal TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE streams ADD COLUMN last_record_count INTEGER NOT NULL DEFAULT 0 "
    "CHECK(last_record_count BETWEEN 0 AND 5000)",
    "ALTER TABLE streams ADD COLUMN last_encoded_bytes INTEGER NOT NULL DEFAULT 0 "
    "CHECK(last_encoded_bytes >= 0)",
    "ALTER TABLE streams ADD COLUMN last_first_observed_at TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE streams ADD COLUMN last_last_observed_at TEXT NOT NULL DEFAULT ''",
    "UPDATE schema_version SET version=11 WHERE version=10",
};

// Segments already stored become eager, and a row inserted without a mode does too.
// EnsureAdaptiveProjectionSchema runs this only when the column is missing, and before
// kAdaptiveProjectionStatements, whose queue index starts with projection_mode. There is no update
// of schema_version here: the column lies outside the numbered chain and is added to a file
// already at the current version.
inline constexpr const char* kAddProjectionMode =
    "ALTER TABLE segments ADD COLUMN projection_mode TEXT NOT NULL DEFAULT 'eager' "
    "CHECK(projection_mode IN ('eager','observed'))";

// Run on every open, so each statement must do nothing the second time. A policy row can hold only
// the mode observed, so eager cannot be written as a policy. The key is source and stream without
// the signal, which allows one policy per stream, and deleting the source deletes it. The version
// table can hold a single row, with id 1. ON CONFLICT leaves an existing row as it is: if it said
// 2, it would still say 2 afterwards, and EnsureAdaptiveProjectionSchema would refuse the file.
inline constexpr const char* kAdaptiveProjectionStatements[] = {
    "CREATE TABLE IF NOT EXISTS projection_stream_policies ("
    "source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,"
    "stream_id TEXT NOT NULL,"
    "signal TEXT NOT NULL CHECK(signal IN ('logs','metrics','traces','deployments')),"
    "mode TEXT NOT NULL CHECK(mode='observed'),"
    "PRIMARY KEY(source_id,stream_id))",
    "CREATE INDEX IF NOT EXISTS segments_projection_queue ON "
    "segments(projection_mode,projected_at,organization_id,committed_at,digest)",
    "CREATE TABLE IF NOT EXISTS adaptive_projection_schema ("
    "id INTEGER PRIMARY KEY CHECK(id=1),"
    "version INTEGER NOT NULL CHECK(version=1))",
    "INSERT INTO adaptive_projection_schema(id,version) VALUES(1,1) ON CONFLICT(id) DO NOTHING",
};

// Dashboards, version 2: the schema statements of the step from 11 to 12.
inline constexpr const char* kDashboardV2SchemaStatements[] = {
    "CREATE TABLE dashboards_v2 ("
    "organization_id TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "version INTEGER NOT NULL CHECK(version=2),"
    "revision INTEGER NOT NULL CHECK(revision >= 1),"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "description TEXT NOT NULL,"
    "default_window TEXT NOT NULL,"
    "default_project_id TEXT NOT NULL,"
    "default_environment_id TEXT NOT NULL,"
    "default_service_id TEXT NOT NULL,"
    "default_source_id TEXT NOT NULL,"
    "default_host_name TEXT NOT NULL,"
    "created_by TEXT NOT NULL,"
    "updated_by TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,id),"
    "UNIQUE(organization_id,slug))",
    "CREATE TABLE dashboard_widgets ("
    "organization_id TEXT NOT NULL,"
    "dashboard_id TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "portable_key TEXT NOT NULL,"
    "revision INTEGER NOT NULL CHECK(revision >= 1),"
    "position INTEGER NOT NULL CHECK(position >= 0 AND position < 64),"
    "title TEXT NOT NULL,"
    "description TEXT NOT NULL,"
    "visualization TEXT NOT NULL CHECK(visualization IN "
    "('stat','line','bar','table','event_list','raw')),"
    "size TEXT NOT NULL CHECK(size IN ('small','medium','wide','full')),"
    "query_kind TEXT NOT NULL CHECK(query_kind IN ('local','shared')),"
    "query_text TEXT NOT NULL,"
    "ast_json TEXT NOT NULL,"
    "saved_query_id TEXT,"
    "inherit_filters INTEGER NOT NULL CHECK(inherit_filters IN (0,1)),"
    "created_by TEXT NOT NULL,"
    "updated_by TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "PRIMARY KEY(organization_id,dashboard_id,id),"
    "UNIQUE(organization_id,dashboard_id,portable_key),"
    "UNIQUE(organization_id,dashboard_id,position),"
    "FOREIGN KEY(organization_id,dashboard_id) REFERENCES dashboards(organization_id,id) "
    "ON DELETE CASCADE,"
    "FOREIGN KEY(organization_id,saved_query_id) REFERENCES saved_queries(organization_id,id) "
    "ON DELETE RESTRICT,"
    "CHECK((query_kind='local' AND saved_query_id IS NULL AND length(query_text)>0 AND "
    "length(ast_json)>0) OR (query_kind='shared' AND saved_query_id IS NOT NULL AND "
    "query_text='' AND ast_json='')))",
    "CREATE TABLE dashboard_import_drafts ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "user_id TEXT NOT NULL,"
    "session_digest BLOB NOT NULL,"
    "bundle_json BLOB NOT NULL,"
    "bundle_digest TEXT NOT NULL,"
    "proposed_slug TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "expires_at TEXT NOT NULL,"
    "consumed_at TEXT)",
    "CREATE INDEX dashboard_import_drafts_expiry ON dashboard_import_drafts(expires_at,id)",
    "CREATE TABLE dashboard_notices ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "user_id TEXT NOT NULL,"
    "session_digest BLOB NOT NULL,"
    "code TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "expires_at TEXT NOT NULL)",
    "CREATE INDEX dashboard_notices_expiry ON dashboard_notices(expires_at,id)",
    "INSERT INTO dashboards_v2(organization_id,id,version,revision,slug,name,description,"
    "default_window,default_project_id,default_environment_id,default_service_id,"
    "default_source_id,default_host_name,created_by,updated_by,created_at,updated_at) "
    "SELECT organization_id,id,2,revision,slug,name,description,'1h','','','','','',"
    "created_by,updated_by,created_at,updated_at FROM dashboards",
};

// Turns each panel into a widget with the same id and position. The key counts from 1: position 0
// gives widget-01 and position 63, the highest allowed, gives widget-64. Positions are unique
// within a dashboard, so the keys are too. A timeseries becomes a line, while table and stat keep
// their names. Panels refer to saved queries, so the widgets are shared, with empty query texts as
// the table's CHECK demands. Authors and times come from the dashboard because panels have none.
// Filters are not inherited, and revisions start at 1.
inline constexpr const char* kDashboardV2Widgets =
    "INSERT INTO dashboard_widgets(organization_id,dashboard_id,id,portable_key,revision,"
    "position,title,description,visualization,size,query_kind,query_text,ast_json,"
    "saved_query_id,inherit_filters,created_by,updated_by,created_at,updated_at) "
    "SELECT p.organization_id,p.dashboard_id,p.id,printf('widget-%02d',p.position+1),1,"
    "p.position,p.title,'',CASE p.visualization WHEN 'timeseries' THEN 'line' "
    "ELSE p.visualization END,'full','shared','','',p.saved_query_id,0,"
    "d.created_by,d.updated_by,d.created_at,d.updated_at "
    "FROM dashboard_panels p JOIN dashboards d "
    "ON d.organization_id=p.organization_id AND d.id=p.dashboard_id";

// Runs after dashboards and panels have been copied, since it drops both sources. The panels go
// first because they refer to dashboards. The last statement can take the name dashboards only
// once the old table has given it up. The foreign key of dashboard_widgets already names
// dashboards, so after the rename it points at the new table without being changed. Foreign keys
// must be off throughout: otherwise dropping the old dashboards would delete its rows first and
// cascade into the new widgets.
inline constexpr const char* kDashboardV2Finish[] = {
    "DROP TABLE dashboard_panels",
    "DROP TABLE dashboards",
    "ALTER TABLE dashboards_v2 RENAME TO dashboards",
};

}  // namespace skelmir::storage::control_sql

#endif  // SKELMIR_STORAGE_CONTROL_SCHEMA_SQL_H_
