/*
 * Brings a SQLite database up to the schema of the identity store, from users, roles and sessions
 * to passkeys, organizations, access bindings and audit events. MigrateSchema runs one ordered
 * list of statements, adds a column that an older table may lack, records the version rows and
 * commits, all on one connection. No step consults the recorded versions; the steps are written so
 * that a repeat changes nothing, which lets the whole sequence run on a new or an already migrated
 * database. SchemaStatements exposes the same list, and SqliteColumnExists supplies the check that
 * SQLite's ADD COLUMN has no clause for.
 */
#include "web/authsqlite/schema.h"

#include <array>
#include <string>

#include "base/clock.h"
#include "web/authsqlite/rules.h"

namespace skelmir::authsqlite {

namespace {

// Runs in this order, so an index must come after the table it covers, as 9 and 10 follow 8. IF
// NOT EXISTS matches on the name alone, so editing a column here leaves an existing table as it
// was and calls for a separate step, like the one for password_change_required. The array size
// must equal the number of entries, because a shortfall still compiles and leaves empty views.
// CASCADE removes a row with its parent, SET NULL in 11 keeps the event without its actor, and
// plain REFERENCES blocks the parent's deletion, all only while foreign_keys is on.
constexpr std::array<std::string_view, 38> kStatements = {
    // 1
    "CREATE TABLE IF NOT EXISTS dovrane_web_migrations("
    "version INTEGER PRIMARY KEY,"
    "applied_at INTEGER NOT NULL)",
    // 2
    "CREATE TABLE IF NOT EXISTS hkt_users("
    "id TEXT PRIMARY KEY,"
    "username TEXT NOT NULL,"
    "username_normalized TEXT NOT NULL UNIQUE,"
    "email TEXT NOT NULL,"
    "email_normalized TEXT NOT NULL UNIQUE,"
    "display_name TEXT NOT NULL,"
    "status TEXT NOT NULL CHECK(status IN ('active','suspended','disabled')),"
    "password_change_required INTEGER NOT NULL DEFAULT 0 "
    "CHECK(password_change_required IN (0,1)),"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL,"
    "last_login_at INTEGER)",
    // 3
    "CREATE TABLE IF NOT EXISTS hkt_password_credentials("
    "user_id TEXT PRIMARY KEY REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "password_hash TEXT NOT NULL,"
    "changed_at INTEGER NOT NULL)",
    // 4
    "CREATE TABLE IF NOT EXISTS hkt_roles("
    "name TEXT PRIMARY KEY,"
    "description TEXT NOT NULL)",
    // 5
    "CREATE TABLE IF NOT EXISTS hkt_permissions("
    "name TEXT PRIMARY KEY,"
    "description TEXT NOT NULL)",
    // 6
    "CREATE TABLE IF NOT EXISTS hkt_role_permissions("
    "role_name TEXT NOT NULL REFERENCES hkt_roles(name) ON DELETE CASCADE,"
    "permission_name TEXT NOT NULL REFERENCES hkt_permissions(name) ON DELETE CASCADE,"
    "PRIMARY KEY(role_name,permission_name))",
    // 7
    "CREATE TABLE IF NOT EXISTS hkt_user_roles("
    "user_id TEXT NOT NULL REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "role_name TEXT NOT NULL REFERENCES hkt_roles(name) ON DELETE CASCADE,"
    "granted_at INTEGER NOT NULL,"
    "PRIMARY KEY(user_id,role_name))",
    // 8
    "CREATE TABLE IF NOT EXISTS hkt_auth_sessions("
    "token_hash BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL,"
    "last_seen_at INTEGER NOT NULL)",
    // 9
    "CREATE INDEX IF NOT EXISTS hkt_auth_sessions_user ON hkt_auth_sessions(user_id)",
    // 10
    "CREATE INDEX IF NOT EXISTS hkt_auth_sessions_expiry ON hkt_auth_sessions(expires_at)",
    // 11
    "CREATE TABLE IF NOT EXISTS hkt_audit_events("
    "id TEXT PRIMARY KEY,"
    "actor_user_id TEXT REFERENCES hkt_users(id) ON DELETE SET NULL,"
    "action TEXT NOT NULL,"
    "resource_type TEXT NOT NULL,"
    "resource_id TEXT NOT NULL,"
    "request_id TEXT,"
    "summary TEXT NOT NULL,"
    "created_at INTEGER NOT NULL)",
    // 12
    "CREATE INDEX IF NOT EXISTS hkt_audit_created ON hkt_audit_events(created_at)",
    // 13
    "CREATE TABLE IF NOT EXISTS hkt_passkey_credentials("
    "credential_id BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "label TEXT NOT NULL,"
    "credential_json BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "last_used_at INTEGER)",
    // 14
    "CREATE INDEX IF NOT EXISTS hkt_passkey_credentials_user "
    "ON hkt_passkey_credentials(user_id,created_at)",
    // 15
    "CREATE TABLE IF NOT EXISTS hkt_passkey_enrollment_tokens("
    "token_hash BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    // 16
    "CREATE INDEX IF NOT EXISTS hkt_passkey_enrollment_expiry "
    "ON hkt_passkey_enrollment_tokens(expires_at)",
    // 17
    "CREATE TABLE IF NOT EXISTS hkt_passkey_ceremonies("
    "token_hash BLOB PRIMARY KEY,"
    "kind TEXT NOT NULL CHECK(kind IN ('registration','login','approval')),"
    "user_id TEXT REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "label TEXT NOT NULL,"
    "session_json BLOB NOT NULL,"
    "binding_hash BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    // 18
    "CREATE INDEX IF NOT EXISTS hkt_passkey_ceremonies_expiry "
    "ON hkt_passkey_ceremonies(expires_at)",
    // 19
    "CREATE TABLE IF NOT EXISTS hkt_organizations("
    "id TEXT PRIMARY KEY,"
    "slug TEXT NOT NULL UNIQUE,"
    "name TEXT NOT NULL,"
    "personal INTEGER NOT NULL CHECK(personal IN (0,1)),"
    "personal_owner_user_id TEXT UNIQUE REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "created_at INTEGER NOT NULL)",
    // 20
    "CREATE TABLE IF NOT EXISTS hkt_organization_memberships("
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "user_id TEXT NOT NULL REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "status TEXT NOT NULL CHECK(status IN ('active','suspended')),"
    "joined_at INTEGER NOT NULL,"
    "PRIMARY KEY(organization_id,user_id))",
    // 21
    "CREATE INDEX IF NOT EXISTS hkt_organization_memberships_user "
    "ON hkt_organization_memberships(user_id,organization_id)",
    // 22
    "CREATE TABLE IF NOT EXISTS hkt_teams("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "UNIQUE(organization_id,slug))",
    // 23
    "CREATE TABLE IF NOT EXISTS hkt_team_members("
    "team_id TEXT NOT NULL REFERENCES hkt_teams(id) ON DELETE CASCADE,"
    "user_id TEXT NOT NULL REFERENCES hkt_users(id) ON DELETE CASCADE,"
    "joined_at INTEGER NOT NULL,"
    "PRIMARY KEY(team_id,user_id))",
    // 24
    "CREATE INDEX IF NOT EXISTS hkt_team_members_user ON hkt_team_members(user_id,team_id)",
    // 25
    "CREATE TABLE IF NOT EXISTS hkt_projects("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "UNIQUE(organization_id,slug))",
    // 26
    "CREATE TABLE IF NOT EXISTS hkt_environments("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "project_id TEXT NOT NULL REFERENCES hkt_projects(id) ON DELETE CASCADE,"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "UNIQUE(project_id,slug))",
    // 27
    "CREATE TABLE IF NOT EXISTS hkt_application_services("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "project_id TEXT NOT NULL REFERENCES hkt_projects(id) ON DELETE CASCADE,"
    "environment_id TEXT NOT NULL REFERENCES hkt_environments(id) ON DELETE CASCADE,"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "UNIQUE(environment_id,slug))",
    // 28
    "CREATE TABLE IF NOT EXISTS hkt_organization_invitations("
    "token_hash BLOB PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "email_normalized TEXT NOT NULL,"
    "invited_by_user_id TEXT NOT NULL REFERENCES hkt_users(id),"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL,"
    "used_at INTEGER)",
    // 29
    "CREATE INDEX IF NOT EXISTS hkt_organization_invitations_expiry "
    "ON hkt_organization_invitations(expires_at)",
    // 30
    "CREATE TABLE IF NOT EXISTS hkt_access_roles("
    "name TEXT PRIMARY KEY,"
    "description TEXT NOT NULL)",
    // 31
    "CREATE TABLE IF NOT EXISTS hkt_access_permissions("
    "name TEXT PRIMARY KEY,"
    "description TEXT NOT NULL)",
    // 32
    "CREATE TABLE IF NOT EXISTS hkt_access_role_permissions("
    "role_name TEXT NOT NULL REFERENCES hkt_access_roles(name) ON DELETE CASCADE,"
    "permission_name TEXT NOT NULL REFERENCES hkt_access_permissions(name) ON DELETE CASCADE,"
    "PRIMARY KEY(role_name,permission_name))",
    // 33
    "CREATE TABLE IF NOT EXISTS hkt_access_bindings("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "subject_kind TEXT NOT NULL CHECK(subject_kind IN ('user','team')),"
    "subject_id TEXT NOT NULL,"
    "role_name TEXT NOT NULL REFERENCES hkt_access_roles(name),"
    "project_id TEXT,"
    "environment_id TEXT,"
    "service_id TEXT,"
    "granted_by_user_id TEXT NOT NULL REFERENCES hkt_users(id),"
    "granted_at INTEGER NOT NULL,"
    "revoked_by_user_id TEXT REFERENCES hkt_users(id),"
    "revoked_at INTEGER)",
    // 34
    "CREATE INDEX IF NOT EXISTS hkt_access_bindings_scope "
    "ON hkt_access_bindings(organization_id,subject_kind,subject_id,revoked_at)",
    // 35
    "CREATE TABLE IF NOT EXISTS hkt_break_glass("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "user_id TEXT NOT NULL REFERENCES hkt_users(id),"
    "permission_name TEXT NOT NULL REFERENCES hkt_access_permissions(name),"
    "reason TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    // 36
    "CREATE INDEX IF NOT EXISTS hkt_break_glass_active "
    "ON hkt_break_glass(organization_id,user_id,expires_at)",
    // 37
    "CREATE TABLE IF NOT EXISTS hkt_access_audit_events("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES hkt_organizations(id) ON DELETE CASCADE,"
    "actor_user_id TEXT NOT NULL REFERENCES hkt_users(id),"
    "action TEXT NOT NULL,"
    "resource_type TEXT NOT NULL,"
    "resource_id TEXT NOT NULL,"
    "request_id TEXT,"
    "summary TEXT NOT NULL,"
    "created_at INTEGER NOT NULL)",
    // 38
    "CREATE INDEX IF NOT EXISTS hkt_access_audit_created "
    "ON hkt_access_audit_events(organization_id,created_at)",
};

