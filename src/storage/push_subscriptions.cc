// Web Push subscriptions: one endpoint row per URL, bound to its user and
// carrying the key material and delivery health, and one subscription row
// per organization that the user is notified in through it.

#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite_args.h"
#include "base/text.h"
#include "model/identifier.h"
#include "storage/record_helpers.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// Counted in bytes, not characters; an endpoint of exactly 2048 bytes still passes.
constexpr size_t kMaxEndpointBytes = 2048;
// Applied to one user within one organization, not to the organization as a whole.
constexpr int64_t kMaxSubscriptionsPerOrganization = 8;
// Longer lists are cut without an error. Rows are ordered by id, so the 256 lowest ids are
// returned.
constexpr int64_t kMaxListedSubscriptions = 256;
// Failures in a row: a delivery that succeeds or a new save sets the count back to 0.
constexpr int64_t kFailuresBeforeInactive = 5;

// ScanPushSubscription reads these columns by position, so both must change together. The text
// ends inside the WHERE clause so that callers can append conditions, with the organization as the
// first parameter. A subscription whose endpoint is inactive is filtered out and looks absent to
// readers, though its row remains.
constexpr std::string_view kSubscriptionSelect =
    "SELECT s.organization_id,s.id,s.user_id,e.endpoint,e.p256dh,e.auth_secret,e.failure_count,"
    "s.created_at,e.updated_at,e.last_sent_at FROM push_subscriptions s JOIN push_endpoints e "
    "ON e.id=s.endpoint_id WHERE e.active=1 AND s.organization_id=?";

// Save, lookup and deletion share this test, so an endpoint that could be saved can also be found
// and removed.
bool ValidEndpoint(std::string_view endpoint) {
  return !endpoint.empty() && endpoint.size() <= kMaxEndpointBytes && base::ValidUTF8(endpoint);
}

// The key by which endpoints are found. It covers the exact bytes, so two spellings of one URL
// count as two endpoints.
std::string EndpointDigest(std::string_view endpoint) {
  return base::DigestBytes(base::Sha256(endpoint));
}

// Built from the byte range, so zero bytes inside the key material survive.
std::string BlobText(const base::Statement& st, int col) {
  std::vector<uint8_t> blob = st.ColumnBlob(col);
  return std::string(blob.begin(), blob.end());
}

// Expects a statement standing on a row of kSubscriptionSelect. A timestamp that does not parse
// fails the whole read instead of yielding a half-filled record.
base::Result<PushSubscription> ScanPushSubscription(const base::Statement& st) {
  PushSubscription p;
  p.organization_id = st.ColumnText(0);
  p.id = st.ColumnText(1);
  p.user_id = st.ColumnText(2);
  p.endpoint = st.ColumnText(3);
  p.p256dh = BlobText(st, 4);
  p.auth = BlobText(st, 5);
  p.failure_count = st.ColumnInt64(6);
  auto created = ParseStorageTime(st.ColumnText(7));
  auto updated = ParseStorageTime(st.ColumnText(8));
  if (!created || !updated) return base::Fail("read push subscription");
  p.created_at = *created;
  p.updated_at = *updated;
  // NULL means no delivery has been recorded as sent; last_sent_at then keeps its default.
  if (!st.IsNull(9)) {
    auto sent = ParseStorageTime(st.ColumnText(9));
    if (!sent) return base::Fail("read push subscription");
    p.last_sent_at = *sent;
  }
  return p;
}

// Takes no lock itself: both callers hold the control lock across the call.
base::Result<PushSubscription> ReadPushSubscription(const base::Context& ctx, base::SqliteDb& db,
                                                    std::string_view organization_id,
                                                    std::string_view id) {
  if (!model::ValidID(organization_id) || !model::ValidID(id)) {
    return base::Fail("push subscription identity is invalid");
  }
  auto st = db.PrepareCached(std::string(kSubscriptionSelect) + " AND s.id=?");
  if (!st || !base::BindArgs(**st, {organization_id, id})) {
    return base::Fail("read push subscription");
  }
  auto row = (*st)->Step(ctx);
  if (!row) return base::Fail("read push subscription");
  // An unknown id, an id of another organization and an inactive endpoint all end here, with the
  // same message.
  if (!*row) return base::Fail("push subscription not found");
  return ScanPushSubscription(**st);
}

