// Alert rules: which saved query to watch, how often, and when it fires.

#include <string>
#include <utility>
#include <vector>

#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "storage/record_helpers.h"
#include "storage/record_store.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// Limits in seconds, both inclusive. MarkRuleUnavailable accepts the same range when it reads an
// interval without the rest of the rule, so the two must change together.
constexpr int64_t kMinIntervalSeconds = 15;
constexpr int64_t kMaxIntervalSeconds = 86400;

// The accepted severities are a closed set, checked on input and again on stored rows. Dropping
// one would make existing rules with that value unreadable.
bool ValidSeverity(std::string_view s) {
  return s == "information" || s == "warning" || s == "critical";
}

// Only whole seconds pass, because the column holds an integer number of seconds: 15.5 seconds
// would otherwise be stored as 15.
bool ValidInterval(base::Duration d) {
  return d % base::kSecond == 0 && d >= kMinIntervalSeconds * base::kSecond &&
         d <= kMaxIntervalSeconds * base::kSecond;
}

// Checks everything that needs no database access, before the lock is taken. An id with revision 0
// is refused, since revision 0 selects the insert, where new rules get a generated id.
bool ValidRuleInput(const AlertRuleInput& in, base::Time now) {
  return model::ValidID(in.organization_id) && model::ValidID(in.actor_user_id) &&
         model::ValidID(in.saved_query_id) && BoundedText(in.name, kMaxNameBytes, false) &&
         BoundedText(in.description, kMaxDescriptionBytes, true) && in.minimum_matches >= 1 &&
         in.minimum_matches <= kMaxRowCap && in.required_consecutive >= 1 &&
         in.required_consecutive <= 10 && ValidInterval(in.evaluation_interval) && !now.IsZero() &&
         ValidSeverity(in.severity) && (in.id.empty() || in.expected_revision != 0);
}

// Applied to each row read back, with the limits used for input plus those on stored fields. The
// update time may equal the creation time, as it does in a new rule, but not precede it. A new
// error code must be added here, or the rules that carry it can no longer be read.
bool ValidStoredRule(const AlertRule& r) {
  return r.version == 1 && r.revision >= 1 && model::ValidID(r.organization_id) &&
         model::ValidID(r.id) && model::ValidID(r.saved_query_id) &&
         model::ValidID(r.created_by) && model::ValidID(r.updated_by) &&
         BoundedText(r.name, kMaxNameBytes, false) &&
         BoundedText(r.description, kMaxDescriptionBytes, true) && ValidSeverity(r.severity) &&
         r.minimum_matches >= 1 && r.minimum_matches <= kMaxRowCap &&
         r.required_consecutive >= 1 && r.required_consecutive <= 10 &&
         ValidInterval(r.evaluation_interval) && !r.next_evaluation_at.IsZero() &&
         !r.created_at.IsZero() && !r.updated_at.Before(r.created_at) &&
         (r.last_error.empty() || r.last_error == kQueryUnavailable ||
          r.last_error == kRuleUnavailable);
}

}  // namespace

namespace records {

// Reads and validates one rule; the Store methods call it with the control lock held. A missing
// row, a time that can't be parsed and a value out of range all come back as errors. The
// evaluation pass treats any of them as an unavailable rule.
base::Result<AlertRule> ReadAlertRule(const base::Context& ctx, base::SqliteDb& db,
                                      std::string_view organization_id, std::string_view id) {
  if (!model::ValidID(organization_id) || !model::ValidID(id)) {
    return base::Fail("alert rule identity is invalid");
  }
  auto st = db.PrepareCached(
      "SELECT version,revision,name,description,saved_query_id,severity,minimum_matches,"
      "required_consecutive,evaluation_interval_seconds,enabled,last_evaluated_at,"
      "next_evaluation_at,last_result,last_error,created_by,updated_by,created_at,updated_at "
      "FROM alert_rules WHERE organization_id=? AND id=?");
  if (!st || !base::BindArgs(**st, {organization_id, id})) return base::Fail("read alert rule");
  auto row = (*st)->Step(ctx);
  if (!row) return base::Fail("read alert rule");
  if (!*row) return base::Fail("alert rule not found");
  const base::Statement& s = **st;
  AlertRule r;
  r.organization_id = std::string(organization_id);
  r.id = std::string(id);
  r.version = s.ColumnInt64(0);
  r.revision = s.ColumnInt64(1);
  r.name = s.ColumnText(2);
  r.description = s.ColumnText(3);
  r.saved_query_id = s.ColumnText(4);
  r.severity = s.ColumnText(5);
  r.minimum_matches = s.ColumnInt64(6);
  r.required_consecutive = s.ColumnInt64(7);
  int64_t seconds = s.ColumnInt64(8);
  // The range is checked before multiplying, so a huge stored number can't overflow. Anything
  // outside becomes -1, which ValidInterval refuses; 0 to 14 seconds pass here and are refused
  // there too.
  r.evaluation_interval = (seconds >= 0 && seconds <= kMaxIntervalSeconds)
                              ? seconds * base::kSecond
                              : base::Duration(-1);
  r.enabled = s.ColumnInt64(9) == 1;
  // NULL until the rule has been evaluated for the first time.
  if (!s.IsNull(10)) {
    auto t = ParseStorageTime(s.ColumnText(10));
    if (!t) return base::Fail("stored alert rule evaluation time is invalid");
    r.last_evaluated_at = *t;
  }
  // NULL before the first evaluation and after a failed one, so an unset result differs from 0
  // rows.
  if (!s.IsNull(12)) r.last_result = s.ColumnInt64(12);
  r.last_error = s.ColumnText(13);
  r.created_by = s.ColumnText(14);
  r.updated_by = s.ColumnText(15);
  auto next = ParseStorageTime(s.ColumnText(11));
  auto created = ParseStorageTime(s.ColumnText(16));
  auto updated = ParseStorageTime(s.ColumnText(17));
  if (!next || !created || !updated) return base::Fail("stored alert rule is invalid");
  r.next_evaluation_at = *next;
  r.created_at = *created;
  r.updated_at = *updated;
  if (!ValidStoredRule(r)) return base::Fail("stored alert rule is invalid");
  return r;
}

}  // namespace records

