// Storage quota admission: under the organization's "quota:" lock, measure
// what the organization occupies, charge the new segment, and either delete
// the segment's file again or catalogue it.
#include <limits>
#include <mutex>

#include "base/format.h"
#include "model/identifier.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

// The existence probe failed: nobody knows whether the file is catalogued.
const base::Error kErrInspectQuotaState =
    base::Error::New("inspect committed segment quota state");

}  // namespace

// The lock spans both the measuring and the recording. With 100 bytes left, two segments charged
// 60 each cannot both pass, because the second is measured after the first is catalogued.
base::Status Store::AdmitCommittedEnvelope(const base::Context& ctx,
                                           const segment::Committed& committed,
                                           const model::Scope& scope, const model::Batch& batch,
                                           const model::BatchEnvelope* envelope, base::Time now) {
  std::lock_guard<std::mutex> quota(NamedLock("quota:" + scope.organization_id));
  auto check = CheckCommittedQuota(ctx, scope.organization_id, committed);
  if (!check) {
    // Whether the file is already catalogued is unknown when the probe itself
    // failed: keep the file then, recovery sorts it out.
    if (check.error().Is(kErrInspectQuotaState)) return check;
    // The rejected file is not catalogued, so it is removed here. If that fails too, the message
    // names both errors and the quota error stays as the cause, so callers can still match it.
    if (auto removed = segments_.Delete(committed.path, committed.digest); !removed) {
      return Fail(base::Error::WithCause(
          base::Sprintf("%s; remove rejected segment: %s", check.error().message().c_str(),
                        removed.error().message().c_str()),
          check.error()));
    }
    return check;
  }
  return RecordCommittedAtEnvelope(ctx, committed, scope, batch, envelope, now);
}

base::Status Store::CheckCommittedQuota(const base::Context& ctx, std::string_view organization_id,
                                        const segment::Committed& committed) {
  // The block below releases the control lock before organizationStorageBytes, which takes it
  // itself.
  std::optional<int64_t> quota;
  {
    auto lock = LockControl();
    if (!lock) return Fail(kErrInspectQuotaState);
    {
      auto st = control_.Prepare("SELECT EXISTS(SELECT 1 FROM segments WHERE digest=?)");
      if (!st || !st->BindText(1, committed.digest)) {
        return Fail(kErrInspectQuotaState);
      }
      auto row = st->Step(ctx);
      if (!row || !*row) return Fail(kErrInspectQuotaState);
      // A segment already catalogued is in the measured usage. Charging it again could reject it,
      // and the caller would then delete a file that the catalogue refers to.
      if (st->ColumnInt64(0) == 1) return Ok();
    }
    auto st = control_.Prepare(
        "SELECT quota_bytes FROM organization_retention_policies WHERE "
        "organization_id=?");
    if (!st || !st->BindText(1, organization_id)) return Fail("read organization storage quota");
    auto row = st->Step(ctx);
    if (!row) return Fail("read organization storage quota");
    // No policy row, or a null quota, means no limit.
    if (!*row || st->IsNull(0)) return Ok();
    // SQLite would convert a text value to an integer, possibly 0, so another type is an error
    // instead of a quota.
    if (st->ColumnType(0) != base::SqliteType::kInteger) {
      return Fail("read organization storage quota");
    }
    quota = st->ColumnInt64(0);
  }
  auto usage = organizationStorageBytes(organization_id);
  if (!usage) return Fail(usage.error());
  int64_t charge = 0;
  // The charge is taken from the quota rather than added to the usage, a sum that could overflow.
  // With a quota of 100 and a charge of 30, a usage of 70 passes and 71 is rejected.
  if (__builtin_add_overflow(committed.compressed, committed.uncompressed, &charge) || charge < 0 ||
      *usage > *quota - charge) {
    return Fail(ErrOrganizationStorageQuotaExceeded);
  }
  return Ok();
}

// Adds the catalogued compressed bytes to the estimated size of the projection. An organization
// without segments has a raw size of 0, since COALESCE replaces the null that SUM gives over no
// rows.
base::Result<int64_t> Store::organizationStorageBytes(std::string_view organization_id) {
  if (!model::ValidID(organization_id)) return Fail("invalid organization identifier");
  int64_t raw = 0;
  {
    auto lock = LockControl();
    if (!lock) return Fail("measure organization raw storage");
    auto st = control_.Prepare(
        "SELECT COALESCE(SUM(compressed_bytes),0) FROM segments WHERE organization_id=?");
    if (!st || !st->BindText(1, organization_id)) return Fail("measure organization raw storage");
    auto row = st->Step();
    if (!row || !*row) return Fail("measure organization raw storage");
    raw = st->ColumnInt64(0);
  }
  auto projection = EstimateOrganizationBytes(organization_id);
  if (!projection) return Fail(projection.error());
  if (raw > std::numeric_limits<int64_t>::max() - *projection) {
    return Fail("organization storage size overflow");
  }
  return raw + *projection;
}

}  // namespace skelmir::storage
