// Alert evaluation: one pass over the due rules, each claimed, its saved
// query run outside the control lock, and the outcome recorded with any
// incident change in one transaction.

#include <string>
#include <utility>
#include <vector>

#include "base/sqlite_args.h"
#include "storage/record_helpers.h"
#include "storage/record_store.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// Upper bound on the rules taken by one pass. With 70 rules due, a pass takes the 64 oldest and
// the other 6 stay due for the next one.
constexpr int64_t kRulesPerPass = 64;

// Only the key of a due rule is kept from the listing. The rule itself is read again under a later
// lock, since it may have been edited, disabled or claimed by then.
struct DueRule {
  std::string organization_id;
  std::string id;
};

// What RecordResult did. An incident with changed=false is one that matched again without a change
// of state; without a match and without an open incident both members keep their defaults.
struct Recorded {
  bool changed = false;
  std::optional<Incident> incident;
};

// Marks a rule that cannot be read and makes it due again after its stored
// interval, so one broken row neither stops the pass nor runs every pass.
// False when the rule was not due any more (skipped).
base::Result<bool> MarkRuleUnavailable(const base::Context& ctx, base::SqliteDb& db,
                                       const DueRule& due, base::Time now,
                                       const std::string& now_text) {
  // One day is the fallback when the stored interval can't be read or lies outside 15 to 86400
  // seconds. A failure of this lookup is therefore not an error of its own.
  int64_t seconds = 86400;
  {
    auto st = db.PrepareCached(
        "SELECT evaluation_interval_seconds FROM alert_rules WHERE organization_id=? AND id=?");
    if (st && base::BindArgs(**st, {due.organization_id, due.id})) {
      auto row = (*st)->Step(ctx);
      if (row && *row) {
        int64_t stored = (*st)->ColumnInt64(0);
        if (stored >= 15 && stored <= 86400) seconds = stored;
      }
    }
  }
  // The due condition is repeated here, so a rule disabled or rescheduled since the listing is
  // left alone and the change count is 0.
  auto st = db.PrepareCached(
      "UPDATE alert_rules SET next_evaluation_at=?,last_evaluated_at=?,last_result=NULL,"
      "last_error='rule_unavailable' WHERE organization_id=? AND id=? AND enabled=1 AND "
      "next_evaluation_at<=?");
  if (!st ||
      !base::BindArgs(**st, {StorageTime(now.Add(seconds * base::kSecond)), now_text,
                             due.organization_id, due.id, now_text}) ||
      !(*st)->Run(ctx)) {
    return base::Fail("record alert rule failure");
  }
  return db.Changes() == 1;
}

// Inserts the incident and its "opened" event. It opens no transaction itself and relies on the
// one in RecordResult to keep the two together.
base::Status OpenIncident(const base::Context& ctx, base::SqliteDb& db, base::RandomSource& random,
                          const AlertRule& rule, base::Time now, Incident& out) {
  auto id = StorageID(random, "incident");
  if (!id) return base::Fail(id.error());
  out = Incident{};
  out.organization_id = rule.organization_id;
  out.id = std::move(*id);
  out.rule_id = rule.id;
  // The first match counts as one. A rule that requires 1 match fires at once; one that requires 3
  // starts pending and fires on the third match in a row.
  out.state = std::string(rule.required_consecutive == 1 ? kIncidentFiring : kIncidentPending);
  out.severity = rule.severity;
  out.title = rule.name;
  out.consecutive_matches = 1;
  out.started_at = out.last_observed_at = out.updated_at = now;
  std::string now_text = StorageTime(now);
  auto st = db.PrepareCached(
      "INSERT INTO incidents(organization_id,id,version,rule_id,state,severity,title,"
      "consecutive_matches,started_at,last_observed_at,updated_at) "
      "VALUES(?,?,1,?,?,?,?,1,?,?,?)");
  if (!st ||
      !base::BindArgs(**st, {out.organization_id, out.id, out.rule_id, out.state, out.severity,
                             out.title, now_text, now_text, now_text}) ||
      !(*st)->Run(ctx)) {
    return base::Fail("open incident");
  }
  return records::AppendIncidentEvent(ctx, db, out.organization_id, out.id, "opened", "system",
                                      now);
}

