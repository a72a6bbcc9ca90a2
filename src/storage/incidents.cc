// Incidents: the row reader and its checks, the shared steps of evaluation
// and manual actions, the inbox and the manual transitions.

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

// ScanIncident reads these by position, 0 for organization_id through 15 for updated_at. Adding or
// moving a column here means renumbering there.
constexpr std::string_view kIncidentColumns =
    "organization_id,id,version,rule_id,state,severity,title,consecutive_matches,started_at,"
    "last_observed_at,acknowledged_by,acknowledged_at,silenced_by,silenced_until,resolved_at,"
    "updated_at";

// Equal to 720 hours. A silence may end exactly this long after now, but no later.
constexpr base::Duration kMaxSilence = 30 * 24 * base::kHour;

bool ValidState(std::string_view s) {
  return s == kIncidentPending || s == kIncidentFiring || s == kIncidentAcknowledged ||
         s == kIncidentSilenced || s == kIncidentResolved;
}

// An absent time passes, and so does one equal to start.
bool NotBefore(const std::optional<base::Time>& t, base::Time start) {
  return !t || !t->Before(start);
}

// Checks a row after it is read, so that callers can rely on these rules. Because a failing row
// turns the read into an error, code that writes incidents must keep every rule here, or the row
// becomes unreadable.
bool ValidIncident(const Incident& i) {
  if (i.version != 1 || !model::ValidID(i.organization_id) || !model::ValidID(i.id) ||
      !model::ValidID(i.rule_id) || !ValidState(i.state) ||
      !(i.severity == "information" || i.severity == "warning" || i.severity == "critical") ||
      !BoundedText(i.title, kMaxNameBytes, false) || i.consecutive_matches < 0 ||
      i.started_at.IsZero() || i.last_observed_at.Before(i.started_at) ||
      i.updated_at.Before(i.started_at)) {
    return false;
  }
  // Who and when must be both present or both absent. With acknowledged_by "user-2" and no time,
  // the test is false != true, so the incident is rejected; with neither, it is true != true and
  // passes.
  if (i.acknowledged_by.empty() != !i.acknowledged_at.has_value() ||
      i.silenced_by.empty() != !i.silenced_until.has_value()) {
    return false;
  }
  if (!i.acknowledged_by.empty() && !model::ValidID(i.acknowledged_by)) return false;
  if (!i.silenced_by.empty() && !model::ValidID(i.silenced_by)) return false;
  if (!NotBefore(i.acknowledged_at, i.started_at) || !NotBefore(i.resolved_at, i.started_at)) {
    return false;
  }
  // A state requires its own timestamp, but not the reverse: a silenced or resolved incident may
  // still carry an earlier acknowledgement.
  if (i.state == kIncidentAcknowledged && !i.acknowledged_at) return false;
  if (i.state == kIncidentSilenced && !i.silenced_until) return false;
  if (i.state == kIncidentResolved && !i.resolved_at) return false;
  return true;
}

// Reads the current row of a statement selecting kIncidentColumns.
base::Result<Incident> ScanIncident(const base::Statement& s) {
  Incident i;
  i.organization_id = s.ColumnText(0);
  i.id = s.ColumnText(1);
  i.version = s.ColumnInt64(2);
  i.rule_id = s.ColumnText(3);
  i.state = s.ColumnText(4);
  i.severity = s.ColumnText(5);
  i.title = s.ColumnText(6);
  i.consecutive_matches = s.ColumnInt64(7);
  // The helpers below cannot return from the function, so they clear this flag, which is tested
  // once after the last column.
  bool times_ok = true;
  auto required = [&](int col, base::Time& out) {
    auto t = ParseStorageTime(s.ColumnText(col));
    if (!t) times_ok = false;
    else out = *t;
  };
  // NULL leaves the field empty and is fine; text that is present but does not parse makes the
  // whole row invalid.
  auto optional = [&](int col, std::optional<base::Time>& out) {
    if (s.IsNull(col)) return;
    auto t = ParseStorageTime(s.ColumnText(col));
    if (!t) times_ok = false;
    else out = *t;
  };
  required(8, i.started_at);
  required(9, i.last_observed_at);
  i.acknowledged_by = s.ColumnText(10);
  optional(11, i.acknowledged_at);
  i.silenced_by = s.ColumnText(12);
  optional(13, i.silenced_until);
  optional(14, i.resolved_at);
  required(15, i.updated_at);
  // The flag is tested first, since a time that failed to parse still holds its default and would
  // make the order checks meaningless.
  if (!times_ok || !ValidIncident(i)) return base::Fail("stored incident is invalid");
  return i;
}

