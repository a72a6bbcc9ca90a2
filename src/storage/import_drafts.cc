// Dashboard import drafts and notices: short-lived records bound to an
// organization, a user and a browser session (kept only as the SHA-256 of
// its token).

#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/sqlite_args.h"
#include "model/identifier.h"
#include "storage/bundle.h"
#include "storage/record_helpers.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// Added to the creation time to give expires_at, which is the first instant the draft is refused:
// a draft made at 12:00 can be applied until just before 12:15.
constexpr base::Duration kDraftLifetime = 15 * base::kMinute;
constexpr base::Duration kNoticeLifetime = 5 * base::kMinute;
constexpr size_t kMaxNoticeCodeBytes = 64;

// Creation and checking both go through this helper, so the stored bytes and the compared bytes
// have the same raw form. Changing it makes outstanding drafts and notices fail their session
// check.
std::string SessionDigest(std::string_view token) { return base::DigestBytes(base::Sha256(token)); }

std::string BlobText(const base::Statement& st, int col) {
  std::vector<uint8_t> blob = st.ColumnBlob(col);
  return std::string(blob.begin(), blob.end());
}

// Whether a stored record is still valid for this session at now.
bool Live(std::string_view stored_expiry, std::string_view stored_session,
          std::string_view token, base::Time now) {
  // An expiry that does not parse counts as not live. The comparison is strict, so a record is
  // dead at its exact expiry, which matches the `expires_at<=?` used when pruning.
  auto expiry = ParseStorageTime(stored_expiry);
  return expiry && now.Before(*expiry) &&
         base::ConstantTimeEqual(stored_session, SessionDigest(token));
}

}  // namespace

// Builds the whole draft before taking the lock, then prunes and inserts under it. The returned
// draft carries the same bundle, digest and expiry that were stored, so a preview made from it
// matches what is applied later.
base::Result<DashboardImportDraft> Store::CreateDashboardImportDraft(
    const base::Context& ctx, std::string_view organization_id, std::string_view user_id,
    std::string_view session_token, const DashboardExport& bundle, int64_t max_rows,
    base::Time now) {
  if (!model::ValidID(organization_id) || !model::ValidID(user_id) || session_token.empty() ||
      now.IsZero()) {
    return base::Fail("dashboard import draft identity is invalid");
  }
  auto prepared = PrepareDashboardImport(
      *random_, {std::string(organization_id), std::string(user_id), max_rows, bundle}, now);
  if (!prepared) return base::Fail(prepared.error());
  DashboardImportDraft draft;
  draft.bundle = std::move(prepared->bundle);
  // Taken after preparation and before the slug is overwritten below, because slug_adjusted
  // compares the two.
  draft.requested_slug = draft.bundle.dashboard.slug;
  // The proposed slug is not reserved. Another import may take it before this draft is consumed,
  // and the conflict then surfaces in ImportDashboard.
  auto proposed = SuggestDashboardSlug(ctx, organization_id, draft.requested_slug);
  if (!proposed) return base::Fail(proposed.error());
  draft.bundle.dashboard.slug = *proposed;
  draft.slug_adjusted = *proposed != draft.requested_slug;
  // Serialized after the slug is replaced, so the size limit and the digest cover exactly the
  // bytes that are stored, proposed slug included.
  std::string json = draft.bundle.ToJSON();
  if (json.size() > kMaxBundleBytes) return base::Fail("encode dashboard import draft");
  draft.digest = BundleDigest(json);
  auto id = StorageID(*random_, "dashboard-draft");
  if (!id) return base::Fail(id.error());
  draft.id = std::move(*id);
  draft.expiry = now.UTC().Add(kDraftLifetime);
  std::string now_text = StorageTime(now);

  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  {
    // Pruning spans all organizations and also drops consumed rows, so the table is tidied by each
    // new draft. Expiry is compared as text, which relies on StorageTime giving strings that sort
    // in time order.
    auto st = control_.PrepareCached(
        "DELETE FROM dashboard_import_drafts WHERE expires_at<=? OR consumed_at IS NOT NULL");
    if (!st || !(*st)->BindText(1, now_text) || !(*st)->Run(ctx)) {
      return base::Fail("prune dashboard import drafts");
    }
  }
  auto st = control_.PrepareCached(
      "INSERT INTO dashboard_import_drafts(id,organization_id,user_id,session_digest,"
      "bundle_json,bundle_digest,proposed_slug,created_at,expires_at,consumed_at) "
      "VALUES(?,?,?,?,?,?,?,?,?,NULL)");
  // The list fills parameters 1 to 3; the rest are bound by position because 4 and 5 are blobs.
  // consumed_at is a literal NULL, so ten columns take nine parameters.
  if (!st || !base::BindArgs(**st, {draft.id, organization_id, user_id}) ||
      !(*st)->BindBlob(4, SessionDigest(session_token)) || !(*st)->BindBlob(5, json) ||
      !(*st)->BindText(6, draft.digest) || !(*st)->BindText(7, draft.bundle.dashboard.slug) ||
      !(*st)->BindText(8, now_text) || !(*st)->BindText(9, StorageTime(draft.expiry)) ||
      !(*st)->Run(ctx)) {
    return base::Fail("store dashboard import draft");
  }
  return draft;
}

