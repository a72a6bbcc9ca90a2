// Descriptor activation and rejection. Activating a reviewed descriptor
// creates the organization's next projection version (the previous set with
// the reviewed descriptor added or replaced), builds that version's field
// index from every projected observation, switches to it with a
// compare-and-set and then marks the proposal activated. The command line
// runs this in a process of its own beside the server, so only SQLite's
// locking separates the two.
//
// The index build can take seconds on a large projection. It runs inside
// the projection transaction before the proposal is claimed in the control
// database, so the control database's write lock (which every ingest needs)
// is held only for the claim, the switch and the acknowledgement, never
// through the build.
#include "storage/activation.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "query/catalogue.h"
#include "storage/metric_rollup.h"
#include "storage/projection_versions.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

constexpr std::string_view kStatusActivated = "activated";
constexpr std::string_view kStatusRejected = "rejected";

bool NamesOrganizationDirectory(std::string_view organization_id) {
  return model::ValidID(organization_id) && organization_id != "." && organization_id != "..";
}

// The active set with every descriptor carried to `version` and `reviewed`
// added or put in place of the one of its signal and field, ordered by
// signal, then field.
base::Result<std::vector<schema::Descriptor>> NextDescriptorSet(
    const std::vector<schema::Descriptor>& active, const schema::Descriptor& reviewed,
    int64_t version) {
  std::map<std::string, schema::Descriptor> by_key;
  for (schema::Descriptor d : active) {
    d.projection_version = version;
    by_key.insert_or_assign(query::MapRegistry::Key(d.signal, d.field), std::move(d));
  }
  by_key.insert_or_assign(query::MapRegistry::Key(reviewed.signal, reviewed.field), reviewed);
  if (by_key.size() > kMaxActiveDescriptors) {
    return Fail("active projection descriptor limit exceeded");
  }
  std::vector<schema::Descriptor> set;
  set.reserve(by_key.size());
  for (auto& [key, d] : by_key) set.push_back(std::move(d));
  std::sort(set.begin(), set.end(), [](const schema::Descriptor& a, const schema::Descriptor& b) {
    return std::tie(a.signal, a.field) < std::tie(b.signal, b.field);
  });
  return set;
}

// Creates `version` with its descriptors and index table inside the open
// projection transaction; returns the index rows written.
base::Result<int64_t> StageProjectionVersion(const base::Context& ctx, base::SqliteDb& db,
                                             int64_t version,
                                             const std::vector<schema::Descriptor>& set,
                                             base::Time now) {
  const std::string at = now.UTC().FormatRFC3339Nano().value_or("");
  {
    auto st = db.Prepare(
        "INSERT INTO projection_versions(version,created_at,activated_at) VALUES(?,?,?)");
    if (!st || !base::BindArgs(*st, {version, at, at}) || !st->Run(ctx)) {
      return Fail("create projection version");
    }
  }
  auto store = db.Prepare(
      "INSERT INTO projection_descriptors(version,signal,field,descriptor_json) VALUES(?,?,?,?)");
  if (!store) return Fail("store active descriptor");
  for (const schema::Descriptor& d : set) {
    const std::string json = d.ToJson();
    if (json.empty()) return Fail("encode active descriptor");
    if (!base::BindArgs(*store, {version, d.signal, d.field, json}) || !store->Run(ctx)) {
      return Fail("store active descriptor");
    }
  }
  return BuildProjectionIndex(ctx, db, version, set);
}

}  // namespace

std::string DescriptorActivation::ToJSON() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.StringMember("organization_id", organization_id);
  w.StringMember("signal", signal);
  w.StringMember("field", field);
  w.IntMember("previous_version", previous_version);
  w.IntMember("active_version", active_version);
  w.IntMember("indexed_rows", indexed_rows);
  w.Key("descriptor");
  descriptor.WriteJson(w);
  w.EndObject();
  return out;
}