// The steps of a save inside its transaction; the subscription's
// identifier, or the refusal.
base::Result<std::string> SaveInTransaction(const base::Context& ctx, base::SqliteDb& db,
                                            base::RandomSource& random,
                                            const PushSubscriptionInput& in,
                                            const std::string& digest,
                                            const std::string& now_text) {
  constexpr const char* kFailed = "save push subscription";
  std::string endpoint_id;
  {
    // The lookup ignores the active flag, so an endpoint switched off earlier is found and revived
    // below instead of being inserted a second time.
    auto st = db.PrepareCached("SELECT id,user_id FROM push_endpoints WHERE endpoint_digest=?");
    // Bound as a blob because SQLite never treats a text value and a blob as equal, even when
    // their bytes match.
    if (!st || !(*st)->BindBlob(1, digest)) return base::Fail(kFailed);
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail(kFailed);
    if (*row) {
      // An endpoint stays with the user who first saved it until its row is deleted; another user
      // cannot take it over, whatever the organization.
      if ((*st)->ColumnText(1) != in.user_id) {
        return base::Fail("push subscription is already registered");
      }
      endpoint_id = (*st)->ColumnText(0);
    }
  }
  if (endpoint_id.empty()) {
    auto id = StorageID(random, "endpoint");
    if (!id) return base::Fail(kFailed);
    endpoint_id = std::move(*id);
    auto st = db.PrepareCached(
        "INSERT INTO push_endpoints(id,user_id,endpoint,endpoint_digest,p256dh,auth_secret,"
        "active,failure_count,created_at,updated_at,last_sent_at) "
        "VALUES(?,?,?,?,?,?,1,0,?,?,NULL)");
    if (!st || !(*st)->BindText(1, endpoint_id) || !(*st)->BindText(2, in.user_id) ||
        !(*st)->BindText(3, in.endpoint) || !(*st)->BindBlob(4, digest) ||
        !(*st)->BindBlob(5, in.p256dh) || !(*st)->BindBlob(6, in.auth) ||
        !(*st)->BindText(7, now_text) || !(*st)->BindText(8, now_text) || !(*st)->Run(ctx)) {
      return base::Fail(kFailed);
    }
  } else {
    // Saving again replaces the keys, clears the failure count and makes the endpoint active.
    // Since the row is shared, this takes effect in every organization subscribed through it.
    // created_at and last_sent_at are left alone.
    auto st = db.PrepareCached(
        "UPDATE push_endpoints SET endpoint=?,p256dh=?,auth_secret=?,active=1,failure_count=0,"
        "updated_at=? WHERE id=?");
    if (!st || !(*st)->BindText(1, in.endpoint) || !(*st)->BindBlob(2, in.p256dh) ||
        !(*st)->BindBlob(3, in.auth) || !(*st)->BindText(4, now_text) ||
        !(*st)->BindText(5, endpoint_id) || !(*st)->Run(ctx)) {
      return base::Fail(kFailed);
    }
  }
  {
    // A repeated save returns the existing id. This comes before the limit check, so a user who
    // already has 8 subscriptions can still refresh one of them.
    auto st = db.PrepareCached(
        "SELECT id FROM push_subscriptions WHERE organization_id=? AND user_id=? AND "
        "endpoint_id=?");
    if (!st || !base::BindArgs(**st, {in.organization_id, in.user_id, endpoint_id})) {
      return base::Fail(kFailed);
    }
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail(kFailed);
    if (*row) return (*st)->ColumnText(0);
  }
  {
    // Subscriptions with inactive endpoints count as well, since the flag is not consulted. With 7
    // rows the insert goes ahead and makes 8; with 8 it is refused. By then the endpoint row has
    // been written, so the caller must not commit after a refusal.
    auto st = db.PrepareCached(
        "SELECT COUNT(*) FROM push_subscriptions WHERE organization_id=? AND user_id=?");
    if (!st || !base::BindArgs(**st, {in.organization_id, in.user_id})) {
      return base::Fail(kFailed);
    }
    auto row = (*st)->Step(ctx);
    if (!row || !*row) return base::Fail(kFailed);
    if ((*st)->ColumnInt64(0) >= kMaxSubscriptionsPerOrganization) {
      return base::Fail("push subscription limit reached");
    }
  }
  auto id = StorageID(random, "push");
  if (!id) return base::Fail(kFailed);
  auto st = db.PrepareCached(
      "INSERT INTO push_subscriptions(organization_id,id,user_id,endpoint_id,created_at) "
      "VALUES(?,?,?,?,?)");
  if (!st ||
      !base::BindArgs(**st, {in.organization_id, *id, in.user_id, endpoint_id, now_text}) ||
      !(*st)->Run(ctx)) {
    return base::Fail(kFailed);
  }
  return std::move(*id);
}

}  // namespace