// Works in two phases: the draft is checked and marked consumed in its own transaction, then the
// import runs. A failed import therefore leaves the draft spent, and the user needs a new one.
// max_rows comes from this call, as the draft does not store the value given at creation.
base::Result<Dashboard> Store::ConsumeDashboardImportDraft(
    const base::Context& ctx, std::string_view organization_id, std::string_view user_id,
    std::string_view session_token, std::string_view draft_id, int64_t max_rows,
    base::Time now) {
  if (!model::ValidID(organization_id) || !model::ValidID(user_id) ||
      !model::ValidID(draft_id) || session_token.empty() || now.IsZero()) {
    return base::Fail("dashboard import draft identity is invalid");
  }
  // Declared outside the block so that it outlives the lock and the transaction, both of which end
  // before the import starts.
  DashboardExport bundle;
  {
    auto lock = LockControl();
    if (!lock) return base::Fail(lock.error());
    // An immediate transaction takes SQLite's write lock before the read, so no other connection
    // can consume the draft between the SELECT and the UPDATE.
    auto tx = control_.BeginImmediate(ctx);
    if (!tx) return base::Fail("begin dashboard import draft");
    // Organization and user are part of the lookup, so a draft of someone else gives the same
    // answer as an unknown or used id.
    auto st = control_.PrepareCached(
        "SELECT session_digest,bundle_json,bundle_digest,expires_at FROM dashboard_import_drafts "
        "WHERE id=? AND organization_id=? AND user_id=? AND consumed_at IS NULL");
    if (!st || !base::BindArgs(**st, {draft_id, organization_id, user_id})) {
      return base::Fail("read dashboard import draft");
    }
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("read dashboard import draft");
    if (!*row) return base::Fail("dashboard import preview is unavailable or already used");
    std::string json = BlobText(**st, 1);
    // Expiry, a different session and an altered bundle share one message. Returning here precedes
    // the UPDATE, so a failed attempt does not use up the draft.
    if (!Live((*st)->ColumnText(3), BlobText(**st, 0), session_token, now) ||
        BundleDigest(json) != (*st)->ColumnText(2)) {
      return base::Fail("dashboard import preview expired or no longer matches this session");
    }
    auto read = StrictDashboardBundle(json);
    if (!read) return base::Fail(read.error());
    bundle = std::move(*read);
    auto mark = control_.PrepareCached(
        "UPDATE dashboard_import_drafts SET consumed_at=? WHERE id=? AND consumed_at IS NULL");
    if (!mark || !base::BindArgs(**mark, {StorageTime(now), draft_id}) || !(*mark)->Run(ctx)) {
      return base::Fail("consume dashboard import draft");
    }
    // Zero changed rows means the draft was no longer unconsumed, so this call must not go on to
    // import it.
    if (control_.Changes() != 1) {
      return base::Fail("dashboard import preview is unavailable or already used");
    }
    if (!tx->Commit()) return base::Fail("commit dashboard import draft");
  }
  return ImportDashboard(
      ctx, {std::string(organization_id), std::string(user_id), max_rows, std::move(bundle)},
      now);
}

