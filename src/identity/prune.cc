// Evidence pruning: one transaction on the bundle's control handle that
// deletes old authentication and organization access audit events and every
// session, invitation and break-glass grant whose expiry has been reached.
// Every failure is a fixed message without the database's text.
#include <string>
#include <utility>
#include <vector>

#include "identity/services.h"
#include "web/authsqlite/statements.h"

namespace skelmir::identity {

namespace {

using authsqlite::Int;
using authsqlite::Str;
using base::Fail;

// Both bounds are inclusive and apply twice: to the caller's `days` and to each retention read
// from the policy table.
constexpr int kMinEvidenceDays = 1;
constexpr int kMaxEvidenceDays = 3650;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// One organization that has access audit events, with the retention to apply to it.
struct OrganizationCutoff {
  std::string organization_id;
  int64_t days = 0;
};

}  // namespace

// Each early return after BeginImmediate leaves the transaction uncommitted, so deletions already
// run are undone. That is why the stored retentions can be checked after the authentication events
// were deleted.
base::Result<EvidencePruneReport> Services::PruneEvidence(const base::Context& ctx, int days,
                                                          base::Time now) {
  if (control_ == nullptr || days < kMinEvidenceDays || days > kMaxEvidenceDays || now.IsZero()) {
    return Fail("identity: evidence retention input is invalid");
  }
  auto db = control_->Acquire(ctx);
  if (!db) return Fail("identity: begin evidence retention");
  // An immediate transaction takes SQLite's write lock at once, so no other writer can change
  // policies or events between the reads and the deletions. `tx` is declared after `db` and so is
  // destroyed before it.
  auto tx = (*db)->BeginImmediate(ctx);
  if (!tx) return Fail("identity: begin evidence retention");

  const int64_t now_s = now.Unix();
  EvidencePruneReport report;

  // The comparison is strict, so an event exactly `days` old stays. With now 1700000000 and 30
  // days the cutoff is 1697408000: that second is kept, 1697407999 goes.
  auto auth_events = authsqlite::Run(ctx, **db, "DELETE FROM hkt_audit_events WHERE created_at<?",
                                     {Int(now_s - days * kSecondsPerDay)});
  if (!auth_events) return Fail("identity: prune authentication audit");
  report.authentication_events = *auth_events;

  // SQLite resolves table names when a statement is prepared, so a join with an absent policy
  // table would fail. Its presence is checked first.
  auto has_policies =
      authsqlite::QueryInt(ctx, **db,
                           "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                           "name='organization_retention_policies'",
                           {});
  if (!has_policies) return Fail("identity: inspect organization retention policy");

  std::vector<OrganizationCutoff> cutoffs;
  {
    // Both queries yield an ID and a number of days and take the same parameter, so one loop reads
    // either. The list starts from organizations that have events; COALESCE gives the caller's
    // `days` to those without a policy.
    auto st = (*db)->Prepare(
        *has_policies > 0
            ? "SELECT a.organization_id,COALESCE(p.evidence_days,?1) FROM "
              "(SELECT DISTINCT organization_id FROM hkt_access_audit_events) a "
              "LEFT JOIN organization_retention_policies p ON p.organization_id=a.organization_id "
              "ORDER BY a.organization_id"
            : "SELECT DISTINCT organization_id,?1 FROM hkt_access_audit_events "
              "ORDER BY organization_id");
    if (!st) return Fail("identity: list organization audit retention");
    if (auto ok = st->BindInt64(1, days); !ok) {
      return Fail("identity: list organization audit retention");
    }
    while (true) {
      auto row = st->Step(ctx);
      if (!row) return Fail("identity: organization audit retention is invalid");
      if (!*row) break;
      // SQLite can store text in an INTEGER column, so the type is checked before the value is
      // read as a number.
      if (st->ColumnType(1) != base::SqliteType::kInteger) {
        return Fail("identity: organization audit retention is invalid");
      }
      int64_t org_days = st->ColumnInt64(1);
      // A bad value stops the whole run instead of being clamped: 0 days would delete all of that
      // organization's events before now.
      if (org_days < kMinEvidenceDays || org_days > kMaxEvidenceDays) {
        return Fail("identity: organization audit retention is invalid");
      }
      cutoffs.push_back({st->ColumnText(0), org_days});
    }
  }  // the list is closed before any deletion

  for (const auto& cutoff : cutoffs) {
    auto deleted = authsqlite::Run(
        ctx, **db, "DELETE FROM hkt_access_audit_events WHERE organization_id=? AND created_at<?",
        {Str(cutoff.organization_id), Int(now_s - cutoff.days * kSecondsPerDay)});
    if (!deleted) return Fail("identity: prune organization access audit");
    report.organization_events += *deleted;
  }

  // Here `<=` is used, unlike the age cutoffs above: a row whose expiry equals now has already
  // expired. Each statement is paired with the counter it fills.
  const std::pair<const char*, int64_t*> expired[] = {
      {"DELETE FROM hkt_auth_sessions WHERE expires_at<=?", &report.expired_sessions},
      {"DELETE FROM hkt_organization_invitations WHERE expires_at<=?", &report.expired_invitations},
      {"DELETE FROM hkt_break_glass WHERE expires_at<=?", &report.expired_break_glass},
  };
  for (const auto& [sql, count] : expired) {
    auto deleted = authsqlite::Run(ctx, **db, sql, {Int(now_s)});
    if (!deleted) return Fail("identity: prune expired security state");
    *count = *deleted;
  }

  // The counts are returned only after the commit succeeds, so a report never describes deletions
  // that were rolled back.
  if (!tx->Commit()) return Fail("identity: commit evidence retention");
  return report;
}

}  // namespace skelmir::identity