// Shared by the two lookups below. `where` is pasted into the SQL, so it must be a fixed condition
// with exactly two placeholders, organization first and key second, and never caller data. No row
// gives an empty optional, which keeps absence apart from a failed read. If several rows match,
// just the first is read.
base::Result<std::optional<Incident>> ReadOneIncident(const base::Context& ctx,
                                                      base::SqliteDb& db, std::string_view where,
                                                      std::string_view organization_id,
                                                      std::string_view key) {
  auto st = db.PrepareCached("SELECT " + std::string(kIncidentColumns) + " FROM incidents WHERE " +
                             std::string(where));
  if (!st || !base::BindArgs(**st, {organization_id, key})) return base::Fail("read incident");
  auto row = (*st)->Step(ctx);
  if (!row) return base::Fail("read incident");
  if (!*row) return std::optional<Incident>();
  auto incident = ScanIncident(**st);
  if (!incident) return base::Fail(incident.error());
  return std::optional<Incident>(std::move(*incident));
}

}  // namespace

namespace records {

// Takes no lock itself. TransitionIncident calls it with the control lock held and a transaction
// open, so the row cannot change before it is updated.
base::Result<std::optional<Incident>> ReadIncident(const base::Context& ctx, base::SqliteDb& db,
                                                   std::string_view organization_id,
                                                   std::string_view id) {
  return ReadOneIncident(ctx, db, "organization_id=? AND id=?", organization_id, id);
}

// Looks up by rule rather than by incident id. Pending, firing, acknowledged and silenced all
// count as open; the literal in the condition must stay equal to kIncidentResolved.
base::Result<std::optional<Incident>> ReadOpenIncident(const base::Context& ctx,
                                                       base::SqliteDb& db,
                                                       std::string_view organization_id,
                                                       std::string_view rule_id) {
  return ReadOneIncident(ctx, db, "organization_id=? AND rule_id=? AND state!='resolved'",
                         organization_id, rule_id);
}

// Numbers events per incident, starting from 1. The number is read first and inserted second, so
// both statements need to run in one write transaction; otherwise two writers could pick the same
// sequence.
base::Status AppendIncidentEvent(const base::Context& ctx, base::SqliteDb& db,
                                 std::string_view organization_id, std::string_view incident_id,
                                 std::string_view event, std::string_view actor, base::Time now) {
  int64_t sequence = 0;
  {
    // With no events MAX is NULL, COALESCE makes it 0 and the first event gets 1; with events 1 to
    // 3 stored the next gets 4.
    auto st = db.PrepareCached(
        "SELECT COALESCE(MAX(sequence),0)+1 FROM incident_events WHERE organization_id=? AND "
        "incident_id=?");
    if (!st || !base::BindArgs(**st, {organization_id, incident_id})) {
      return base::Fail("sequence incident event");
    }
    // An aggregate without GROUP BY yields one row even for an empty table, so a missing row is
    // treated as a failure.
    auto row = (*st)->Step(ctx);
    if (!row || !*row) return base::Fail("sequence incident event");
    sequence = (*st)->ColumnInt64(0);
  }
  auto st = db.PrepareCached(
      "INSERT INTO incident_events(organization_id,incident_id,sequence,event,actor,created_at) "
      "VALUES(?,?,?,?,?,?)");
  if (!st ||
      !base::BindArgs(**st, {organization_id, incident_id, sequence, event, actor,
                             StorageTime(now)}) ||
      !(*st)->Run(ctx)) {
    return base::Fail("append incident event");
  }
  return base::Ok();
}

// Marks the incident resolved and appends the event; the caller supplies the transaction that
// holds the two together. The UPDATE does not check the current state, so the caller must rule out
// an incident that is already resolved. `incident` is changed before the SQL runs, so after an
// error it must not be taken as the stored state. Acknowledgement and silence fields are left as
// they were.
base::Status ResolveIncident(const base::Context& ctx, base::SqliteDb& db, Incident& incident,
                             std::string_view actor, base::Time now) {
  now = now.UTC();
  incident.state = std::string(kIncidentResolved);
  incident.resolved_at = now;
  incident.updated_at = now;
  std::string now_text = StorageTime(now);
  auto st = db.PrepareCached(
      "UPDATE incidents SET state='resolved',resolved_at=?,updated_at=? WHERE organization_id=? "
      "AND id=?");
  if (!st ||
      !base::BindArgs(**st, {now_text, now_text, incident.organization_id, incident.id}) ||
      !(*st)->Run(ctx)) {
    return base::Fail("resolve incident");
  }
  return AppendIncidentEvent(ctx, db, incident.organization_id, incident.id, "resolved", actor,
                             now);
}

}  // namespace records