// Stores a short code for one later read by the same user and session, and returns the notice id
// that ConsumeDashboardNotice needs.
base::Result<std::string> Store::CreateDashboardNotice(const base::Context& ctx,
                                                       std::string_view organization_id,
                                                       std::string_view user_id,
                                                       std::string_view session_token,
                                                       std::string_view code, base::Time now) {
  // The code must be 1 to 64 bytes without control characters such as a newline; anything else is
  // refused before the database is touched.
  if (!model::ValidID(organization_id) || !model::ValidID(user_id) || session_token.empty() ||
      !BoundedText(code, kMaxNoticeCodeBytes, false) || now.IsZero()) {
    return base::Fail("dashboard notice is invalid");
  }
  auto id = StorageID(*random_, "notice");
  if (!id) return base::Fail(id.error());
  std::string now_text = StorageTime(now);
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  {
    auto st = control_.PrepareCached("DELETE FROM dashboard_notices WHERE expires_at<=?");
    if (!st || !(*st)->BindText(1, now_text) || !(*st)->Run(ctx)) {
      return base::Fail("prune dashboard notices");
    }
  }
  auto st = control_.PrepareCached(
      "INSERT INTO dashboard_notices(id,organization_id,user_id,session_digest,code,created_at,"
      "expires_at) VALUES(?,?,?,?,?,?,?)");
  if (!st || !base::BindArgs(**st, {*id, organization_id, user_id}) ||
      !(*st)->BindBlob(4, SessionDigest(session_token)) || !(*st)->BindText(5, code) ||
      !(*st)->BindText(6, now_text) ||
      !(*st)->BindText(7, StorageTime(now.Add(kNoticeLifetime))) || !(*st)->Run(ctx)) {
    return base::Fail("store dashboard notice");
  }
  return std::move(*id);
}

// Returns the code once. An empty id or a missing row gives an empty string rather than an error,
// so reloading a page with a used notice id is harmless. A row that is present but expired, or
// bound to another session, is an error.
base::Result<std::string> Store::ConsumeDashboardNotice(const base::Context& ctx,
                                                        std::string_view organization_id,
                                                        std::string_view user_id,
                                                        std::string_view session_token,
                                                        std::string_view notice_id,
                                                        base::Time now) {
  // Must come before the identity check, which would turn the ordinary case of no notice into an
  // error.
  if (notice_id.empty()) return std::string();
  if (!model::ValidID(organization_id) || !model::ValidID(user_id) ||
      !model::ValidID(notice_id) || session_token.empty() || now.IsZero()) {
    return base::Fail("dashboard notice is invalid");
  }
  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return base::Fail("begin dashboard notice");
  std::string code;
  {
    auto st = control_.PrepareCached(
        "SELECT session_digest,code,expires_at FROM dashboard_notices WHERE id=? AND "
        "organization_id=? AND user_id=?");
    if (!st || !base::BindArgs(**st, {notice_id, organization_id, user_id})) {
      return base::Fail("read dashboard notice");
    }
    auto row = (*st)->Step(ctx);
    if (!row) return base::Fail("read dashboard notice");
    if (!*row) return std::string();
    // Returns before the DELETE, so a read from the wrong session leaves the notice for its own
    // session.
    if (!Live((*st)->ColumnText(2), BlobText(**st, 0), session_token, now)) {
      return base::Fail("dashboard notice expired");
    }
    code = (*st)->ColumnText(1);
  }
  // The id alone is enough here, because the SELECT in this same transaction already matched
  // organization and user.
  auto st = control_.PrepareCached("DELETE FROM dashboard_notices WHERE id=?");
  if (!st || !(*st)->BindText(1, notice_id) || !(*st)->Run(ctx)) {
    return base::Fail("consume dashboard notice");
  }
  // The code is handed out only after the delete is committed; a failed commit yields an error
  // instead, so the notice is not shown while it could still be read again.
  if (!tx->Commit()) return base::Fail("commit dashboard notice");
  return code;
}

}  // namespace skelmir::storage