// For an hkt_users table created without this column. SQLite accepts a NOT NULL column on a table
// with rows only if it has a non-null default, so existing users read as 0. Keep the definition
// equal to the one in statement 2, or new and upgraded databases will differ.
constexpr char kAddPasswordChangeRequired[] =
    "ALTER TABLE hkt_users ADD COLUMN password_change_required INTEGER NOT NULL DEFAULT 0 "
    "CHECK(password_change_required IN (0,1))";

// OR IGNORE skips a version whose primary key is already present, so applied_at keeps the time of
// the first run that recorded it.
constexpr char kInsertVersion[] =
    "INSERT OR IGNORE INTO dovrane_web_migrations(version,applied_at) VALUES(?,?)";

}  // namespace

// The span points into the static array, so it stays valid for the life of the program and needs
// no copy. Its order is the order of execution.
std::span<const std::string_view> SchemaStatements() { return kStatements; }

// Reads the table's column list row by row until the name turns up. A table that does not exist
// gives no rows and therefore false, not an error. The comparison is exact, although SQLite itself
// ignores case in column names, so pass the spelling used in the CREATE statement.
base::Result<bool> SqliteColumnExists(const base::Context& ctx, base::SqliteDb& db,
                                      std::string_view table, std::string_view column) {
  auto st = db.Prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return base::Fail(st.error());
  while (true) {
    auto row = st->Step(ctx);
    // Two different outcomes are told apart here: a failed step is passed on as an error, while a
    // successful step holding false means that the rows have run out.
    if (!row) return base::Fail(row.error());
    if (!*row) return false;
    // table_info columns: cid, name, type, notnull, dflt_value, pk.
    if (st->ColumnText(1) == column) return true;
  }
}

