// Organization access: the seeded policy, role bindings, break-glass grants
// and the organization access audit trail.
#include "base/duration.h"
#include "web/access/policy.h"
#include "web/authsqlite/errors.h"
#include "web/authsqlite/rules.h"
#include "web/authsqlite/statements.h"
#include "web/authsqlite/store.h"

namespace skelmir::authsqlite {

using base::Fail;
using base::Status;

namespace {

// The two kinds also steer code below: InsertBinding looks up anything but a user as a team, and
// EffectiveBindings spells out 'user' and 'team' in its SQL. A new kind needs a branch in both.
bool ValidSubjectKind(std::string_view kind) {
  return kind == access::kSubjectUser || kind == access::kSubjectTeam;
}

// Counts the rows that prove the deepest named level of `scope` exists under
// all of its parents; the organization alone needs no lookup.
base::Result<bool> ScopeExists(const base::Context& ctx, base::SqliteDb& db,
                               const access::Scope& s) {
  // Starting at 1 makes a scope with just an organization pass without a query. The levels are
  // tested from the deepest up, since the deepest query already names its parents; testing the
  // project first would leave a wrong environment or service unnoticed. Callers validate the scope
  // beforehand, so a set level has its parents set as well.
  base::Result<int64_t> count = 1;
  if (!s.service_id.empty()) {
    count = QueryInt(
        ctx, db,
        "SELECT COUNT(*) FROM hkt_application_services WHERE id=? AND "
        "environment_id=? AND project_id=? AND organization_id=?",
        {Str(s.service_id), Str(s.environment_id), Str(s.project_id), Str(s.organization_id)});
  } else if (!s.environment_id.empty()) {
    count = QueryInt(ctx, db,
                     "SELECT COUNT(*) FROM hkt_environments WHERE id=? AND project_id=? AND "
                     "organization_id=?",
                     {Str(s.environment_id), Str(s.project_id), Str(s.organization_id)});
  } else if (!s.project_id.empty()) {
    count = QueryInt(ctx, db, "SELECT COUNT(*) FROM hkt_projects WHERE id=? AND organization_id=?",
                     {Str(s.project_id), Str(s.organization_id)});
  }
  if (!count) return Fail(count.error());
  return *count == 1;
}

}  // namespace

// The grant must last longer than zero and at most one hour: created at 10:00:00, it may expire at
// 11:00:00 but not at 10:00:00 or 11:00:01. The last argument of Text says whether empty text is
// accepted, so a reason is required.
bool ValidBreakGlass(const access::BreakGlass& g) {
  return IsIdentityID(g.id) && IsIdentityID(g.organization_id) && IsIdentityID(g.user_id) &&
         IsStoreName(g.permission) && Text(g.reason, 1024, false) && IsSet(g.created_at) &&
         g.expires_at.After(g.created_at) && !g.expires_at.After(g.created_at.Add(base::kHour));
}

// The resource id must have text, while request id and summary may be empty. AppendAccessAuditOn
// does not repeat these checks, so its callers run them first.
bool ValidAccessAudit(const access::AuditEvent& e) {
  return IsIdentityID(e.id) && IsIdentityID(e.organization_id) && IsIdentityID(e.actor_user_id) &&
         IsStoreName(e.action) && IsStoreName(e.resource_type) && Text(e.resource_id, 256, false) &&
         Text(e.request_id, 128, true) && Text(e.summary, 1024, true) && IsSet(e.created_at);
}

// Works on the connection it is given and starts no transaction, so CreateBreakGlass can include
// the event in its own. An empty request id is stored as NULL, whereas an empty summary stays an
// empty string.
Status AppendAccessAuditOn(const base::Context& ctx, base::SqliteDb& db,
                           const access::AuditEvent& e) {
  auto ok = Run(ctx, db,
                "INSERT INTO hkt_access_audit_events(id,organization_id,actor_user_id,action,"
                "resource_type,resource_id,request_id,summary,created_at) "
                "VALUES(?,?,?,?,?,?,?,?,?)",
                {Str(e.id), Str(e.organization_id), Str(e.actor_user_id), Str(e.action),
                 Str(e.resource_type), Str(e.resource_id), StrOrNull(e.request_id), Str(e.summary),
                 Int(UnixSeconds(e.created_at))});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

// Writes the policy in one transaction: roles and permissions first, then the pairs that refer to
// them. An early return skips Commit, so a failure halfway leaves the former policy in place.
// Roles and permissions missing from the policy are not deleted.
Status Store::SeedAccessPolicy(const base::Context& ctx, const access::Policy& policy) {
  if (auto ok = policy.Validate(); !ok) return ok;
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // Takes SQLite's write lock at the start, so the transaction cannot fail later while turning
  // from reader to writer.
  auto tx = (*db)->BeginImmediate(ctx);
  if (!tx) return Fail(tx.error());
  // A known name gets its description updated in place, which lets the same policy be seeded
  // repeatedly.
  for (const auto& [name, description] : policy.roles) {
    auto ok = Run(ctx, **db,
                  "INSERT INTO hkt_access_roles(name,description) VALUES(?,?) "
                  "ON CONFLICT(name) DO UPDATE SET description=excluded.description",
                  {Str(name), Str(description)});
    if (!ok) return Fail(ok.error());
  }
  for (const auto& [name, description] : policy.permissions) {
    auto ok = Run(ctx, **db,
                  "INSERT INTO hkt_access_permissions(name,description) VALUES(?,?) "
                  "ON CONFLICT(name) DO UPDATE SET description=excluded.description",
                  {Str(name), Str(description)});
    if (!ok) return Fail(ok.error());
  }
  // Pairs are replaced role by role, for the roles listed in grants. A role listed with one
  // permission where it had three ends up with one; a role listed with none loses its pairs; a
  // role not listed keeps what it had. The delete must come before the inserts, or pairs already
  // stored would collide with the new ones.
  for (const auto& [role, permissions] : policy.grants) {
    auto cleared =
        Run(ctx, **db, "DELETE FROM hkt_access_role_permissions WHERE role_name=?", {Str(role)});
    if (!cleared) return Fail(cleared.error());
    for (const std::string& permission : permissions) {
      auto ok = Run(ctx, **db,
                    "INSERT INTO hkt_access_role_permissions(role_name,permission_name) "
                    "VALUES(?,?)",
                    {Str(role), Str(permission)});
      if (!ok) return Fail(ok.error());
    }
  }
  return tx->Commit();
}

// Checks the form of the binding, then subject, grantor and scope, and writes in the last step
// alone. Run it inside a transaction, as Grant does, so that the facts checked still hold at the
// insert. The role's existence has no query of its own here; an unknown role surfaces as a
// constraint error from the insert.
Status InsertBinding(const base::Context& ctx, base::SqliteDb& db, const access::Binding& b) {
  if (!IsIdentityID(b.id) || !ValidSubjectKind(b.subject_kind) || !IsIdentityID(b.subject_id) ||
      !IsStoreName(b.role) || !b.scope.Validate() || !IsIdentityID(b.granted_by) ||
      !IsSet(b.granted_at)) {
    return Fail(ErrInvalidAccessBinding);
  }
  const std::string& org = b.scope.organization_id;
  // A user must be an active member of the scope's organization. A team must merely belong to it:
  // whether it has members does not matter at this point, since EffectiveBindings looks at team
  // membership when it reads.
  auto subject =
      b.subject_kind == access::kSubjectUser
          ? QueryInt(ctx, db,
                     "SELECT COUNT(*) FROM hkt_organization_memberships WHERE organization_id=? "
                     "AND user_id=? AND status='active'",
                     {Str(org), Str(b.subject_id)})
          : QueryInt(ctx, db, "SELECT COUNT(*) FROM hkt_teams WHERE id=? AND organization_id=?",
                     {Str(b.subject_id), Str(org)});
  if (!subject) return Fail(subject.error());
  // A count of 0 covers a suspended member, a stranger and a team of another organization alike,
  // so the caller gets one error for them.
  if (*subject != 1) return Fail(ErrSubjectNotActive);

  // This tests that the grantor is an active member of the same organization, not that the grantor
  // holds any permission.
  auto grantor = QueryInt(ctx, db,
                          "SELECT COUNT(*) FROM hkt_organization_memberships WHERE "
                          "organization_id=? AND user_id=? AND status='active'",
                          {Str(org), Str(b.granted_by)});
  if (!grantor) return Fail(grantor.error());
  if (*grantor != 1) return Fail(ErrGrantorNotActive);

  auto exists = ScopeExists(ctx, db, b.scope);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Fail(ErrAccessScopeMissing);

  // Levels the scope leaves empty are stored as NULL, so an organization-wide binding has NULL in
  // project, environment and service.
  auto inserted =
      Run(ctx, db,
          "INSERT INTO hkt_access_bindings(id,organization_id,subject_kind,subject_id,"
          "role_name,project_id,environment_id,service_id,granted_by_user_id,"
          "granted_at) VALUES(?,?,?,?,?,?,?,?,?,?)",
          {Str(b.id), Str(org), Str(b.subject_kind), Str(b.subject_id), Str(b.role),
           StrOrNull(b.scope.project_id), StrOrNull(b.scope.environment_id),
           StrOrNull(b.scope.service_id), Str(b.granted_by), Int(UnixSeconds(b.granted_at))});
  if (!inserted) return Fail(inserted.error());
  return base::Ok();
}

Status Store::Grant(const base::Context& ctx, const access::Binding& binding) {
  return InTransaction(ctx, [&](base::SqliteDb& db) { return InsertBinding(ctx, db, binding); });
}

// Marks the row and keeps it. The condition on revoked_at makes a second call change 0 rows, so
// the first revoker and time survive and the caller gets the same error as for an unknown id. A
// single statement needs no explicit transaction.
Status Store::Revoke(const base::Context& ctx, std::string_view binding_id,
                     std::string_view revoked_by, base::Time at) {
  if (!IsIdentityID(binding_id) || !IsIdentityID(revoked_by) || !IsSet(at)) {
    return Fail(ErrInvalidAccessRevocation);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto changed = Run(ctx, **db,
                     "UPDATE hkt_access_bindings SET revoked_by_user_id=?,revoked_at=? "
                     "WHERE id=? AND revoked_at IS NULL",
                     {Str(revoked_by), Int(UnixSeconds(at)), Str(binding_id)});
  if (!changed) return Fail(changed.error());
  if (*changed != 1) return Fail(ErrAccessBindingNotFound);
  return base::Ok();
}

// Returns the unrevoked bindings that reach the user directly or through a team, in id order.
// Active membership of the organization is required for both kinds, so suspending a member hides
// the bindings without touching them.
base::Result<std::vector<access::Binding>> Store::EffectiveBindings(
    const base::Context& ctx, std::string_view organization_id, std::string_view user_id) {
  if (!IsIdentityID(organization_id) || !IsIdentityID(user_id)) {
    return Fail(ErrInvalidAccessQuery);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // The numbered parameters let two bound values serve several places in the text. Team membership
  // is tested with EXISTS, so it adds no duplicate rows. Columns are read by position below;
  // change the list and the reads together.
  auto st_cached = (*db)->PrepareCached(
      "SELECT b.id,b.subject_kind,b.subject_id,b.role_name,b.project_id,b.environment_id,"
      "b.service_id,b.granted_by_user_id,b.granted_at "
      "FROM hkt_access_bindings b "
      "WHERE b.organization_id=?1 AND b.revoked_at IS NULL "
      "AND EXISTS(SELECT 1 FROM hkt_organization_memberships m WHERE m.organization_id=?1 "
      "AND m.user_id=?2 AND m.status='active') "
      "AND ((b.subject_kind='user' AND b.subject_id=?2) OR (b.subject_kind='team' AND EXISTS("
      "SELECT 1 FROM hkt_team_members tm JOIN hkt_teams t ON t.id=tm.team_id "
      "WHERE tm.team_id=b.subject_id AND tm.user_id=?2 AND t.organization_id=?1))) "
      "ORDER BY b.id");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Str(organization_id), Str(user_id)}); !ok) return Fail(ok.error());
  std::vector<access::Binding> out;
  while (true) {
    auto row = st.Step(ctx);
    // An error in the middle drops the rows gathered so far, so a caller never takes a partial
    // list for the full one.
    if (!row) return Fail(row.error());
    if (!*row) break;
    access::Binding b;
    b.id = st.ColumnText(0);
    b.subject_kind = st.ColumnText(1);
    b.subject_id = st.ColumnText(2);
    b.role = st.ColumnText(3);
    b.scope.organization_id = organization_id;
    // A NULL level comes back as an empty string, which restores the scope as it was granted.
    b.scope.project_id = st.ColumnText(4);
    b.scope.environment_id = st.ColumnText(5);
    b.scope.service_id = st.ColumnText(6);
    b.granted_by = st.ColumnText(7);
    b.granted_at = FromUnixSeconds(st.ColumnInt64(8));
    out.push_back(std::move(b));
  }
  return out;
}

// Stores a grant and its audit event in one transaction, so neither exists without the other. The
// event must name the grant's own organization and its user as the actor; otherwise nothing is
// written.
Status Store::CreateBreakGlass(const base::Context& ctx, const access::BreakGlass& grant,
                               const access::AuditEvent& event) {
  if (!ValidBreakGlass(grant) || !ValidAccessAudit(event) ||
      event.organization_id != grant.organization_id || event.actor_user_id != grant.user_id) {
    return Fail(ErrInvalidBreakGlassEvent);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto tx = (*db)->BeginImmediate(ctx);
  if (!tx) return Fail(tx.error());
  auto inserted = Run(
      ctx, **db,
      "INSERT INTO hkt_break_glass(id,organization_id,user_id,permission_name,"
      "reason,created_at,expires_at) VALUES(?,?,?,?,?,?,?)",
      {Str(grant.id), Str(grant.organization_id), Str(grant.user_id), Str(grant.permission),
       Str(grant.reason), Int(UnixSeconds(grant.created_at)), Int(UnixSeconds(grant.expires_at))});
  if (!inserted) return Fail(inserted.error());
  // Returning here without Commit also drops the grant inserted just before.
  if (auto ok = AppendAccessAuditOn(ctx, **db, event); !ok) return ok;
  return tx->Commit();
}

base::Result<std::vector<access::BreakGlass>> Store::ActiveBreakGlass(
    const base::Context& ctx, std::string_view organization_id, std::string_view user_id,
    base::Time now) {
  if (!IsIdentityID(organization_id) || !IsIdentityID(user_id) || !IsSet(now)) {
    return Fail(ErrInvalidBreakGlassQuery);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto st_cached = (*db)->PrepareCached(
      "SELECT id,permission_name,reason,created_at,expires_at FROM hkt_break_glass "
      "WHERE organization_id=? AND user_id=? AND expires_at>? ORDER BY expires_at");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Str(organization_id), Str(user_id), Int(UnixSeconds(now))}); !ok) {
    return Fail(ok.error());
  }
  std::vector<access::BreakGlass> out;
  while (true) {
    auto row = st.Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) break;
    access::BreakGlass g;
    g.id = st.ColumnText(0);
    // Organization and user are not selected, because the query already fixes them to the
    // arguments.
    g.organization_id = organization_id;
    g.user_id = user_id;
    g.permission = st.ColumnText(1);
    g.reason = st.ColumnText(2);
    g.created_at = FromUnixSeconds(st.ColumnInt64(3));
    g.expires_at = FromUnixSeconds(st.ColumnInt64(4));
    out.push_back(std::move(g));
  }
  return out;
}

