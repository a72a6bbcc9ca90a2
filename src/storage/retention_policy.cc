/*
 * Validates retention policies, compares them with the defaults, and writes and reads each
 * organization's own policy in the control database. SetOrganizationRetention validates its input,
 * lets ExtendsBeyond decide whether approval and a quota are required, then stores the policy and
 * an event in one transaction. EffectiveRetention reads the row back and validates it again, or
 * returns the defaults when there is none. Both hold the control lock while they use the database.
 */
#include "storage/retention_policy.h"

#include "base/format.h"
#include "base/json_writer.h"
#include "model/identifier.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

base::Status RetentionPolicy::Validate() const {
  // The range covers cold_raw_days even when delete_cold_raw is false, so that field needs a
  // usable value in policies that keep cold data.
  for (int64_t days : {raw_logs_days, raw_traces_days, raw_metrics_days, cold_raw_days,
                       metric_rollups_days, evidence_days}) {
    if (days < 1 || days > 3650) return Fail("retention values must be between 1 and 3650 days");
  }
  // Equal windows pass: 30 and 30 is valid, while 31 days of raw metrics with 30 days of rollups
  // is not.
  if (metric_rollups_days < raw_metrics_days) {
    return Fail("metric rollup retention cannot be shorter than raw metric retention");
  }
  // Metric rollups are left out of this comparison, so they may outlast cold raw data, for example
  // 1000 days against 400.
  for (int64_t days : {raw_logs_days, raw_traces_days, raw_metrics_days, evidence_days}) {
    if (cold_raw_days < days) {
      return Fail(
          "cold raw retention cannot be shorter than a hot raw or evidence retention window");
    }
  }
  return Ok();
}

// One longer window is enough; shorter windows elsewhere do not make up for it.
bool RetentionPolicy::ExtendsBeyond(const RetentionPolicy& d) const {
  if (raw_logs_days > d.raw_logs_days || raw_traces_days > d.raw_traces_days ||
      raw_metrics_days > d.raw_metrics_days || metric_rollups_days > d.metric_rollups_days ||
      evidence_days > d.evidence_days) {
    return true;
  }
  // If the defaults keep cold raw data for good, no policy can keep it longer. If they delete it
  // after 400 days, both a policy with 500 days and one that never deletes are extensions.
  return d.delete_cold_raw && (!delete_cold_raw || cold_raw_days > d.cold_raw_days);
}

base::Result<std::string> OrganizationRetention::ToJSON() const {
  // Formatted first, so a time out of range fails before any JSON is built.
  auto updated = updated_at.UTC().FormatRFC3339Nano();
  if (!updated) return Fail(updated.error());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.StringMember("organization_id", organization_id);
  w.Key("policy");
  w.BeginObject();
  w.IntMember("raw_logs_days", policy.raw_logs_days);
  w.IntMember("raw_traces_days", policy.raw_traces_days);
  w.IntMember("raw_metrics_days", policy.raw_metrics_days);
  w.IntMember("cold_raw_days", policy.cold_raw_days);
  w.BoolMember("delete_cold_raw", policy.delete_cold_raw);
  w.IntMember("metric_rollups_days", policy.metric_rollups_days);
  w.IntMember("evidence_days", policy.evidence_days);
  w.EndObject();
  if (quota_bytes != 0) w.IntMember("quota_bytes", quota_bytes);
  w.BoolMember("extension_approved", extension_approved);
  if (!extension_approved_by.empty()) {
    w.StringMember("extension_approved_by", extension_approved_by);
  }
  w.StringMember("updated_by", updated_by);
  w.StringMember("updated_at", *updated);
  w.EndObject();
  if (!w.status()) return Fail(w.status().error());
  return out;
}

