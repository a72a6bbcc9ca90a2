// Users, password credentials, sessions, platform roles and the
// authentication audit trail.
#include <algorithm>

#include "base/text.h"
#include "web/authsqlite/errors.h"
#include "web/authsqlite/rules.h"
#include "web/authsqlite/statements.h"
#include "web/authsqlite/store.h"

namespace skelmir::authsqlite {

using base::Fail;
using base::Status;

namespace {

// These limits count bytes, not characters, so a name with accented letters in UTF-8 reaches them
// sooner.
constexpr size_t kMaxUsernameBytes = 64;
constexpr size_t kMaxEmailBytes = 320;
constexpr size_t kMaxDisplayNameBytes = 128;
constexpr size_t kMaxHashBytes = 1024;
// Equal to kMaxEmailBytes, because a login identifier may be either a user name or an e-mail
// address and has to hold the longer of the two.
constexpr size_t kMaxIdentifierBytes = 320;
constexpr size_t kMaxPolicyRoles = 1000;
constexpr size_t kMaxPolicyPermissions = 10000;
// Counts the roles that have a permission list in the seed, not the single role and permission
// pairs; kMaxPermissionsPerRole bounds each list.
constexpr size_t kMaxRolePermissionEntries = 1000;
constexpr size_t kMaxPermissionsPerRole = 10000;
constexpr size_t kMaxDescriptionBytes = 512;

// The column order is a contract: ReadUserColumns takes the first eight and ReadCredential the
// hash at index 8. The trailing space lets a WHERE clause be appended. Because the join is an
// inner one, a user without a credential row is reported as not found.
constexpr char kSelectCredential[] =
    "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,"
    "u.created_at,u.updated_at,c.password_hash "
    "FROM hkt_users u JOIN hkt_password_credentials c ON c.user_id=u.id ";

bool ValidStatus(std::string_view status) {
  return status == auth::kStatusActive || status == auth::kStatusSuspended ||
         status == auth::kStatusDisabled;
}

// Bounds the text only. Whether it parses as a password hash is not checked here.
bool ValidHash(std::string_view hash) { return Text(hash, kMaxHashBytes, false); }

// Reads the credential columns of kSelectCredential from the current row.
auth::Credential ReadCredential(const base::Statement& st) {
  auth::Credential c;
  c.user = ReadUserColumns(st);
  c.password_hash = st.ColumnText(8);
  return c;
}

// The `where` text becomes part of the statement, so callers pass fixed strings and put the
// caller's data in `key`, which is bound as parameter 1. Each distinct clause gets its own cached
// statement.
base::Result<auth::Credential> QueryCredential(const base::Context& ctx, base::SqliteDb& db,
                                               std::string_view where, std::string_view key) {
  auto st_cached = db.PrepareCached(std::string(kSelectCredential) + std::string(where));
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = st.BindText(1, key); !ok) return Fail(ok.error());
  auto row = st.Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(auth::ErrUserNotFound);
  return ReadCredential(st);
}

// Checked before a transaction begins, so malformed arguments do not take the write lock.
bool ValidPasswordSwap(std::string_view user_id, std::string_view current_hash,
                       std::string_view new_hash, base::Time now) {
  return IsIdentityID(user_id) && ValidHash(current_hash) && ValidHash(new_hash) && IsSet(now);
}

// The shared body of a password change and a reset: swaps the hash only
// where it is still `current_hash`, sets the forced-change flag and ends
// every session of the user, inside the caller's transaction.
Status SwapPassword(const base::Context& ctx, base::SqliteDb& db, std::string_view user_id,
                    std::string_view current_hash, std::string_view new_hash, base::Time now,
                    bool change_required) {
  // Matching on the old hash makes this a compare and swap. If two requests both verified hash A,
  // the first writes B and the second finds no row with A, so it changes 0 rows and fails instead
  // of overwriting B. An unknown user ends the same way.
  auto changed = Run(ctx, db,
                     "UPDATE hkt_password_credentials SET password_hash=?,changed_at=? "
                     "WHERE user_id=? AND password_hash=?",
                     {Str(new_hash), Int(UnixSeconds(now)), Str(user_id), Str(current_hash)});
  if (!changed) return Fail(changed.error());
  if (*changed != 1) return Fail(auth::ErrInvalidCredentials);
  auto flag = Run(ctx, db,
                  change_required
                      ? "UPDATE hkt_users SET password_change_required=1,updated_at=? WHERE id=?"
                      : "UPDATE hkt_users SET password_change_required=0,updated_at=? WHERE id=?",
                  {Int(UnixSeconds(now)), Str(user_id)});
  if (!flag) return Fail(flag.error());
  // Sessions go in the same transaction as the new hash, so there is no moment when the new
  // password is in force and sessions opened with the old one still work.
  auto sessions = Run(ctx, db, "DELETE FROM hkt_auth_sessions WHERE user_id=?", {Str(user_id)});
  if (!sessions) return Fail(sessions.error());
  return base::Ok();
}

}  // namespace