// The entry point for an event on its own; the insert is a single statement and needs no explicit
// transaction.
Status Store::AppendAccessAudit(const base::Context& ctx, const access::AuditEvent& event) {
  if (!ValidAccessAudit(event)) return Fail(ErrInvalidAccessAudit);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  return AppendAccessAuditOn(ctx, **db, event);
}

// Returns the newest events first, up to a limit from 1 to 1000. Since created_at holds whole
// seconds, ties are common, and the descending id gives them a fixed order. That order follows the
// ids, not the sequence of insertion.
base::Result<std::vector<access::AuditEvent>> Store::AccessAudit(const base::Context& ctx,
                                                                 std::string_view organization_id,
                                                                 int limit) {
  if (!IsIdentityID(organization_id) || limit < 1 || limit > 1000) {
    return Fail(ErrInvalidAccessAuditQuery);
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto st_cached = (*db)->PrepareCached(
      "SELECT id,actor_user_id,action,resource_type,resource_id,request_id,summary,created_at "
      "FROM hkt_access_audit_events WHERE organization_id=? "
      "ORDER BY created_at DESC, id DESC LIMIT ?");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Str(organization_id), Int(limit)}); !ok) return Fail(ok.error());
  std::vector<access::AuditEvent> out;
  while (true) {
    auto row = st.Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) break;
    access::AuditEvent e;
    e.id = st.ColumnText(0);
    e.organization_id = organization_id;
    e.actor_user_id = st.ColumnText(1);
    e.action = st.ColumnText(2);
    e.resource_type = st.ColumnText(3);
    e.resource_id = st.ColumnText(4);
    // A request id stored as NULL reads back as empty text, matching what was appended.
    e.request_id = st.ColumnText(5);
    e.summary = st.ColumnText(6);
    e.created_at = FromUnixSeconds(st.ColumnInt64(7));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace skelmir::authsqlite