// Lists one organization's incidents for the inbox, running the same statement once per state and
// appending the rows, so the order of kInboxStates is the order of the result.
base::Result<std::vector<Incident>> Store::Incidents(const base::Context& ctx,
                                                     std::string_view organization_id,
                                                     bool include_resolved, int64_t limit) {
  if (!model::ValidID(organization_id) || limit < 1 || limit > 1000) {
    return base::Fail("incident list input is invalid");
  }
  // The inbox order is firing, pending, acknowledged, silenced, resolved,
  // each state newest first: one index range per state, read in that order
  // until the limit is reached, so the many resolved rows of a long-lived
  // organization are never sorted as a whole.
  static constexpr std::string_view kInboxStates[] = {
      kIncidentFiring, kIncidentPending, kIncidentAcknowledged, kIncidentSilenced,
      kIncidentResolved};
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  // The id breaks ties between equal update times, which keeps the order stable from call to call.
  auto st = control_.PrepareCached("SELECT " + std::string(kIncidentColumns) +
                                   " FROM incidents WHERE organization_id=? AND state=? "
                                   "ORDER BY updated_at DESC,id LIMIT ?");
  if (!st) return base::Fail("list incidents");
  std::vector<Incident> out;
  for (std::string_view state : kInboxStates) {
    // Leaving the loop is correct only because resolved is the last entry in kInboxStates.
    if (state == kIncidentResolved && !include_resolved) break;
    // The limit covers the whole list: with a limit of 10 and 7 rows already read, the next state
    // may add at most 3.
    const int64_t remaining = limit - static_cast<int64_t>(out.size());
    if (remaining == 0) break;
    (*st)->Reset();
    if (!base::BindArgs(**st, {organization_id, state, remaining})) {
      return base::Fail("list incidents");
    }
    while (true) {
      auto row = (*st)->Step(ctx);
      if (!row) return base::Fail("list incidents");
      if (!*row) break;
      auto incident = ScanIncident(**st);
      // One invalid row fails the whole list rather than being left out silently.
      if (!incident) return base::Fail(incident.error());
      out.push_back(std::move(*incident));
    }
  }
  return out;
}