// Another match of an open incident; the event to append, if any.
base::Result<std::string> ObserveMatch(const base::Context& ctx, base::SqliteDb& db,
                                       const AlertRule& rule, Incident& incident, base::Time now) {
  // Counted in whatever state the open incident is, so matches during a silence add to the total
  // as well.
  incident.consecutive_matches += 1;
  incident.last_observed_at = now;
  incident.updated_at = now;
  std::string event;
  // With 3 required matches, a count of 2 stays pending and 3 promotes. The comparison is >=
  // because the rule is read anew for each evaluation and an edit may have lowered the requirement
  // below the count already reached.
  if (incident.state == kIncidentPending &&
      incident.consecutive_matches >= rule.required_consecutive) {
    incident.state = std::string(kIncidentFiring);
    event = "promoted";
  } else if (incident.state == kIncidentSilenced && incident.silenced_until &&
             !now.Before(*incident.silenced_until)) {
    incident.state = std::string(kIncidentFiring);
    incident.silenced_by.clear();
    incident.silenced_until.reset();
    event = "unsilenced";
  }
  std::string now_text = StorageTime(now);
  auto st = db.PrepareCached(
      "UPDATE incidents SET state=?,consecutive_matches=?,last_observed_at=?,silenced_by=?,"
      "silenced_until=?,updated_at=? WHERE organization_id=? AND id=?");
  if (!st || !(*st)->BindText(1, incident.state) ||
      !(*st)->BindInt64(2, incident.consecutive_matches) || !(*st)->BindText(3, now_text) ||
      !BindOptionalText(**st, 4, incident.silenced_by) ||
      !BindOptionalTime(**st, 5, incident.silenced_until) || !(*st)->BindText(6, now_text) ||
      !(*st)->BindText(7, incident.organization_id) || !(*st)->BindText(8, incident.id) ||
      !(*st)->Run(ctx)) {
    return base::Fail("update incident observation");
  }
  return event;
}

// Stores the outcome of a query that ran, then opens, updates or resolves the incident depending
// on whether the rule matched and whether an incident is open. The caller holds the control lock.
// Every error returns before the commit.
base::Result<Recorded> RecordResult(const base::Context& ctx, base::SqliteDb& db,
                                    base::RandomSource& random, const AlertRule& rule,
                                    int64_t rows, bool matched, base::Time now) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the open incident between the read below and the write that depends on it.
  auto tx = db.BeginImmediate(ctx);
  if (!tx) return base::Fail("begin alert evaluation");
  {
    auto st = db.PrepareCached(
        "UPDATE alert_rules SET last_evaluated_at=?,last_result=?,last_error='' WHERE "
        "organization_id=? AND id=?");
    if (!st ||
        !base::BindArgs(**st, {StorageTime(now), rows, rule.organization_id, rule.id}) ||
        !(*st)->Run(ctx)) {
      return base::Fail("record alert evaluation");
    }
  }
  auto open = records::ReadOpenIncident(ctx, db, rule.organization_id, rule.id);
  if (!open) return base::Fail(open.error());
  Recorded out;
  if (matched && !*open) {
    Incident incident;
    if (auto s = OpenIncident(ctx, db, random, rule, now, incident); !s) return base::Fail(s.error());
    out = {true, std::move(incident)};
  } else if (matched) {
    Incident incident = std::move(**open);
    auto event = ObserveMatch(ctx, db, rule, incident, now);
    if (!event) return base::Fail(event.error());
    if (!event->empty()) {
      if (auto s = records::AppendIncidentEvent(ctx, db, rule.organization_id, incident.id,
                                                *event, "system", now);
          !s) {
        return base::Fail(s.error());
      }
    }
    // The incident is reported even when no event was appended, so the caller still learns its id
    // and state.
    out = {!event->empty(), std::move(incident)};
  } else if (*open) {
    // A single evaluation without a match resolves the open incident, even a pending one. This is
    // what makes the matches consecutive.
    Incident incident = std::move(**open);
    if (auto s = records::ResolveIncident(ctx, db, incident, "system", now); !s) {
      return base::Fail(s.error());
    }
    out = {true, std::move(incident)};
  }
  if (!tx->Commit()) return base::Fail("commit alert evaluation");
  return out;
}

}  // namespace