// The actor may be empty, for events that no signed-in user caused; the resource id may not be
// left to chance and goes through the same text check with a 256-byte bound.
bool ValidAuditEvent(const auth::AuditEvent& e) {
  return IsIdentityID(e.id) && (e.actor_user_id.empty() || IsIdentityID(e.actor_user_id)) &&
         IsStoreName(e.action) && IsStoreName(e.resource_type) && Text(e.resource_id, 256, false) &&
         Text(e.request_id, 128, true) && Text(e.summary, 1024, true) && IsSet(e.created_at);
}

// Does no checking of its own, so callers run ValidAuditEvent first. It writes on the connection
// it is given, which lets a caller make the event part of an open transaction. NULLIF stores an
// empty actor as NULL, not as an empty id.
Status AppendAuditOn(const base::Context& ctx, base::SqliteDb& db, const auth::AuditEvent& e) {
  auto ok =
      Run(ctx, db,
          "INSERT INTO hkt_audit_events(id,actor_user_id,action,resource_type,resource_id,"
          "request_id,summary,created_at) VALUES(?,NULLIF(?,''),?,?,?,?,?,?)",
          {Str(e.id), Str(e.actor_user_id), Str(e.action), Str(e.resource_type), Str(e.resource_id),
           Str(e.request_id), Str(e.summary), Int(UnixSeconds(e.created_at))});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

// Writes two rows, so it has to run inside a transaction: a user left without a credential row
// could not be found by the credential lookups. All fields are checked before the first write.
Status InsertUser(const base::Context& ctx, base::SqliteDb& db, const auth::User& user,
                  std::string_view password_hash) {
  if (!IsIdentityID(user.id) || !Text(user.username, kMaxUsernameBytes, false) ||
      !Text(user.email, kMaxEmailBytes, false) ||
      !Text(user.display_name, kMaxDisplayNameBytes, false) || !ValidStatus(user.status) ||
      !IsSet(user.created_at) || !IsSet(user.updated_at) || !ValidHash(password_hash)) {
    return Fail(ErrInvalidUser);
  }
  // The typed forms are kept for display, and the normalized ones are what CredentialByIdentifier
  // compares with, so both sides must go through the same Normalize.
  auto inserted = Run(ctx, db,
                      "INSERT INTO hkt_users(id,username,username_normalized,email,"
                      "email_normalized,display_name,status,password_change_required,created_at,"
                      "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)",
                      {Str(user.id), Str(user.username), Str(Normalize(user.username)),
                       Str(user.email), Str(Normalize(user.email)), Str(user.display_name),
                       Str(user.status), Int(user.password_change_required ? 1 : 0),
                       Int(UnixSeconds(user.created_at)), Int(UnixSeconds(user.updated_at))});
  if (!inserted) return Fail(inserted.error());
  // The password counts as changed at the moment the user was created.
  auto credential = Run(ctx, db,
                        "INSERT INTO hkt_password_credentials(user_id,password_hash,changed_at) "
                        "VALUES(?,?,?)",
                        {Str(user.id), Str(password_hash), Int(UnixSeconds(user.created_at))});
  if (!credential) return Fail(credential.error());
  return base::Ok();
}

// Supplies the transaction that InsertUser needs for its two inserts.
Status Store::CreateUser(const base::Context& ctx, const auth::User& user,
                         std::string_view password_hash) {
  return InTransaction(
      ctx, [&](base::SqliteDb& db) { return InsertUser(ctx, db, user, password_hash); });
}

// Accepts a user name or an e-mail address. Parameter 1 is bound once and used three times; in the
// ORDER BY the comparison gives 1 for a user-name match and 0 otherwise, so DESC puts that match
// first. Text that could not be an identifier gets the same answer as an unknown user.
base::Result<auth::Credential> Store::CredentialByIdentifier(const base::Context& ctx,
                                                             std::string_view identifier) {
  std::string_view trimmed = base::TrimSpace(identifier);
  if (!Text(trimmed, kMaxIdentifierBytes, false)) return Fail(auth::ErrUserNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // A user name never holds an at sign and an e-mail address always does, so
  // at most one user matches; the user-name match is preferred regardless.
  return QueryCredential(ctx, **db,
                         "WHERE u.username_normalized=?1 OR u.email_normalized=?1 "
                         "ORDER BY u.username_normalized=?1 DESC LIMIT 1",
                         Normalize(trimmed));
}

// A malformed id is reported as an unknown user, so callers have one case to handle.
base::Result<auth::Credential> Store::CredentialByUserID(const base::Context& ctx,
                                                         std::string_view user_id) {
  if (!IsIdentityID(user_id)) return Fail(auth::ErrUserNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  return QueryCredential(ctx, **db, "WHERE u.id=?1", user_id);
}

// Used when the current password is known: it clears the forced-change flag. Bad arguments and a
// hash that has meanwhile changed give the same error.
Status Store::ReplacePasswordAndRevokeSessions(const base::Context& ctx, std::string_view user_id,
                                               std::string_view current_hash,
                                               std::string_view new_hash, base::Time now) {
  if (!ValidPasswordSwap(user_id, current_hash, new_hash, now)) {
    return Fail(auth::ErrInvalidCredentials);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // Takes SQLite's write lock at the start, so another writer cannot slip in between the hash
  // check and the session delete. Commit is reached only when each step before it succeeded.
  auto tx = (*db)->BeginImmediate(ctx);
  if (!tx) return Fail(tx.error());
  if (auto ok = SwapPassword(ctx, **db, user_id, current_hash, new_hash, now, false); !ok) {
    return ok;
  }
  return tx->Commit();
}

// Like ReplacePasswordAndRevokeSessions, but it sets the forced-change flag and records the reset.
Status Store::ResetPasswordAndRevokeSessions(const base::Context& ctx, std::string_view user_id,
                                             std::string_view current_hash,
                                             std::string_view new_hash, base::Time now,
                                             const auth::AuditEvent& event) {
  // The event must describe this very reset: no actor, resource type "user", the same user id and
  // the same time. An event for user A passed with the id of user B is refused before the database
  // is touched.
  if (!ValidPasswordSwap(user_id, current_hash, new_hash, now) || !ValidAuditEvent(event) ||
      !event.actor_user_id.empty() || event.resource_type != "user" ||
      event.resource_id != user_id || !event.created_at.Equal(now)) {
    return Fail(auth::ErrInvalidCredentials);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto tx = (*db)->BeginImmediate(ctx);
  if (!tx) return Fail(tx.error());
  if (auto ok = SwapPassword(ctx, **db, user_id, current_hash, new_hash, now, true); !ok) {
    return ok;
  }
  // Written in the same transaction as the swap, so a reset is not committed without its audit
  // row.
  if (auto ok = AppendAuditOn(ctx, **db, event); !ok) return ok;
  return tx->Commit();
}

// Moves updated_at along with last_login_at. An id that matches no user changes nothing and still
// returns Ok, because the row count is not looked at.
Status Store::UpdateLastLogin(const base::Context& ctx, std::string_view user_id, base::Time now) {
  if (!IsIdentityID(user_id) || !IsSet(now)) return Fail(ErrInvalidLoginUpdate);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto ok = Run(ctx, **db, "UPDATE hkt_users SET last_login_at=?,updated_at=? WHERE id=?",
                {Int(UnixSeconds(now)), Int(UnixSeconds(now)), Str(user_id)});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

namespace {

// Requires created_at < expires_at and created_at <= last_seen_at <= expires_at. With created 100
// and expiry 200, a last_seen_at of 100 or 200 passes, 99 or 201 fails, and an expiry of 100 fails
// too.
bool ValidSession(const auth::Session& s) {
  return !IsZeroDigest(s.digest) && IsIdentityID(s.user_id) && IsSet(s.created_at) &&
         s.expires_at.After(s.created_at) && !s.last_seen_at.Before(s.created_at) &&
         !s.last_seen_at.After(s.expires_at);
}

}  // namespace

// Does not look at the password; CreateSessionForPassword is the variant that ties the session to
// a hash. A user id that does not exist comes back as the database's constraint error.
Status Store::CreateSession(const base::Context& ctx, const auth::Session& s) {
  if (!ValidSession(s)) return Fail(ErrInvalidSession);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto ok = Run(ctx, **db,
                "INSERT INTO hkt_auth_sessions(token_hash,user_id,created_at,expires_at,"
                "last_seen_at) VALUES(?,?,?,?,?)",
                {Digest(s.digest), Str(s.user_id), Int(UnixSeconds(s.created_at)),
                 Int(UnixSeconds(s.expires_at)), Int(UnixSeconds(s.last_seen_at))});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

// Takes the hash that the caller verified the password against, and opens the session only if that
// hash is still the stored one. Parameter 2 serves both as the inserted user id and as the filter.
Status Store::CreateSessionForPassword(const base::Context& ctx, const auth::Session& s,
                                       std::string_view password_hash) {
  if (!ValidSession(s)) return Fail(ErrInvalidSession);
  if (!ValidHash(password_hash)) return Fail(auth::ErrInvalidCredentials);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // The credential row is read inside the insert's own write transaction, so
  // a password change either committed before it (nothing is inserted) or
  // comes after it (and deletes the new session with the others).
  auto inserted =
      Run(ctx, **db,
          "INSERT INTO hkt_auth_sessions(token_hash,user_id,created_at,expires_at,"
          "last_seen_at) SELECT ?1,?2,?3,?4,?5 FROM hkt_password_credentials "
          "WHERE user_id=?2 AND password_hash=?6",
          {Digest(s.digest), Str(s.user_id), Int(UnixSeconds(s.created_at)),
           Int(UnixSeconds(s.expires_at)), Int(UnixSeconds(s.last_seen_at)), Str(password_hash)});
  if (!inserted) return Fail(inserted.error());
  // Suppose the login verified hash A and a change to B was committed before this insert. The
  // SELECT then finds no row, 0 rows are inserted, and the login fails as if the password had been
  // wrong.
  if (*inserted != 1) return Fail(auth::ErrInvalidCredentials);
  return base::Ok();
}

// Runs two queries: one for the session with its user, one for roles and permissions. The user's
// status is returned and not filtered on, so a caller that cares about suspended users has to look
// at it.
base::Result<auth::SessionPrincipal> Store::PrincipalBySession(const base::Context& ctx,
                                                               const base::Sha256Digest& digest,
                                                               base::Time now) {
  if (IsZeroDigest(digest) || !IsSet(now)) return Fail(auth::ErrSessionNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // The comparison is strict, so a session is over in the second it expires: with expires_at 200
  // it is found at 199 and not at 200. Expired and unknown sessions give the same error.
  auto st_cached = (*db)->PrepareCached(
      "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,"
      "u.created_at,u.updated_at,s.user_id,s.created_at,s.expires_at,s.last_seen_at "
      "FROM hkt_auth_sessions s JOIN hkt_users u ON u.id=s.user_id "
      "WHERE s.token_hash=? AND s.expires_at>?");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Digest(digest), Int(UnixSeconds(now))}); !ok) return Fail(ok.error());
  auto row = st.Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(auth::ErrSessionNotFound);

  auth::SessionPrincipal out;
  out.principal.user = ReadUserColumns(st);
  const auth::User& u = out.principal.user;
  // The digest comes from the argument because the query does not select token_hash; the row was
  // matched on it anyway.
  out.session.digest = digest;
  // Columns 8 to 11 follow the eight that ReadUserColumns takes, so a change to the user columns
  // shifts these indexes.
  out.session.user_id = st.ColumnText(8);
  out.session.created_at = FromUnixSeconds(st.ColumnInt64(9));
  out.session.expires_at = FromUnixSeconds(st.ColumnInt64(10));
  out.session.last_seen_at = FromUnixSeconds(st.ColumnInt64(11));
  // Ends the first read before the next query starts. It must stay below the column reads, since a
  // reset statement no longer has a current row.
  st.Reset();

  // The LEFT JOINs keep a role that has no permissions: it gives one row with a NULL permission,
  // where an inner join would lose the role.
  auto roles_cached = (*db)->PrepareCached(
      "SELECT r.name,p.name FROM hkt_user_roles ur JOIN hkt_roles r ON r.name=ur.role_name "
      "LEFT JOIN hkt_role_permissions rp ON rp.role_name=r.name "
      "LEFT JOIN hkt_permissions p ON p.name=rp.permission_name "
      "WHERE ur.user_id=? ORDER BY r.name,p.name");
  if (!roles_cached) return Fail(roles_cached.error());
  base::Statement& roles = **roles_cached;
  if (auto ok = roles.BindText(1, u.id); !ok) return Fail(ok.error());
  std::vector<std::string> names;
  while (true) {
    auto next = roles.Step(ctx);
    if (!next) return Fail(next.error());
    if (!*next) break;
    std::string role = roles.ColumnText(0);
    // Rows arrive ordered by role, so comparing with the last name is enough to skip repeats. The
    // rows (admin, p1), (admin, p2), (viewer, NULL) give the roles admin and viewer and the
    // permissions p1 and p2.
    if (names.empty() || names.back() != role) names.push_back(std::move(role));
    if (!roles.IsNull(1)) out.principal.permissions.insert(roles.ColumnText(1));
  }
  // Puts the names in plain byte order without repeats, whatever collation the database sorted by.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  out.principal.roles = std::move(names);
  return out;
}

// Updates last_seen_at and leaves expires_at alone, so activity does not prolong a session. A
// digest that matches no row is not an error.
Status Store::TouchSession(const base::Context& ctx, const base::Sha256Digest& digest,
                           base::Time now) {
  if (IsZeroDigest(digest) || !IsSet(now)) return Fail(ErrInvalidSessionTouch);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto ok = Run(ctx, **db, "UPDATE hkt_auth_sessions SET last_seen_at=? WHERE token_hash=?",
                {Int(UnixSeconds(now)), Digest(digest)});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

// Deleting a session that is already gone returns Ok, so signing out twice is harmless.
Status Store::DeleteSession(const base::Context& ctx, const base::Sha256Digest& digest) {
  if (IsZeroDigest(digest)) return Fail(ErrInvalidSessionDigest);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto ok = Run(ctx, **db, "DELETE FROM hkt_auth_sessions WHERE token_hash=?", {Digest(digest)});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

// Ends the user's sessions without touching the password. A user with no sessions, or an id that
// no user has, also gives Ok.
Status Store::RevokeUserSessions(const base::Context& ctx, std::string_view user_id) {
  if (!IsIdentityID(user_id)) return Fail(ErrInvalidUserIdentifier);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto ok = Run(ctx, **db, "DELETE FROM hkt_auth_sessions WHERE user_id=?", {Str(user_id)});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

// Adds and updates but does not remove: a role or pair dropped from the seed stays in the
// database. Running the same seed again leaves the same rows, so it can be repeated at each start.
Status Store::SeedPolicy(const base::Context& ctx, const auth::PolicySeed& seed) {
  if (seed.roles.size() > kMaxPolicyRoles || seed.permissions.size() > kMaxPolicyPermissions ||
      seed.role_permissions.size() > kMaxRolePermissionEntries) {
    return Fail(ErrPolicyTooLarge);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // Entries are checked one by one inside the transaction. If the third role is invalid, the
  // function returns before Commit and the first two are not committed either.
  auto tx = (*db)->BeginImmediate(ctx);
  if (!tx) return Fail(tx.error());
  for (const auto& [name, description] : seed.roles) {
    if (!IsStoreName(name) || !Text(description, kMaxDescriptionBytes, true)) {
      return Fail(ErrInvalidRole);
    }
    // An existing role keeps its row and gets the new description.
    auto ok = Run(ctx, **db,
                  "INSERT INTO hkt_roles(name,description) VALUES(?,?) "
                  "ON CONFLICT(name) DO UPDATE SET description=excluded.description",
                  {Str(name), Str(description)});
    if (!ok) return Fail(ok.error());
  }
  for (const auto& [name, description] : seed.permissions) {
    if (!IsStoreName(name) || !Text(description, kMaxDescriptionBytes, true)) {
      return Fail(ErrInvalidPermission);
    }
    auto ok = Run(ctx, **db,
                  "INSERT INTO hkt_permissions(name,description) VALUES(?,?) "
                  "ON CONFLICT(name) DO UPDATE SET description=excluded.description",
                  {Str(name), Str(description)});
    if (!ok) return Fail(ok.error());
  }
  // Comes after both loops above, so that a pair can name a role or permission introduced by the
  // same seed.
  for (const auto& [role, permissions] : seed.role_permissions) {
    if (!IsStoreName(role) || permissions.size() > kMaxPermissionsPerRole) {
      return Fail(ErrInvalidRolePolicy);
    }
    for (const std::string& permission : permissions) {
      if (!IsStoreName(permission)) return Fail(ErrInvalidPermissionPolicy);
      // A pair that is already present is skipped.
      auto ok = Run(ctx, **db,
                    "INSERT OR IGNORE INTO hkt_role_permissions(role_name,permission_name) "
                    "VALUES(?,?)",
                    {Str(role), Str(permission)});
      if (!ok) return Fail(ok.error());
    }
  }
  return tx->Commit();
}

// Checks its arguments itself, since it can be called directly with a connection, for instance
// inside a larger transaction. Granting a role the user already holds changes nothing, so the
// first granted_at stays. OR IGNORE does not cover foreign keys: an unknown user is still an
// error.
Status InsertUserRole(const base::Context& ctx, base::SqliteDb& db, std::string_view user_id,
                      std::string_view role_name, base::Time at) {
  if (!IsIdentityID(user_id) || !IsStoreName(role_name) || !IsSet(at)) {
    return Fail(ErrInvalidRoleGrant);
  }
  auto ok = Run(ctx, db,
                "INSERT OR IGNORE INTO hkt_user_roles(user_id,role_name,granted_at) VALUES(?,?,?)",
                {Str(user_id), Str(role_name), Int(UnixSeconds(at))});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

Status Store::GrantRole(const base::Context& ctx, std::string_view user_id,
                        std::string_view role_name, base::Time at) {
  // Repeats the check in InsertUserRole so that bad arguments are refused before a connection is
  // asked for.
  if (!IsIdentityID(user_id) || !IsStoreName(role_name) || !IsSet(at)) {
    return Fail(ErrInvalidRoleGrant);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  return InsertUserRole(ctx, **db, user_id, role_name, at);
}

// Makes the check that AppendAuditOn leaves to its callers. A single insert is atomic by itself,
// so no explicit transaction is opened.
Status Store::AppendAudit(const base::Context& ctx, const auth::AuditEvent& event) {
  if (!ValidAuditEvent(event)) return Fail(ErrInvalidAuditEvent);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  return AppendAuditOn(ctx, **db, event);
}

}  // namespace skelmir::authsqlite