// All checks on the input come before the transaction, so a refused request changes neither the
// policy nor the event table. On success the whole policy is replaced; nothing from an earlier row
// is merged in.
base::Result<OrganizationRetention> Store::SetOrganizationRetention(const base::Context& ctx,
                                                                    const SetRetentionInput& input,
                                                                    base::Time now) {
  if (!model::ValidID(input.organization_id) || !model::ValidID(input.actor_user_id) ||
      !input.policy.Validate() || !input.defaults.Validate() || now.IsZero()) {
    return Fail("retention policy input is invalid");
  }
  const bool extension = input.policy.ExtendsBeyond(input.defaults);
  if (extension) {
    // The approval must match the ID character for character: "ORG-1" does not approve "org-1".
    if (input.approve_extension_for != input.organization_id || input.quota_bytes < 1) {
      return Fail("retention extension requires exact organization approval and a positive quota");
    }
    auto usage = organizationStorageBytes(input.organization_id);
    if (!usage) return Fail(usage.error());
    // The quota must be above current usage: with 500 bytes stored, 500 is refused and 501
    // accepted.
    if (input.quota_bytes <= *usage) {
      return Fail("organization storage already exceeds the approved quota");
    }
  } else if (input.quota_bytes != 0 || !input.approve_extension_for.empty()) {
    // A quota or approval sent with a policy inside the defaults is an error, not ignored, so a
    // quota stored by this method implies an extension.
    return Fail("retention extension approval is not applicable");
  }
  // One string serves the policy row and its event, so both carry the same time.
  const std::string updated_at = now.UTC().FormatStorage();

  auto lock = LockControl();
  if (!lock) return Fail("begin retention policy update");
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can add or
  // remove the row between the existence check and the upsert.
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return Fail("begin retention policy update");
  bool existed = false;
  {
    auto st = control_.Prepare(
        "SELECT EXISTS(SELECT 1 FROM organization_retention_policies WHERE organization_id=?)");
    if (!st || !st->BindText(1, input.organization_id)) return Fail("inspect retention policy");
    auto row = st->Step(ctx);
    if (!row || !*row) return Fail("inspect retention policy");
    // Has to be read before the upsert, after which the row exists in either case. It only decides
    // whether the event says "created" or "updated".
    existed = st->ColumnInt64(0) == 1;
  }
  {
    const RetentionPolicy& p = input.policy;
    // The conflict branch overwrites each column except the key. A new column has to go into the
    // column list, the placeholders, the update list and the numbered binds below together.
    auto st = control_.Prepare(
        "INSERT INTO organization_retention_policies(organization_id,raw_logs_days,"
        "raw_traces_days,raw_metrics_days,cold_raw_days,delete_cold_raw,metric_rollups_days,"
        "evidence_days,quota_bytes,extension_approved_by,updated_by,updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(organization_id) DO UPDATE SET "
        "raw_logs_days=excluded.raw_logs_days,raw_traces_days=excluded.raw_traces_days,"
        "raw_metrics_days=excluded.raw_metrics_days,cold_raw_days=excluded.cold_raw_days,"
        "delete_cold_raw=excluded.delete_cold_raw,"
        "metric_rollups_days=excluded.metric_rollups_days,evidence_days=excluded.evidence_days,"
        "quota_bytes=excluded.quota_bytes,extension_approved_by=excluded.extension_approved_by,"
        "updated_by=excluded.updated_by,updated_at=excluded.updated_at");
    if (!st) return Fail("store retention policy");
    // Without an extension, quota and approver are bound as NULL, which clears the values left by
    // an earlier extension. With one, the acting user is recorded as the approver.
    bool ok = st->BindText(1, input.organization_id) && st->BindInt64(2, p.raw_logs_days) &&
              st->BindInt64(3, p.raw_traces_days) && st->BindInt64(4, p.raw_metrics_days) &&
              st->BindInt64(5, p.cold_raw_days) && st->BindInt64(6, p.delete_cold_raw ? 1 : 0) &&
              st->BindInt64(7, p.metric_rollups_days) && st->BindInt64(8, p.evidence_days) &&
              (extension ? st->BindInt64(9, input.quota_bytes) : st->BindNull(9)) &&
              (extension ? st->BindText(10, input.actor_user_id) : st->BindNull(10)) &&
              st->BindText(11, input.actor_user_id) && st->BindText(12, updated_at);
    if (!ok || !st->Run(ctx)) return Fail("store retention policy");
  }
  {
    // Written in the same transaction as the policy, so neither is committed without the other.
    // The summary names only the delete_cold_raw setting, not the day counts.
    auto st = control_.Prepare(
        "INSERT INTO retention_policy_events(organization_id,actor_user_id,action,summary,"
        "created_at) VALUES(?,?,?,?,?)");
    const std::string summary =
        base::Sprintf("Organization retention policy changed; delete_cold_raw=%s",
                      input.policy.delete_cold_raw ? "true" : "false");
    if (!st || !st->BindText(1, input.organization_id) || !st->BindText(2, input.actor_user_id) ||
        !st->BindText(3, existed ? "updated" : "created") || !st->BindText(4, summary) ||
        !st->BindText(5, updated_at) || !st->Run(ctx)) {
      return Fail("record retention policy event");
    }
  }
  if (!tx->Commit()) return Fail("commit retention policy update");

  // Built from the input and not read back. A quota of 0 here corresponds to NULL in the table.
  OrganizationRetention result;
  result.organization_id = input.organization_id;
  result.policy = input.policy;
  result.quota_bytes = input.quota_bytes;
  result.extension_approved = extension;
  if (extension) result.extension_approved_by = input.actor_user_id;
  result.updated_by = input.actor_user_id;
  result.updated_at = now.UTC();
  return result;
}

// Returns either the stored policy as a whole or the defaults as a whole, never a mix of fields.
// Database errors and invalid rows are reported as an error, so a caller does not delete data
// under the wrong windows.
base::Result<RetentionPolicy> Store::EffectiveRetention(const base::Context& ctx,
                                                        std::string_view organization_id,
                                                        const RetentionPolicy& defaults) {
  // Checked even if a stored row turns out to exist, so bad defaults fail for every organization
  // alike.
  if (auto s = defaults.Validate(); !s) return Fail(s.error());
  auto lock = LockControl();
  if (!lock) return Fail("organization retention policy is invalid");
  auto st = control_.Prepare(
      "SELECT raw_logs_days,raw_traces_days,raw_metrics_days,cold_raw_days,delete_cold_raw,"
      "metric_rollups_days,evidence_days FROM organization_retention_policies WHERE "
      "organization_id=?");
  if (!st || !st->BindText(1, organization_id)) {
    return Fail("organization retention policy is invalid");
  }
  auto row = st->Step(ctx);
  if (!row) return Fail("organization retention policy is invalid");
  if (!*row) return defaults;
  RetentionPolicy stored;
  stored.raw_logs_days = st->ColumnInt64(0);
  stored.raw_traces_days = st->ColumnInt64(1);
  stored.raw_metrics_days = st->ColumnInt64(2);
  stored.cold_raw_days = st->ColumnInt64(3);
  // Kept as an integer for the check below; turned into a bool at once, a stored 2 would pass as
  // false.
  const int64_t delete_cold_raw = st->ColumnInt64(4);
  stored.delete_cold_raw = delete_cold_raw == 1;
  stored.metric_rollups_days = st->ColumnInt64(5);
  stored.evidence_days = st->ColumnInt64(6);
  // The row may have been changed without going through Validate. A cold_raw_days of 5 beside
  // 30-day raw windows, for example, is rejected here.
  if ((delete_cold_raw != 0 && delete_cold_raw != 1) || !stored.Validate()) {
    return Fail("organization retention policy is invalid");
  }
  return stored;
}

}  // namespace skelmir::storage