base::Result<DescriptorActivation> Store::ActivateDescriptor(const base::Context& ctx,
                                                             std::string_view organization_id,
                                                             const schema::Descriptor& reviewed,
                                                             base::Time now) {
  if (!NamesOrganizationDirectory(organization_id) || !reviewed.Validate() ||
      reviewed.projection_version != 1 || now.IsZero()) {
    return Fail("descriptor activation input is invalid");
  }
  const std::string organization(organization_id);
  auto proposal = DescriptorProposal(ctx, organization, reviewed.signal, reviewed.field);
  if (!proposal) return Fail(proposal.error());
  if (proposal->status == kStatusRejected) {
    return Fail("rejected descriptor proposal cannot be activated");
  }
  if (proposal->proposal.descriptor.signal != reviewed.signal ||
      proposal->proposal.descriptor.field != reviewed.field) {
    return Fail("reviewed descriptor does not match proposal");
  }

  std::lock_guard<std::mutex> organization_lock(NamedLock("organization:" + organization));
  const std::string path = OrganizationProjectionPath(organization);
  {
    auto st = base::Lstat(path);
    if (!st || !S_ISREG(st->st_mode) || !ValidateSQLiteFileSet(path)) {
      return Fail("organization projection is unavailable");
    }
  }
  // A handle of its own, not the projector's cached one. Open applies
  // busy_timeout=5000, journal_mode=WAL, synchronous=FULL and
  // foreign_keys=ON.
  auto db = base::SqliteDb::Open(path);
  if (!db) return Fail("open organization projection");
  // Rolled back, if still open, before the handle closes.
  std::optional<base::Transaction> projection_tx;
  std::optional<base::Transaction> control_tx;
  std::optional<std::unique_lock<std::mutex>> control_lock;
  struct CloseOnExit {
    base::SqliteDb& db;
    std::optional<base::Transaction>& projection_tx;
    std::optional<base::Transaction>& control_tx;
    std::optional<std::unique_lock<std::mutex>>& control_lock;
    ~CloseOnExit() {
      control_tx.reset();
      control_lock.reset();
      projection_tx.reset();
      // Whatever was written is committed or rolled back by now.
      (void)db.Close();
    }
  } close_on_exit{*db, projection_tx, control_tx, control_lock};

  if (auto s = EnsureProjectionMetadata(ctx, *db); !s) return Fail(s.error());
  auto active = ReadActiveProjection(ctx, *db);
  if (!active) return Fail(active.error());
  const int64_t previous = active->version;

  // A repeated activation: the version is in place (perhaps only the
  // proposal's acknowledgement was lost); finish the proposal, write nothing
  // else.
  for (const schema::Descriptor& current : active->descriptors) {
    if (current.signal == reviewed.signal && current.field == reviewed.field &&
        SameDescriptorIgnoringProjection(current, reviewed)) {
      if (auto s = MarkProposalActivated(ctx, organization, current); !s) return Fail(s.error());
      return DescriptorActivation{
          organization, reviewed.signal, reviewed.field, previous, previous, 0, current};
    }
  }
  if (proposal->status == kStatusActivated) {
    return Fail("activated descriptor revision requires a new review proposal");
  }
  if (previous >= kMaxProjectionVersion) return Fail("projection version space exhausted");
  const int64_t next = previous + 1;
  schema::Descriptor activated = reviewed;
  activated.projection_version = next;
  if (!activated.Validate()) return Fail("reviewed descriptor is invalid");
  auto set = NextDescriptorSet(active->descriptors, activated, next);
  if (!set) return Fail(set.error());

  auto begun = db->BeginImmediate(ctx);
  if (!begun) return Fail("begin descriptor activation");
  projection_tx.emplace(std::move(*begun));
  auto indexed = StageProjectionVersion(ctx, *db, next, *set, now);
  if (!indexed) return Fail(indexed.error());

  // Claim the proposal: from here to the end the control database's write
  // lock is held as well.
  auto lock = LockControl();
  if (!lock) return Fail(base::Wrap("begin descriptor proposal claim", lock.error()));
  control_lock.emplace(std::move(*lock));
  auto claim_tx = control_.BeginImmediate(ctx);
  if (!claim_tx) return Fail("begin descriptor proposal claim");
  control_tx.emplace(std::move(*claim_tx));
  {
    auto st = control_.Prepare(
        "UPDATE descriptor_proposals SET status=status WHERE organization_id=? AND signal=? AND "
        "field=? AND status='pending'");
    if (!st || !base::BindArgs(*st, {organization, reviewed.signal, reviewed.field}) ||
        !st->Run(ctx)) {
      return Fail("claim descriptor proposal");
    }
    if (control_.Changes() != 1) return Fail("descriptor proposal is no longer pending");
  }

  {
    auto st =
        db->Prepare("UPDATE projection_state SET active_version=? WHERE id=1 AND active_version=?");
    if (!st || !base::BindArgs(*st, {next, previous}) || !st->Run(ctx)) {
      return Fail("activate projection version");
    }
    if (db->Changes() != 1) return Fail("active projection changed during activation");
  }
  // A field that becomes (or stops being) a metric rollup dimension: the
  // rollups are folded again under the new descriptors.
  bool dimension_changed = activated.retention == schema::kRetentionMetric;
  for (const schema::Descriptor& current : active->descriptors) {
    if (current.signal == reviewed.signal && current.field == reviewed.field &&
        current.retention == schema::kRetentionMetric) {
      dimension_changed = true;
    }
  }
  if (reviewed.signal == model::kSignalMetrics && dimension_changed) {
    if (auto s = RefoldMetricRollups(ctx, *db, reviewed.field); !s) return Fail(s.error());
  }
  if (!projection_tx->Commit()) return Fail("commit descriptor activation");

  const std::string json = activated.ToJson();
  if (json.empty()) return Fail("encode activated descriptor");
  {
    auto st = control_.Prepare(
        "UPDATE descriptor_proposals SET descriptor_json=?,status='activated' WHERE "
        "organization_id=? AND signal=? AND field=? AND status='pending'");
    if (!st || !base::BindArgs(*st, {json, organization, reviewed.signal, reviewed.field}) ||
        !st->Run(ctx)) {
      return Fail("acknowledge activated descriptor");
    }
    if (control_.Changes() != 1) return Fail("descriptor proposal changed during activation");
  }
  if (!control_tx->Commit()) return Fail("commit activated descriptor acknowledgement");
  return DescriptorActivation{organization, reviewed.signal, reviewed.field, previous,
                              next,         *indexed,        activated};
}