// Lists the due rules under the control lock, then handles them one by one: claim under the lock,
// query without it, record under it again. A rule or query that can't be read becomes an
// evaluation with an error text and the pass goes on; a failure to lock, list, claim or record
// ends the pass.
AlertPassResult Store::EvaluateDueAlertRules(const base::Context& ctx, AlertQueryEngine& engine,
                                             const query::Budget& budget, base::Time now) {
  AlertPassResult pass;
  // Evaluations finished before the failure stay in the returned pass next to the error.
  auto fail = [&](base::Error error) {
    pass.error = std::move(error);
    return std::move(pass);
  };
  if (now.IsZero()) return fail(base::Error::New("alert evaluation time is required"));
  now = now.UTC();
  const std::string now_text = StorageTime(now);

  std::vector<DueRule> due;
  {
    auto lock = LockControl();
    if (!lock) return fail(lock.error());
    // Due times are compared and ordered as text, so StorageTime must give text that sorts in time
    // order. Organization and id break ties, which makes the order repeatable.
    auto st = control_.PrepareCached(
        "SELECT organization_id,id FROM alert_rules WHERE enabled=1 AND next_evaluation_at<=? "
        "ORDER BY next_evaluation_at,organization_id,id LIMIT ?");
    if (!st || !base::BindArgs(**st, {now_text, kRulesPerPass})) {
      return fail(base::Error::New("list due alert rules"));
    }
    while (true) {
      auto row = (*st)->Step(ctx);
      if (!row) return fail(base::Error::New("list due alert rules"));
      if (!*row) break;
      due.push_back({(*st)->ColumnText(0), (*st)->ColumnText(1)});
    }
  }

  for (const DueRule& entry : due) {
    // Qualified because inside a Store member the plain name AlertRule finds the method of that
    // name, not the type.
    storage::AlertRule rule;
    storage::SavedQuery saved;
    bool have_query = false;
    {
      auto lock = LockControl();
      if (!lock) return fail(lock.error());
      auto read = records::ReadAlertRule(ctx, control_, entry.organization_id, entry.id);
      if (!read) {
        auto marked = MarkRuleUnavailable(ctx, control_, entry, now, now_text);
        if (!marked) return fail(marked.error());
        if (*marked) {
          pass.evaluations.push_back({entry.id, entry.organization_id, false, 0, "", "", false,
                                      std::string(kRuleUnavailable)});
        }
        continue;
      }
      rule = std::move(*read);
      // The claim moves the due time before the query runs, so a slow or failing query is not
      // repeated until the next interval. The interval counts from this pass and not from the old
      // due time: a 15 second rule due at 0 but run at 20 is next due at 35, with no catching up.
      auto claim = control_.PrepareCached(
          "UPDATE alert_rules SET next_evaluation_at=? WHERE organization_id=? AND id=? AND "
          "enabled=1 AND next_evaluation_at<=?");
      if (!claim ||
          !base::BindArgs(**claim, {StorageTime(now.Add(rule.evaluation_interval)),
                                    rule.organization_id, rule.id, now_text}) ||
          !(*claim)->Run(ctx)) {
        return fail(base::Error::New("claim alert rule evaluation"));
      }
      // No row changed means the rule was disabled or claimed since it was listed, so it is passed
      // over without an evaluation.
      if (control_.Changes() != 1) continue;
      auto q = records::ReadSavedQuery(ctx, control_, rule.organization_id, rule.saved_query_id);
      if (q) {
        saved = std::move(*q);
        have_query = true;
      }
    }

    // Starts as a failure, so a saved query that can't be read takes the same path below as a
    // query that fails.
    base::Result<query::Result> result = base::Fail("query unavailable");
    if (have_query) {
      // The organization comes from the rule; the saved query only narrows the scope within it.
      query::Scope scope{rule.organization_id, saved.scope.project_id, saved.scope.environment_id,
                         saved.scope.service_id, false};
      result = engine.Query(ctx, saved.ast, scope, budget, now);
    }

    auto lock = LockControl();
    if (!lock) return fail(lock.error());
    // A failed query says nothing about matches. The incident is left as it is, neither counted up
    // nor resolved, and last_result becomes NULL instead of 0.
    if (!result) {
      auto st = control_.PrepareCached(
          "UPDATE alert_rules SET last_evaluated_at=?,last_result=NULL,"
          "last_error='query_unavailable' WHERE organization_id=? AND id=?");
      if (!st || !base::BindArgs(**st, {now_text, rule.organization_id, rule.id}) ||
          !(*st)->Run(ctx)) {
        return fail(base::Error::New("record alert rule failure"));
      }
      pass.evaluations.push_back({rule.id, rule.organization_id, false, 0, "", "", false,
                                  std::string(kQueryUnavailable)});
      continue;
    }
    int64_t rows = static_cast<int64_t>(result->rows.size());
    // The minimum is inclusive: with a minimum of 5, 5 rows match and 4 do not.
    bool matched = rows >= rule.minimum_matches;
    auto recorded = RecordResult(ctx, control_, *random_, rule, rows, matched, now);
    if (!recorded) return fail(recorded.error());
    AlertEvaluation evaluation{rule.id, rule.organization_id, matched, rows, "", "",
                               recorded->changed, ""};
    // Without an incident the id and state stay empty, which is how a quiet rule is reported.
    if (recorded->incident) {
      evaluation.incident_id = recorded->incident->id;
      evaluation.incident_state = recorded->incident->state;
    }
    pass.evaluations.push_back(std::move(evaluation));
  }
  return pass;
}

}  // namespace skelmir::storage