// Checks the input, then runs SaveInTransaction and reads the stored record back through the
// common select. The result thus carries the stored times and the reset failure count, not an echo
// of the input.
base::Result<PushSubscription> Store::SavePushSubscription(const base::Context& ctx,
                                                           const PushSubscriptionInput& input,
                                                           base::Time now) {
  if (!model::ValidID(input.organization_id) || !model::ValidID(input.user_id)) {
    return base::Fail("push subscription scope is invalid");
  }
  // The lengths are those of raw bytes: a 65-byte key in unpadded base64 would be 87 characters
  // long and is refused.
  if (!ValidEndpoint(input.endpoint) || input.p256dh.size() != 65 || input.auth.size() != 16) {
    return base::Fail("push subscription material is invalid");
  }
  std::string digest = EndpointDigest(input.endpoint);
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can slip
  // in between the lookups and the limit count and the inserts that depend on them.
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail("save push subscription");
  auto id = SaveInTransaction(ctx, control_, *random_, input, digest, StorageTime(now));
  if (!id) return base::Fail(id.error());
  if (!tx->Commit()) return base::Fail("save push subscription");
  // Still under the control lock. The save has just set active=1, so the select's filter lets the
  // row through.
  return ReadPushSubscription(ctx, control_, input.organization_id, *id);
}

// Answers false both for an endpoint never saved and for one that has been switched off, so false
// means that a new save is needed before delivery can go on.
base::Result<bool> Store::HasPushSubscription(const base::Context& ctx,
                                              std::string_view organization_id,
                                              std::string_view user_id,
                                              std::string_view endpoint) {
  if (!model::ValidID(organization_id) || !model::ValidID(user_id) || !ValidEndpoint(endpoint)) {
    return base::Fail("push subscription lookup is invalid");
  }
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto st = control_.PrepareCached(
      "SELECT COUNT(*) FROM push_subscriptions s JOIN push_endpoints e ON e.id=s.endpoint_id "
      "WHERE s.organization_id=? AND s.user_id=? AND e.endpoint_digest=? AND e.active=1");
  if (!st || !base::BindArgs(**st, {organization_id, user_id}) ||
      !(*st)->BindBlob(3, EndpointDigest(endpoint))) {
    return base::Fail("lookup push subscription");
  }
  auto row = (*st)->Step(ctx);
  if (!row || !*row) return base::Fail("lookup push subscription");
  // Saving reuses an existing row for the same organization, user and endpoint, so the count is 0
  // or 1.
  return (*st)->ColumnInt64(0) == 1;
}

// Removes one organization's subscription and, when it was the last one, the endpoint too. The
// result is not a plain success flag: true means that other subscriptions still use the endpoint,
// false that the endpoint is gone as well.
base::Result<bool> Store::DeletePushSubscription(const base::Context& ctx,
                                                 std::string_view organization_id,
                                                 std::string_view user_id,
                                                 std::string_view endpoint) {
  if (!model::ValidID(organization_id) || !model::ValidID(user_id) || !ValidEndpoint(endpoint)) {
    return base::Fail("push subscription deletion is invalid");
  }
  constexpr const char* kFailed = "delete push subscription";
  std::string digest = EndpointDigest(endpoint);
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail(kFailed);
  std::string endpoint_id;
  {
    // There is no active filter here, unlike in HasPushSubscription, so a subscription whose
    // endpoint was switched off can still be deleted.
    auto st = control_.PrepareCached(
        "SELECT e.id FROM push_subscriptions s JOIN push_endpoints e ON e.id=s.endpoint_id "
        "WHERE s.organization_id=? AND s.user_id=? AND e.endpoint_digest=?");
    if (!st || !base::BindArgs(**st, {organization_id, user_id}) ||
        !(*st)->BindBlob(3, digest)) {
      return base::Fail(kFailed);
    }
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail(kFailed);
    if (!*row) return base::Fail("push subscription not found");
    endpoint_id = (*st)->ColumnText(0);
  }
  {
    auto st = control_.PrepareCached(
        "DELETE FROM push_subscriptions WHERE organization_id=? AND user_id=? AND endpoint_id=?");
    if (!st || !base::BindArgs(**st, {organization_id, user_id, endpoint_id}) ||
        !(*st)->Run(ctx)) {
      return base::Fail(kFailed);
    }
  }
  int64_t remaining = 0;
  {
    // Counted after the delete and across all organizations, so the row just removed is no longer
    // included.
    auto st = control_.PrepareCached("SELECT COUNT(*) FROM push_subscriptions WHERE endpoint_id=?");
    if (!st || !(*st)->BindText(1, endpoint_id)) return base::Fail(kFailed);
    auto row = (*st)->Step(ctx);
    if (!row || !*row) return base::Fail(kFailed);
    remaining = (*st)->ColumnInt64(0);
  }
  // For a user subscribed in two organizations, the first deletion leaves remaining at 1 and keeps
  // the endpoint; the second brings it to 0 and removes the key material.
  if (remaining == 0) {
    auto st = control_.PrepareCached("DELETE FROM push_endpoints WHERE id=?");
    if (!st || !(*st)->BindText(1, endpoint_id) || !(*st)->Run(ctx)) return base::Fail(kFailed);
  }
  if (!tx->Commit()) return base::Fail(kFailed);
  return remaining > 0;
}