// Applies a manual action: reads the incident, changes the copy in memory, then writes the row and
// its event in one transaction. A return before Commit reports an error and leaves the stored
// incident as it was. Resolving has its own writer, while acknowledge and silence share the UPDATE
// further down.
base::Result<Incident> Store::TransitionIncident(const base::Context& ctx,
                                                 std::string_view organization_id,
                                                 std::string_view incident_id,
                                                 std::string_view action,
                                                 std::string_view actor_user_id,
                                                 std::optional<base::Time> silence_end,
                                                 base::Time now) {
  if (!model::ValidID(organization_id) || !model::ValidID(incident_id) ||
      !model::ValidID(actor_user_id) || now.IsZero()) {
    return base::Fail("incident transition input is invalid");
  }
  now = now.UTC();
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  // The write lock is taken before the read, so the state checked below is still the stored state
  // when the update runs.
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail("begin incident transition");
  auto found = records::ReadIncident(ctx, control_, organization_id, incident_id);
  // A failed read and a missing incident both report "not found", and so does an id that belongs
  // to another organization.
  if (!found || !*found) return base::Fail("incident not found");
  Incident incident = std::move(**found);
  // Tested before the action name, so even an unknown action on a resolved incident gets this
  // message.
  if (incident.state == kIncidentResolved) return base::Fail("resolved incident cannot transition");
  // Stays empty for "resolve", where ResolveIncident has already written the row and the event;
  // the block below would otherwise log a second event.
  std::string event;
  if (action == "acknowledge") {
    incident.state = std::string(kIncidentAcknowledged);
    incident.acknowledged_by = std::string(actor_user_id);
    incident.acknowledged_at = now;
    // Acknowledging ends a silence. Name and time are cleared together because ValidIncident
    // refuses one without the other.
    incident.silenced_by.clear();
    incident.silenced_until.reset();
    event = "acknowledged";
  } else if (action == "silence") {
    // The end must lie strictly after now and at most 30 days ahead. The acknowledgement fields
    // are left alone, so a silence keeps an earlier acknowledgement.
    if (!silence_end || !silence_end->After(now) || silence_end->After(now.Add(kMaxSilence))) {
      return base::Fail("incident silence expiry is invalid");
    }
    incident.state = std::string(kIncidentSilenced);
    incident.silenced_by = std::string(actor_user_id);
    incident.silenced_until = silence_end->UTC();
    event = "silenced";
  } else if (action == "resolve") {
    if (auto s = records::ResolveIncident(ctx, control_, incident, actor_user_id, now); !s) {
      return base::Fail(s.error());
    }
  } else {
    return base::Fail("incident action is invalid");
  }
  if (!event.empty()) {
    incident.updated_at = now;
    // Writes the acknowledgement and silence fields in both cases, so values cleared above are
    // cleared in the row too. resolved_at is not set, since a resolved incident was turned away
    // earlier.
    auto st = control_.PrepareCached(
        "UPDATE incidents SET state=?,acknowledged_by=?,acknowledged_at=?,silenced_by=?,"
        "silenced_until=?,updated_at=? WHERE organization_id=? AND id=?");
    if (!st || !(*st)->BindText(1, incident.state) ||
        !BindOptionalText(**st, 2, incident.acknowledged_by) ||
        !BindOptionalTime(**st, 3, incident.acknowledged_at) ||
        !BindOptionalText(**st, 4, incident.silenced_by) ||
        !BindOptionalTime(**st, 5, incident.silenced_until) ||
        !(*st)->BindText(6, StorageTime(now)) || !(*st)->BindText(7, organization_id) ||
        !(*st)->BindText(8, incident_id) || !(*st)->Run(ctx)) {
      return base::Fail("update incident");
    }
    if (auto s = records::AppendIncidentEvent(ctx, control_, organization_id, incident_id, event,
                                              actor_user_id, now);
        !s) {
      return base::Fail(s.error());
    }
  }
  if (!tx->Commit()) return base::Fail("commit incident transition");
  return incident;
}

// Returns the history in sequence order, oldest first. It does not check that the incident exists,
// so an unknown id gives an empty list.
base::Result<std::vector<IncidentEvent>> Store::IncidentEvents(const base::Context& ctx,
                                                               std::string_view organization_id,
                                                               std::string_view incident_id) {
  if (!model::ValidID(organization_id) || !model::ValidID(incident_id)) {
    return base::Fail("incident event identity is invalid");
  }
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto st = control_.PrepareCached(
      "SELECT sequence,event,actor,created_at FROM incident_events WHERE organization_id=? AND "
      "incident_id=? ORDER BY sequence");
  if (!st || !base::BindArgs(**st, {organization_id, incident_id})) {
    return base::Fail("list incident events");
  }
  std::vector<IncidentEvent> out;
  while (true) {
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("list incident events");
    if (!*row) break;
    IncidentEvent e;
    e.sequence = (*st)->ColumnInt64(0);
    e.event = (*st)->ColumnText(1);
    e.actor = (*st)->ColumnText(2);
    // As with incidents, an unreadable time fails the whole call instead of dropping the event.
    auto t = ParseStorageTime((*st)->ColumnText(3));
    if (!t) return base::Fail("stored incident event is invalid");
    e.created_at = *t;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace skelmir::storage