// On a new database statement 2 already creates password_change_required, so the ALTER is skipped
// and versions 1 to 4 are inserted. On one whose hkt_users lacks the column, the ALTER adds it; if
// versions 1 to 3 were recorded there, only 4 is new. On a finished database nothing changes. Any
// failure returns its error before Commit is reached, so success is reported only once the whole
// sequence has been committed.
base::Status MigrateSchema(const base::Context& ctx, base::SqliteDb& db) {
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so a second process migrating the same file
  // cannot change the schema between the column check and the ALTER. SQLite treats CREATE and
  // ALTER as part of the transaction like any other write.
  auto tx = db.BeginImmediate(ctx);
  if (!tx) return base::Fail(tx.error());
  for (std::string_view statement : kStatements) {
    if (auto ok = db.Exec(statement, ctx); !ok) return ok;
  }
  // Has to follow the loop: before it, a new database has no hkt_users, the check would say false,
  // and the ALTER would fail for want of a table. The check runs on the same connection and so
  // sees tables created by the still uncommitted statements.
  auto has_column = SqliteColumnExists(ctx, db, "hkt_users", "password_change_required");
  if (!has_column) return base::Fail(has_column.error());
  // SQLite rejects adding a column that is already there, so without this test every run after the
  // first would fail.
  if (!*has_column) {
    if (auto ok = db.Exec(kAddPasswordChangeRequired, ctx); !ok) return ok;
  }
  auto insert = db.Prepare(kInsertVersion);
  if (!insert) return base::Fail(insert.error());
  // All four versions are recorded together after the schema work, whatever the database held
  // before. A new version needs this bound raised as well as its own statements.
  for (int64_t version = 1; version <= 4; ++version) {
    // One prepared statement serves all four rows. SQLite refuses new bindings on a statement that
    // has been stepped and not reset, so this comes before the binds; on the first pass it has
    // nothing to undo.
    insert->Reset();
    if (auto ok = insert->BindInt64(1, version); !ok) return ok;
    // The clock is read on each pass, so rows from one run can differ by a second if it crosses a
    // boundary.
    if (auto ok = insert->BindInt64(2, UnixSeconds(base::RealClock().Now())); !ok) return ok;
    if (auto ok = insert->Run(ctx); !ok) return ok;
  }
  // A commit can itself fail, for instance on a full disk, so its status becomes the result of the
  // migration.
  return tx->Commit();
}

}  // namespace skelmir::authsqlite