base::Result<PushSubscription> Store::PushSubscription(const base::Context& ctx,
                                                       std::string_view organization_id,
                                                       std::string_view id) {
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  return ReadPushSubscription(ctx, control_, organization_id, id);
}

// One unreadable row fails the whole list, so a caller never gets a partial result that looks
// complete.
base::Result<std::vector<PushSubscription>> Store::PushSubscriptions(
    const base::Context& ctx, std::string_view organization_id) {
  if (!model::ValidID(organization_id)) return base::Fail("organization identity is invalid");
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto st = control_.PrepareCached(std::string(kSubscriptionSelect) + " ORDER BY s.id LIMIT ?");
  if (!st || !base::BindArgs(**st, {organization_id, kMaxListedSubscriptions})) {
    return base::Fail("list push subscriptions");
  }
  // The qualified name is needed because inside a Store method the plain name finds the member
  // function PushSubscription first.
  std::vector<storage::PushSubscription> out;
  while (true) {
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("list push subscriptions");
    if (!*row) break;
    auto p = ScanPushSubscription(**st);
    if (!p) return base::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Delivery health belongs to the endpoint, so a result reported through one organization's
// subscription changes what the others sharing that endpoint see. Outcomes other than the three
// below are refused before the lock is taken.
base::Status Store::RecordPushResult(const base::Context& ctx, std::string_view organization_id,
                                     std::string_view id, std::string_view outcome,
                                     base::Time now) {
  if (!model::ValidID(organization_id) || !model::ValidID(id)) {
    return base::Fail("push subscription identity is invalid");
  }
  // Points only to the fixed texts below, never to caller input, which is why it can be joined
  // into the SQL.
  const char* change = nullptr;
  if (outcome == "sent") {
    change = "failure_count=0,last_sent_at=?1,updated_at=?1";
  } else if (outcome == "gone") {
    change = "active=0,updated_at=?1";
  } else if (outcome == "failed") {
    // The right-hand sides see the row as it was before the update, hence failure_count+1 in the
    // comparison too. A count of 3 becomes 4 and the endpoint stays active; a count of 4 becomes 5
    // and it is switched off.
    change = "failure_count=failure_count+1,active=CASE WHEN failure_count+1>=?4 THEN 0 ELSE 1 "
             "END,updated_at=?1";
  } else {
    return base::Fail("push delivery outcome is invalid");
  }
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  // One statement finds the endpoint and updates it, so no explicit transaction is needed.
  // Numbered parameters let the time be bound once and used twice.
  auto st = control_.PrepareCached(
      std::string("UPDATE push_endpoints SET ") + change +
      " WHERE active=1 AND id=(SELECT endpoint_id FROM push_subscriptions WHERE "
      "organization_id=?2 AND id=?3)");
  if (!st || !(*st)->BindText(1, StorageTime(now)) || !(*st)->BindText(2, organization_id) ||
      !(*st)->BindText(3, id)) {
    return base::Fail("record push delivery result");
  }
  // Parameter 4 exists only in the text for failed; binding it for the other outcomes would be out
  // of range and fail.
  if (outcome == "failed" && !(*st)->BindInt64(4, kFailuresBeforeInactive)) {
    return base::Fail("record push delivery result");
  }
  if (!(*st)->Run(ctx)) return base::Fail("record push delivery result");
  // No change means the subscription is unknown or its endpoint is already inactive. A late result
  // therefore cannot revive an endpoint; only a new save does.
  if (control_.Changes() != 1) return base::Fail("push subscription not found");
  return base::Ok();
}

}  // namespace skelmir::storage
