// The identity store's organization operations: organizations with their
// owner's membership, projects, environments, application services,
// invitations and their acceptance, memberships and teams.
//
// Uniqueness is left to the tables' unique keys, and every parent or
// membership condition is part of the inserting statement itself, so two
// concurrent writers can never both pass a check only one may pass.
#include "base/text.h"
#include "web/authsqlite/rules.h"
#include "web/authsqlite/statements.h"
#include "web/authsqlite/store.h"
#include "web/organizations/records.h"

namespace skelmir::authsqlite {

namespace {

using base::Fail;
using base::Status;
using organizations::ErrInvitationNotFound;
using organizations::ErrMembershipNotFound;

constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxEmailBytes = 320;

// 2 to 63 characters: a lower-case ASCII letter or digit, then lower-case
// letters, digits and '-'. The service has trimmed and lower-cased it.
bool IsStoreSlug(std::string_view slug) {
  // The length test comes before the loop, so an empty slug cannot pass for want of a bad
  // character, and "x" is refused although its one character is allowed.
  if (slug.size() < 2 || slug.size() > 63) return false;
  for (size_t i = 0; i < slug.size(); ++i) {
    char c = slug[i];
    // The `i > 0` guard refuses only a leading '-': "-a" fails at i = 0, while "a-" and "a--b"
    // pass. Upper case is refused here, not folded, so "Org-5" fails on its first character.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-'))) return false;
  }
  return true;
}

bool IsName(std::string_view name) { return Text(name, kMaxNameBytes, false); }

// Runs `st` and hands every row to `row`.
template <typename Fn>
Status EachRow(const base::Context& ctx, base::Statement& st, Fn row) {
  // A failure can come after `row` has already received earlier rows, so a caller must drop what
  // it has collected when this returns an error. The callback has no way to fail or to stop the
  // loop.
  while (true) {
    auto more = st.Step(ctx);
    if (!more) return Fail(more.error());
    if (!*more) return base::Ok();
    row(st);
  }
}

}  // namespace

// Writes the organization and then its owner's membership, but opens no transaction of its own. A
// caller has to run it inside one, as CreateOrganization does; otherwise a failed second insert
// would leave an organization without an owner.
Status InsertOrganization(const base::Context& ctx, base::SqliteDb& db,
                          const organizations::Organization& org,
                          const organizations::Membership& owner) {
  // The membership has to name this same organization and be active already, so an organization
  // cannot start with a suspended owner. All of this is settled before any SQL runs, and every
  // refusal carries the same message.
  if (!IsIdentityID(org.id) || !IsStoreSlug(org.slug) || !IsName(org.name) ||
      !IsSet(org.created_at) || owner.organization_id != org.id || !IsIdentityID(owner.user_id) ||
      owner.status != organizations::kMembershipActive || !IsSet(owner.joined_at)) {
    return Fail("authsqlite: invalid organization");
  }
  // The owner's id is repeated on the organization row for a personal organization and left NULL
  // for the rest. For a personal org-00001 owned by user-0001 the row holds personal=1 and
  // personal_owner_user_id='user-0001'.
  auto inserted =
      Run(ctx, db,
          "INSERT INTO hkt_organizations(id,slug,name,personal,personal_owner_user_id,"
          "created_at) VALUES(?,?,?,?,?,?)",
          {Str(org.id), Str(org.slug), Str(org.name), Int(org.personal ? 1 : 0),
           org.personal ? Str(owner.user_id) : Null(), Int(UnixSeconds(org.created_at))});
  if (!inserted) return Fail(inserted.error());
  // Second in order because this row names the organization just inserted.
  auto member =
      Run(ctx, db,
          "INSERT INTO hkt_organization_memberships(organization_id,user_id,status,"
          "joined_at) VALUES(?,?,?,?)",
          {Str(org.id), Str(owner.user_id), Str(owner.status), Int(UnixSeconds(owner.joined_at))});
  if (!member) return Fail(member.error());
  return base::Ok();
}

// One transaction spans both inserts, so an error from the membership also undoes the organization
// row that was written before it.
Status Store::CreateOrganization(const base::Context& ctx, const organizations::Organization& org,
                                 const organizations::Membership& owner) {
  return InTransaction(ctx,
                       [&](base::SqliteDb& db) { return InsertOrganization(ctx, db, org, owner); });
}

Status Store::CreateProject(const base::Context& ctx, const organizations::Project& p) {
  if (!IsIdentityID(p.id) || !IsIdentityID(p.organization_id) || !IsStoreSlug(p.slug) ||
      !IsName(p.name) || !IsSet(p.created_at)) {
    return Fail("authsqlite: invalid project");
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // Nothing is selected from a parent row here, in contrast to CreateEnvironment. An unknown
  // organization therefore comes back as the database's own constraint error and not as a message
  // of this store.
  auto ok = Run(ctx, **db,
                "INSERT INTO hkt_projects(id,organization_id,slug,name,created_at) "
                "VALUES(?,?,?,?,?)",
                {Str(p.id), Str(p.organization_id), Str(p.slug), Str(p.name),
                 Int(UnixSeconds(p.created_at))});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

Status Store::CreateEnvironment(const base::Context& ctx, const organizations::Environment& e) {
  if (!IsIdentityID(e.id) || !IsIdentityID(e.organization_id) || !IsIdentityID(e.project_id) ||
      !IsStoreSlug(e.slug) || !IsName(e.name) || !IsSet(e.created_at)) {
    return Fail("authsqlite: invalid environment");
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // The new row copies its organization and project from the matched hkt_projects row; the
  // arguments only filter. With proj-0003 held by org-00002 and a request naming org-00001, the
  // SELECT yields nothing and nothing is inserted. Values are bound in the order of the question
  // marks: those of the SELECT list first, then the two ids of the WHERE clause.
  auto changed = Run(ctx, **db,
                     "INSERT INTO hkt_environments(id,organization_id,project_id,slug,name,"
                     "created_at) SELECT ?,organization_id,id,?,?,? FROM hkt_projects "
                     "WHERE id=? AND organization_id=?",
                     {Str(e.id), Str(e.slug), Str(e.name), Int(UnixSeconds(e.created_at)),
                      Str(e.project_id), Str(e.organization_id)});
  if (!changed) return Fail(changed.error());
  // No error but no row either means that no project matched both ids. A project that does not
  // exist and one held by another organization are reported alike, while a repeated slug has
  // already returned above as a database error.
  if (*changed == 0) return Fail("authsqlite: project is outside organization");
  return base::Ok();
}

Status Store::CreateApplicationService(const base::Context& ctx,
                                       const organizations::ApplicationService& s) {
  if (!IsIdentityID(s.id) || !IsIdentityID(s.organization_id) || !IsIdentityID(s.project_id) ||
      !IsIdentityID(s.environment_id) || !IsStoreSlug(s.slug) || !IsName(s.name) ||
      !IsSet(s.created_at)) {
    return Fail("authsqlite: invalid application service");
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // One environment row has to match all three ids. If env-00001 lies in proj-0001 of org-00001,
  // naming proj-0002 or org-00002 with it selects nothing. The project table need not be read,
  // because CreateEnvironment took the environment's project and organization from a project row.
  auto changed = Run(ctx, **db,
                     "INSERT INTO hkt_application_services(id,organization_id,project_id,"
                     "environment_id,slug,name,created_at) "
                     "SELECT ?,organization_id,project_id,id,?,?,? FROM hkt_environments "
                     "WHERE id=? AND project_id=? AND organization_id=?",
                     {Str(s.id), Str(s.slug), Str(s.name), Int(UnixSeconds(s.created_at)),
                      Str(s.environment_id), Str(s.project_id), Str(s.organization_id)});
  if (!changed) return Fail(changed.error());
  // Also the answer for an unknown environment or a wrong organization.
  if (*changed == 0) return Fail("authsqlite: environment is outside project");
  return base::Ok();
}

Status Store::CreateInvitation(const base::Context& ctx, const organizations::Invitation& inv) {
  // An invitation enters the table unused: a set used_at is refused here, and the insert below
  // does not write that column. An expiry equal to the creation time is refused as well.
  if (IsZeroDigest(inv.digest) || !IsIdentityID(inv.organization_id) ||
      !Text(inv.email, kMaxEmailBytes, false) || !IsIdentityID(inv.invited_by_user_id) ||
      !IsSet(inv.created_at) || !inv.expires_at.After(inv.created_at) || IsSet(inv.used_at)) {
    return Fail("authsqlite: invalid invitation");
  }
  std::string email = Normalize(inv.email);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // The inviter's own membership row supplies the organization and user ids. Only an active
  // membership matches, so a suspended member and a user outside the organization both insert
  // nothing.
  auto changed = Run(
      ctx, **db,
      "INSERT INTO hkt_organization_invitations(token_hash,organization_id,"
      "email_normalized,invited_by_user_id,created_at,expires_at) "
      "SELECT ?,organization_id,?,user_id,?,? FROM hkt_organization_memberships "
      "WHERE organization_id=? AND user_id=? AND status='active'",
      {Digest(inv.digest), Str(email), Int(UnixSeconds(inv.created_at)),
       Int(UnixSeconds(inv.expires_at)), Str(inv.organization_id), Str(inv.invited_by_user_id)});
  if (!changed) return Fail(changed.error());
  // The membership not found is the inviter's. Whether the invited address belongs to a user is
  // not looked at until acceptance.
  if (*changed == 0) return Fail(ErrMembershipNotFound);
  return base::Ok();
}

// Looking an invitation up does not use it. The email returned is the normalized form, and used_at
// is left at its default because only unused rows can match.
base::Result<organizations::Invitation> Store::InvitationByDigest(const base::Context& ctx,
                                                                  const base::Sha256Digest& digest,
                                                                  base::Time now) {
  // Input that cannot name a stored invitation gets the same answer as an unknown one, without a
  // query.
  if (IsZeroDigest(digest) || !IsSet(now)) return Fail(ErrInvitationNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // The expiry second itself is already too late: with expires_at 1700000600, a `now` of
  // 1700000599 finds the row and 1700000600 does not. Unknown, used and expired invitations are
  // all reported as not found, so the caller cannot tell them apart.
  auto st_cached = (*db)->PrepareCached(
      "SELECT organization_id,email_normalized,invited_by_user_id,created_at,expires_at "
      "FROM hkt_organization_invitations WHERE token_hash=? AND used_at IS NULL "
      "AND expires_at>?");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Digest(digest), Int(UnixSeconds(now))}); !ok) return Fail(ok.error());
  auto row = st.Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrInvitationNotFound);
  organizations::Invitation inv;
  inv.digest = digest;
  inv.organization_id = st.ColumnText(0);
  inv.email = st.ColumnText(1);
  inv.invited_by_user_id = st.ColumnText(2);
  inv.created_at = FromUnixSeconds(st.ColumnInt64(3));
  inv.expires_at = FromUnixSeconds(st.ColumnInt64(4));
  return inv;
}

Status Store::AcceptInvitation(const base::Context& ctx, const base::Sha256Digest& digest,
                               std::string_view user_id, base::Time now) {
  if (IsZeroDigest(digest) || !IsIdentityID(user_id) || !IsSet(now)) {
    return Fail(ErrInvitationNotFound);
  }
  const int64_t at = UnixSeconds(now);
  // Finding the invitation, activating the membership and marking the invitation used form one
  // transaction. An error in a later step undoes the earlier ones, so nobody becomes a member
  // through an invitation that was not used up.
  return InTransaction(ctx, [&](base::SqliteDb& db) -> Status {
    auto st_cached = db.PrepareCached(
        "SELECT i.organization_id FROM hkt_organization_invitations i "
        "JOIN hkt_users u ON u.id=? AND u.email_normalized=i.email_normalized "
        "WHERE i.token_hash=? AND i.used_at IS NULL AND i.expires_at>?");
    if (!st_cached) return Fail(st_cached.error());
    base::Statement& st = **st_cached;
    if (auto ok = Bind(st, {Str(user_id), Digest(digest), Int(at)}); !ok) return ok;
    auto row = st.Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrInvitationNotFound);
    // The value is copied out before the reset, which ends the read and takes the statement off
    // its row. Without the reset this cached statement would still be open while the writes below
    // run.
    std::string organization_id = st.ColumnText(0);
    st.Reset();
    // On conflict only the status changes, so the first joining time survives: a member since
    // 1700000000 who accepts at 1700000200 becomes active and keeps 1700000000. Someone who is
    // already active also succeeds and uses up the invitation.
    auto member = Run(ctx, db,
                      "INSERT INTO hkt_organization_memberships(organization_id,user_id,status,"
                      "joined_at) VALUES(?,?,'active',?) ON CONFLICT(organization_id,user_id) "
                      "DO UPDATE SET status='active'",
                      {Str(organization_id), Str(user_id), Int(at)});
    if (!member) return Fail(member.error());
    // Testing used_at again lets the update itself decide who wins. If it changes no row, the
    // error returned below also takes back the membership written just before.
    auto used = Run(ctx, db,
                    "UPDATE hkt_organization_invitations SET used_at=? "
                    "WHERE token_hash=? AND used_at IS NULL",
                    {Int(at), Digest(digest)});
    if (!used) return Fail(used.error());
    if (*used != 1) return Fail(ErrInvitationNotFound);
    return base::Ok();
  });
}

// Memberships of every status are returned, so callers that care must look at `status`. A
// well-formed id without memberships gives an empty vector, not an error.
base::Result<std::vector<organizations::Membership>> Store::MembershipsForUser(
    const base::Context& ctx, std::string_view user_id) {
  if (!IsIdentityID(user_id)) return Fail("authsqlite: invalid user");
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto st_cached = (*db)->PrepareCached(
      "SELECT organization_id,status,joined_at FROM hkt_organization_memberships "
      "WHERE user_id=? ORDER BY organization_id");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Str(user_id)}); !ok) return Fail(ok.error());
  std::vector<organizations::Membership> out;
  auto ok = EachRow(ctx, st, [&](base::Statement& row) {
    // The user id is not among the selected columns; it comes from the argument that the WHERE
    // clause filtered on.
    out.push_back({row.ColumnText(0), std::string(user_id), row.ColumnText(1),
                   FromUnixSeconds(row.ColumnInt64(2))});
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Status Store::CreateTeam(const base::Context& ctx, const organizations::Team& t) {
  if (!IsIdentityID(t.id) || !IsIdentityID(t.organization_id) || !IsStoreSlug(t.slug) ||
      !IsName(t.name) || !IsSet(t.created_at)) {
    return Fail("authsqlite: invalid team");
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // A slug already taken in the organization, such as a second "alpha", is returned as the
  // unchanged database error.
  auto ok = Run(ctx, **db,
                "INSERT INTO hkt_teams(id,organization_id,slug,name,created_at) VALUES(?,?,?,?,?)",
                {Str(t.id), Str(t.organization_id), Str(t.slug), Str(t.name),
                 Int(UnixSeconds(t.created_at))});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

Status Store::AddTeamMember(const base::Context& ctx, const organizations::TeamMembership& m) {
  if (!IsIdentityID(m.team_id) || !IsIdentityID(m.user_id) || !IsSet(m.joined_at)) {
    return Fail("authsqlite: invalid team membership");
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // The request names no organization; the join takes it from the team and then needs an active
  // membership of the user there. On a repeat, joined_at is set to its own stored value, which
  // alters nothing but still counts as one changed row. Added at 1700000100 and again at
  // 1700000200, the member keeps 1700000100.
  auto changed = Run(ctx, **db,
                     "INSERT INTO hkt_team_members(team_id,user_id,joined_at) "
                     "SELECT t.id,m.user_id,? FROM hkt_teams t "
                     "JOIN hkt_organization_memberships m ON m.organization_id=t.organization_id "
                     "AND m.user_id=? AND m.status='active' WHERE t.id=? "
                     "ON CONFLICT(team_id,user_id) DO UPDATE SET "
                     "joined_at=hkt_team_members.joined_at",
                     {Int(UnixSeconds(m.joined_at)), Str(m.user_id), Str(m.team_id)});
  if (!changed) return Fail(changed.error());
  // A repeated add counts as one row, so zero is left to mean an unknown team or a user who is not
  // an active member. With DO NOTHING in the statement, repeats would land here too.
  if (*changed != 1) return Fail(ErrMembershipNotFound);
  return base::Ok();
}

base::Result<std::vector<organizations::Team>> Store::TeamsForUser(const base::Context& ctx,
                                                                   std::string_view organization_id,
                                                                   std::string_view user_id) {
  if (!IsIdentityID(organization_id) || !IsIdentityID(user_id)) {
    return Fail("authsqlite: invalid team query");
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // The user id is bound first because its question mark stands in the JOIN, ahead of the
  // organization's in the WHERE clause. Teams the user has in other organizations are left out.
  auto st_cached = (*db)->PrepareCached(
      "SELECT t.id,t.slug,t.name,t.created_at FROM hkt_teams t "
      "JOIN hkt_team_members tm ON tm.team_id=t.id AND tm.user_id=? "
      "WHERE t.organization_id=? ORDER BY t.slug");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Str(user_id), Str(organization_id)}); !ok) return Fail(ok.error());
  std::vector<organizations::Team> out;
  auto ok = EachRow(ctx, st, [&](base::Statement& row) {
    out.push_back({row.ColumnText(0), std::string(organization_id), row.ColumnText(1),
                   row.ColumnText(2), FromUnixSeconds(row.ColumnInt64(3))});
  });
  if (!ok) return Fail(ok.error());
  return out;
}

}  // namespace skelmir::authsqlite