// Creates a rule when expected_revision is 0 and otherwise updates the one with that revision.
// Both paths set the next evaluation to now, so a new or edited rule that is enabled is due at
// once, whatever was left of its old interval.
base::Result<AlertRule> Store::SaveAlertRule(const base::Context& ctx,
                                             const AlertRuleInput& input, base::Time now) {
  if (!ValidRuleInput(input, now)) return base::Fail("alert rule input is invalid");
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  // Looked up within the rule's own organization and under the same lock as the write below, so a
  // rule can't be saved against another organization's query.
  if (!records::ReadSavedQuery(ctx, control_, input.organization_id, input.saved_query_id)) {
    return base::Fail("alert rule saved query is unavailable");
  }
  std::string id = input.id;
  if (id.empty()) {
    auto fresh = StorageID(*random_, "rule");
    if (!fresh) return base::Fail(fresh.error());
    id = std::move(*fresh);
  }
  std::string now_text = StorageTime(now);
  // Exact, since the input check admitted whole seconds only.
  int64_t interval_seconds = input.evaluation_interval / base::kSecond;
  int64_t enabled = input.enabled ? 1 : 0;
  if (input.expected_revision != 0) {
    // A negative revision gets past the test for 0 and is stopped here.
    if (!model::ValidID(id) || input.expected_revision < 1) {
      return base::Fail("alert rule revision input is invalid");
    }
    // The revision in the condition guards against lost edits. If two users both read revision 4,
    // the first save makes it 5 and the second finds no row. The last evaluation time, result and
    // error are not in the list, so they survive an edit.
    auto st = control_.PrepareCached(
        "UPDATE alert_rules SET revision=revision+1,name=?,description=?,saved_query_id=?,"
        "severity=?,minimum_matches=?,required_consecutive=?,evaluation_interval_seconds=?,"
        "enabled=?,next_evaluation_at=?,updated_by=?,updated_at=? "
        "WHERE organization_id=? AND id=? AND revision=?");
    if (!st ||
        !base::BindArgs(**st, {input.name, input.description, input.saved_query_id,
                               input.severity, input.minimum_matches, input.required_consecutive,
                               interval_seconds, enabled, now_text, input.actor_user_id, now_text,
                               input.organization_id, id, input.expected_revision}) ||
        !(*st)->Run(ctx)) {
      return base::Fail("save alert rule");
    }
    // An unknown id or another organization's rule also changes no row and gives the same error as
    // a stale revision.
    if (control_.Changes() != 1) return base::Fail("alert rule revision conflict");
  } else {
    // A new rule starts at revision 1, which its first update must name, and with no evaluation
    // recorded.
    auto st = control_.PrepareCached(
        "INSERT INTO alert_rules(organization_id,id,version,revision,name,description,"
        "saved_query_id,severity,minimum_matches,required_consecutive,"
        "evaluation_interval_seconds,enabled,last_evaluated_at,next_evaluation_at,last_result,"
        "last_error,created_by,updated_by,created_at,updated_at) "
        "VALUES(?,?,1,1,?,?,?,?,?,?,?,?,NULL,?,NULL,'',?,?,?,?)");
    if (!st ||
        !base::BindArgs(**st, {input.organization_id, id, input.name, input.description,
                               input.saved_query_id, input.severity, input.minimum_matches,
                               input.required_consecutive, interval_seconds, enabled, now_text,
                               input.actor_user_id, input.actor_user_id, now_text, now_text}) ||
        !(*st)->Run(ctx)) {
      return base::Fail("save alert rule");
    }
  }
  // Reading the row back returns the new revision and the kept evaluation fields, and puts the
  // stored row through the same validation as later reads.
  return records::ReadAlertRule(ctx, control_, input.organization_id, id);
}

base::Result<AlertRule> Store::AlertRule(const base::Context& ctx,
                                         std::string_view organization_id, std::string_view id) {
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  return records::ReadAlertRule(ctx, control_, organization_id, id);
}

// Lists the rules of one organization by name, with the id deciding between equal names. One lock
// covers both steps, so the ids stay valid while the rules are read.
base::Result<std::vector<AlertRule>> Store::AlertRules(const base::Context& ctx,
                                                       std::string_view organization_id) {
  if (!model::ValidID(organization_id)) return base::Fail("invalid organization identifier");
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  // The ids are collected first and the listing statement goes out of scope before ReadAlertRule
  // runs its own statement for each.
  std::vector<std::string> ids;
  {
    auto st = control_.PrepareCached(
        "SELECT id FROM alert_rules WHERE organization_id=? ORDER BY name,id");
    if (!st || !(*st)->BindText(1, organization_id)) return base::Fail("list alert rules");
    while (true) {
      auto row = (*st)->Step(ctx);
      if (!row) return base::Fail("list alert rules");
      if (!*row) break;
      ids.push_back((*st)->ColumnText(0));
    }
  }
  std::vector<storage::AlertRule> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto rule = records::ReadAlertRule(ctx, control_, organization_id, id);
    // One unreadable rule fails the whole list, whereas an evaluation pass marks such a rule and
    // goes on.
    if (!rule) return base::Fail(rule.error());
    out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace skelmir::storage