base::Status Store::MarkProposalActivated(const base::Context& ctx,
                                          std::string_view organization_id,
                                          const schema::Descriptor& descriptor) {
  const std::string json = descriptor.ToJson();
  if (json.empty()) return Fail("encode activated descriptor");
  {
    auto lock = LockControl();
    if (!lock) return Fail("acknowledge activated descriptor");
    auto st = control_.Prepare(
        "UPDATE descriptor_proposals SET descriptor_json=?,status='activated' WHERE "
        "organization_id=? AND signal=? AND field=? AND status='pending'");
    if (!st || !base::BindArgs(*st, {json, organization_id, descriptor.signal, descriptor.field}) ||
        !st->Run(ctx)) {
      return Fail("acknowledge activated descriptor");
    }
    if (control_.Changes() == 1) return Ok();
  }
  // Nothing was pending: consistent only when the proposal already is the
  // activated form of this very descriptor, in this very version.
  auto stored = DescriptorProposal(ctx, organization_id, descriptor.signal, descriptor.field);
  if (stored && stored->status == kStatusActivated &&
      SameDescriptorIgnoringProjection(stored->proposal.descriptor, descriptor) &&
      stored->proposal.descriptor.projection_version == descriptor.projection_version) {
    return Ok();
  }
  return Fail("activated descriptor acknowledgement is inconsistent");
}

base::Status Store::RejectDescriptorProposal(const base::Context& ctx,
                                             std::string_view organization_id,
                                             std::string_view signal, std::string_view field) {
  if (!model::ValidID(organization_id)) return Fail("invalid organization identifier");
  std::lock_guard<std::mutex> organization_lock(
      NamedLock("organization:" + std::string(organization_id)));
  auto active = ActiveDescriptors(ctx, organization_id);
  if (!active) return Fail(active.error());
  if (active->registry.entries().contains(query::MapRegistry::Key(signal, field))) {
    return Fail("active descriptor proposal cannot be rejected");
  }
  {
    auto lock = LockControl();
    if (!lock) return Fail("reject descriptor proposal");
    auto st = control_.Prepare(
        "UPDATE descriptor_proposals SET status='rejected' WHERE organization_id=? AND signal=? "
        "AND field=? AND status='pending'");
    if (!st || !base::BindArgs(*st, {organization_id, signal, query::CanonicalField(field)}) ||
        !st->Run(ctx)) {
      return Fail("reject descriptor proposal");
    }
    if (control_.Changes() == 1) return Ok();
  }
  // A repeated rejection is harmless.
  auto stored = DescriptorProposal(ctx, organization_id, signal, field);
  if (stored && stored->status == kStatusRejected) return Ok();
  return Fail("pending descriptor proposal not found");
}

}  // namespace skelmir::storage
