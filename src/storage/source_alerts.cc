// Admission of the alert transitions that agents evaluate at the edge.

#include "storage/source_alerts.h"

#include <mutex>
#include <string>

#include "base/json_writer.h"
#include "base/sqlite_args.h"
#include "model/alert_transition.h"
#include "storage/record_helpers.h"
#include "storage/record_store.h"
#include "storage/store.h"

namespace skelmir::storage {

// Admits alert transitions reported by agents and answers with an acknowledgement that can be
// written as JSON. A transition is validated and digested, its sender is authenticated, and the
// remaining work runs under a lock for the source, rule and epoch, with the control lock inside
// it. A repeat of a recorded transition is answered first, so an agent can resend even after its
// rule has been disabled. A new one must pass the checks on rule, query scope, evidence and
// sequence, in that order, before the single insert.
std::string SourceAlertTransitionAck::ToJSON() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.StringMember("source_id", source_id);
  w.StringMember("rule_id", rule_id);
  w.Key("rule_revision");
  w.Int(rule_revision);
  w.StringMember("agent_epoch", agent_epoch);
  w.Key("sequence");
  w.Uint(sequence);
  w.StringMember("digest", digest);
  w.BoolMember("duplicate", duplicate);
  w.EndObject();
  return out;
}

namespace {

// The segment named by a transition must be a logs batch of the source's
// organization whose observations lie inside the transition's window.
base::Status CheckEvidence(const base::Context& ctx, base::SqliteDb& db, const Source& source,
                           const model::AlertTransition& t) {
  // A wrong digest, source, stream or batch sequence finds no row and is reported as unavailable,
  // and so is a segment already marked as retiring. Organization, signal and times are compared
  // afterwards and have their own message.
  auto st = db.PrepareCached(
      "SELECT organization_id,signal,first_observed_at,last_observed_at FROM segments WHERE "
      "digest=? AND source_id=? AND stream_id=? AND sequence=? AND retiring_at IS NULL");
  if (!st || !base::BindArgs(**st, {t.segment_digest, source.id, t.stream_id,
                                    static_cast<int64_t>(t.batch_sequence)})) {
    return base::Fail("read source alert evidence");
  }
  auto row = (*st)->Step(ctx);
  if (!row) return base::Fail("read source alert evidence");
  if (!*row) return base::Fail("source alert evidence is unavailable");
  auto first = base::ParseRFC3339((*st)->ColumnText(2));
  auto last = base::ParseRFC3339((*st)->ColumnText(3));
  // The window includes both ends: a window that starts and ends exactly at a segment's one
  // observation passes. The parse results are tested first because the comparisons dereference
  // them.
  if ((*st)->ColumnText(0) != source.scope.organization_id || (*st)->ColumnText(1) != "logs" ||
      !first || !last || t.window_start.After(*first) || t.window_end.Before(*last)) {
    return base::Fail("source alert evidence does not match transition");
  }
  return base::Ok();
}

}  // namespace

base::Result<SourceAlertTransitionAck> Store::RecordSourceAlertTransition(
    const base::Context& ctx, std::string_view credential, const model::AlertTransition& t,
    base::Time now) {
  if (auto s = t.Validate(now); !s) return base::Fail(s.error());
  auto digest = t.Digest();
  if (!digest) return base::Fail(digest.error());
  auto source = Authenticate(ctx, credential);
  if (!source) return base::Fail(source.error());
  // The source id is taken from the authenticated credential, not from the transition. The final
  // false is the duplicate flag, set only on the replay path.
  SourceAlertTransitionAck ack{source->id, t.rule_id,  t.rule_revision, t.agent_epoch,
                               t.sequence, *digest, false};
  // SQLite integers are signed 64-bit, so the sequence is bound in that type.
  const auto sequence = static_cast<int64_t>(t.sequence);

  // Makes reports for one source, rule and epoch take turns. It is taken before the control lock,
  // and code that needs both should keep that order, since taking them the other way round could
  // deadlock.
  std::lock_guard<std::mutex> transition_lock(
      NamedLock("source-alert:" + source->id + ":" + t.rule_id + ":" + t.agent_epoch));
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  {
    auto st = control_.PrepareCached(
        "SELECT transition_digest FROM source_alert_transitions WHERE source_id=? AND "
        "rule_id=? AND rule_revision=? AND agent_epoch=? AND transition_sequence=?");
    if (!st || !base::BindArgs(**st, {source->id, t.rule_id, t.rule_revision, t.agent_epoch,
                                      sequence})) {
      return base::Fail("read source alert transition");
    }
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("read source alert transition");
    if (*row) {
      // The same key with the same digest is a retry. With another digest, such as sequence 7 sent
      // again with a different state, it is a conflict and the first record stands.
      if ((*st)->ColumnText(0) != *digest) {
        return base::Fail("alert transition sequence reused with different content");
      }
      ack.duplicate = true;
      return ack;
    }
  }
  const std::string& organization = source->scope.organization_id;
  auto rule = records::ReadAlertRule(ctx, control_, organization, t.rule_id);
  // The revision must equal the rule's current one, so a transition evaluated under another
  // revision of the rule is refused.
  if (!rule || !rule->enabled || rule->revision != t.rule_revision) {
    return base::Fail("source alert rule is unavailable");
  }
  auto saved = records::ReadSavedQuery(ctx, control_, organization, rule->saved_query_id);
  // All three scope fields must be equal. A query that leaves the service empty is wider than a
  // source with a service, and it is refused.
  if (!saved || saved->ast.signal != "logs" ||
      saved->scope.project_id != source->scope.project_id ||
      saved->scope.environment_id != source->scope.environment_id ||
      saved->scope.service_id != source->scope.service_id) {
    return base::Fail("source alert rule is not scoped to this source");
  }
  if (auto s = CheckEvidence(ctx, control_, *source, t); !s) return base::Fail(s.error());
  {
    // COALESCE turns an empty history into 0, so this query yields a row in either case and a
    // missing row counts as a failure.
    auto st = control_.PrepareCached(
        "SELECT COALESCE(MAX(transition_sequence),0) FROM source_alert_transitions WHERE "
        "source_id=? AND rule_id=? AND rule_revision=? AND agent_epoch=?");
    if (!st || !base::BindArgs(**st, {source->id, t.rule_id, t.rule_revision, t.agent_epoch})) {
      return base::Fail("read source alert transition watermark");
    }
    auto row = (*st)->Step(ctx);
    if (!row || !*row) return base::Fail("read source alert transition watermark");
    int64_t last = (*st)->ColumnInt64(0);
    // The first transition for a revision and epoch may carry any sequence, say 7; after that only
    // 8 is accepted, and both 5 and 10 are gaps. An exact repeat of 7 has already returned above.
    if (last != 0 && sequence != last + 1) {
      return base::Fail("source alert transition sequence gap");
    }
  }
  // The digest stored last is what the replay lookup reads when the same transition arrives again.
  auto st = control_.PrepareCached(
      "INSERT INTO source_alert_transitions(organization_id,source_id,rule_id,rule_revision,"
      "agent_epoch,transition_sequence,stream_id,batch_sequence,segment_digest,window_start,"
      "window_end,state,observed_at,received_at,transition_digest) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st ||
      !base::BindArgs(**st, {organization, source->id, t.rule_id, t.rule_revision,
                             t.agent_epoch, sequence, t.stream_id,
                             static_cast<int64_t>(t.batch_sequence), t.segment_digest,
                             StorageTime(t.window_start), StorageTime(t.window_end), t.state,
                             StorageTime(t.observed_at), StorageTime(now), *digest}) ||
      !(*st)->Run(ctx)) {
    return base::Fail("record source alert transition");
  }
  return ack;
}

}  // namespace skelmir::storage
