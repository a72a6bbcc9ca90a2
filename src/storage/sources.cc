// Sources, their credentials and one-time enrollment.
//
// Texts: a credential is "skl1." + source ID + "." + 64 hex digits, an
// enrollment token "skle1." + 64 hex digits. The database keeps only the raw
// 32-byte SHA-256 of either.
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/crypto.h"
#include "model/identifier.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

using base::Fail;
using base::Ok;

constexpr std::string_view kCredentialPrefix = "skl1.";
// Six characters, so an enrollment token is 6 + 64 = 70 bytes, the length that
// kEnrollmentTokenBytes fixes.
constexpr std::string_view kEnrollmentPrefix = "skle1.";
constexpr size_t kEnrollmentTokenBytes = 70;
// Both bounds are inclusive: exactly 5 minutes and exactly 24 hours are accepted.
constexpr base::Duration kMinEnrollmentLifetime = 5 * base::kMinute;
constexpr base::Duration kMaxEnrollmentLifetime = 24 * base::kHour;

// A token is well formed when it has its exact length and prefix and no
// white space that a file or a header could have added.
bool WellFormedEnrollmentToken(std::string_view token) {
  if (token.size() != kEnrollmentTokenBytes || !token.starts_with(kEnrollmentPrefix)) {
    return false;
  }
  // A newline in place of the last digit keeps the length at 70, so the size test alone would let
  // it through. Digits are not checked for being hex: a token with a wrong one just matches no
  // stored digest.
  return token.find_first_of(" \t\r\n") == std::string_view::npos;
}

// An identifier that names a directory of the raw tree may not be "." or "..".
bool NamesDirectory(std::string_view id) { return id != "." && id != ".."; }

// Gives the 32 raw bytes, not hex text, so it must be bound with BindBlob to match the stored
// column.
std::string DigestBytes(std::string_view secret) { return base::DigestBytes(base::Sha256(secret)); }

// Binds the four scope identifiers at `first` .. `first`+3.
base::Status BindScope(base::Statement& st, int first, const model::Scope& scope) {
  // Parameters count from 1 and must be listed in the SQL in this order. With `first` = 3 the
  // scope takes 3 to 6, and the next value goes to 7.
  if (auto s = st.BindText(first, scope.organization_id); !s) return s;
  if (auto s = st.BindText(first + 1, scope.project_id); !s) return s;
  if (auto s = st.BindText(first + 2, scope.environment_id); !s) return s;
  return st.BindText(first + 3, scope.service_id);
}

// The mirror of BindScope for results, where columns count from 0: with the ID in column 0, the
// scope starts at 1 and ends at 4.
model::Scope ReadScope(const base::Statement& st, int first) {
  return model::Scope{st.ColumnText(first), st.ColumnText(first + 1), st.ColumnText(first + 2),
                      st.ColumnText(first + 3)};
}

}  // namespace

// Builds the text without touching the database or the control lock. The caller has to store its
// digest, or the credential will not authenticate. For "web-01" the text is 5 + 6 + 1 + 64 = 76
// bytes long.
base::Result<std::string> Store::SourceCredential(std::string_view source_id) {
  auto digits = base::NewHexToken32(*random_);
  if (!digits) return Fail("cryptographic randomness unavailable");
  return std::string(kCredentialPrefix) + std::string(source_id) + "." + *digits;
}

// Reserves a source ID by storing a pending enrollment; the source itself is created by
// RedeemEnrollment. The returned token is the one copy of the plain text, so a caller that loses
// it has to cancel or enroll under another ID.
base::Result<CreatedEnrollment> Store::CreateEnrollment(const base::Context& ctx,
                                                        std::string_view source_id,
                                                        const model::Scope& scope,
                                                        std::string_view created_by_user_id,
                                                        base::Duration lifetime, base::Time now) {
  if (auto s = model::ValidateSourceID(source_id); !s) return Fail(s.error());
  if (auto s = scope.Validate(); !s) return Fail(s.error());
  // The source ID rule lets "." and ".." through, hence the separate directory test. The user ID
  // is held to the same rule as a source ID, but its failure gets the general message instead of
  // the validator's own.
  if (!model::ValidateSourceID(created_by_user_id) || lifetime < kMinEnrollmentLifetime ||
      lifetime > kMaxEnrollmentLifetime || now.IsZero() || !NamesDirectory(source_id) ||
      !NamesDirectory(scope.organization_id)) {
    return Fail("invalid source enrollment");
  }
  auto digits = base::NewHexToken32(*random_);
  if (!digits) return Fail("cryptographic randomness unavailable");
  std::string token = std::string(kEnrollmentPrefix) + *digits;

  Enrollment enrollment;
  enrollment.source_id = std::string(source_id);
  enrollment.created_by_user_id = std::string(created_by_user_id);
  enrollment.scope = scope;
  enrollment.created_at = now.UTC();
  // Derived from the UTC creation time, so the two stored times differ by exactly the lifetime.
  enrollment.expires_at = enrollment.created_at.Add(lifetime);

  // Taken after validation and token generation, so bad input does not hold up other users of the
  // control connection.
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  // Gathers the failures of preparing, binding and running, so that one place adds the "create
  // source enrollment" prefix.
  auto insert = [&]() -> base::Status {
    auto st = control_.Prepare(
        "INSERT INTO source_enrollments(credential_digest,source_id,organization_id,project_id,"
        "environment_id,service_id,created_by_user_id,created_at,expires_at) "
        "VALUES(?,?,?,?,?,?,?,?,?)");
    if (!st) return Fail(st.error());
    if (auto s = st->BindBlob(1, std::string_view(DigestBytes(token))); !s) return s;
    if (auto s = st->BindText(2, source_id); !s) return s;
    if (auto s = BindScope(*st, 3, scope); !s) return s;
    if (auto s = st->BindText(7, created_by_user_id); !s) return s;
    if (auto s = st->BindText(8, enrollment.created_at.FormatStorage()); !s) return s;
    if (auto s = st->BindText(9, enrollment.expires_at.FormatStorage()); !s) return s;
    return st->Run(ctx);
  };
  if (auto s = insert(); !s) return Fail(base::Wrap("create source enrollment", s.error()));
  return CreatedEnrollment{std::move(token), std::move(enrollment)};
}

// Trades a token for a credential in one transaction: look up the unused enrollment, check its
// expiry, insert the source, mark the token used. Early returns leave before Commit, so the new
// source and the used mark are stored together or not at all.
base::Result<RedeemedEnrollment> Store::RedeemEnrollment(const base::Context& ctx,
                                                         std::string_view token, base::Time now) {
  // Malformed, unknown, used and expired tokens share this text, so a caller cannot tell which
  // case it met.
  static constexpr const char* kInvalid = "invalid or expired source enrollment";
  if (!WellFormedEnrollmentToken(token) || now.IsZero()) return Fail(kInvalid);
  const std::string digest = DigestBytes(token);

  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  // Takes SQLite's write lock before the lookup. LockControl orders the threads of this store;
  // this keeps another connection from redeeming the same token between the SELECT and the UPDATE.
  auto tx = control_.BeginImmediate(ctx);
  if (!tx) return Fail(tx.error());

  Enrollment enrollment;
  {
    // Expiry is left out of the WHERE clause and compared below as a parsed time. The block ends
    // this statement before the writes begin.
    auto st = control_.Prepare(
        "SELECT source_id,organization_id,project_id,environment_id,service_id,"
        "created_by_user_id,created_at,expires_at FROM source_enrollments "
        "WHERE credential_digest=? AND used_at IS NULL");
    if (!st) return Fail(st.error());
    if (auto s = st->BindBlob(1, std::string_view(digest)); !s) return Fail(s.error());
    auto row = st->Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) return Fail(kInvalid);
    enrollment.source_id = st->ColumnText(0);
    enrollment.scope = ReadScope(*st, 1);
    enrollment.created_by_user_id = st->ColumnText(5);
    auto created = base::ParseRFC3339(st->ColumnText(6));
    auto expires = base::ParseRFC3339(st->ColumnText(7));
    // An unreadable stored time is reported as bad data, not as a bad token.
    if (!created || !expires) return Fail("stored source enrollment is invalid");
    enrollment.created_at = created->UTC();
    enrollment.expires_at = expires->UTC();
  }
  // The expiry instant itself is too late: a one-hour token made at 05:06:07 is refused at
  // 06:06:07 and accepted one nanosecond earlier.
  if (!now.Before(enrollment.expires_at)) return Fail(kInvalid);

  auto credential = SourceCredential(enrollment.source_id);
  if (!credential) return Fail(credential.error());
  {
    auto insert = [&]() -> base::Status {
      // The scope fills parameters 2 to 5, so the digest is 6 and the creation time 7; `active` is
      // the literal 1.
      auto st = control_.Prepare(
          "INSERT INTO sources(id,organization_id,project_id,environment_id,service_id,"
          "credential_digest,active,created_at) VALUES(?,?,?,?,?,?,1,?)");
      if (!st) return Fail(st.error());
      if (auto s = st->BindText(1, enrollment.source_id); !s) return s;
      if (auto s = BindScope(*st, 2, enrollment.scope); !s) return s;
      if (auto s = st->BindBlob(6, std::string_view(DigestBytes(*credential))); !s) return s;
      if (auto s = st->BindText(7, now.UTC().FormatStorage()); !s) return s;
      return st->Run(ctx);
    };
    // The database's own error is dropped here for a fixed message.
    if (!insert()) return Fail("source enrollment failed");
  }
  {
    // The row is marked, not deleted, so a redeemed source ID stays taken in source_enrollments
    // and cannot be enrolled a second time.
    auto st = control_.Prepare(
        "UPDATE source_enrollments SET used_at=? WHERE credential_digest=? AND "
        "used_at IS NULL");
    if (!st) return Fail(st.error());
    if (auto s = st->BindText(1, now.UTC().FormatStorage()); !s) return Fail(s.error());
    if (auto s = st->BindBlob(2, std::string_view(digest)); !s) return Fail(s.error());
    if (auto s = st->Run(ctx); !s) return Fail(s.error());
    // Changes reports on the latest write of this connection, so no other write may come between
    // it and Run.
    if (control_.Changes() != 1) return Fail(kInvalid);
  }
  // The credential leaves this method after the commit succeeds; a failed commit returns an error
  // and the new text is dropped.
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return RedeemedEnrollment{std::move(enrollment), std::move(*credential)};
}

// Deletes the pending row, which frees its source ID for a new enrollment. Expiry is not looked
// at, so an expired token that was not redeemed can be cancelled too. A redeemed one is left alone
// and reported as not found.
base::Status Store::CancelEnrollment(const base::Context& ctx, std::string_view token) {
  if (!WellFormedEnrollmentToken(token)) return Fail("invalid source enrollment");
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  auto st = control_.Prepare(
      "DELETE FROM source_enrollments WHERE credential_digest=? AND used_at IS NULL");
  if (!st) return Fail(st.error());
  if (auto s = st->BindBlob(1, std::string_view(DigestBytes(token))); !s) return s;
  if (auto s = st->Run(ctx); !s) return s;
  if (control_.Changes() != 1) return Fail("source enrollment not found");
  return Ok();
}

// Finds the source by the digest of the whole text. The ID inside the credential is not parsed;
// the identity returned comes from the matching row.
base::Result<Source> Store::Authenticate(const base::Context& ctx, std::string_view credential) {
  static constexpr const char* kInvalid = "invalid source credential";
  // A rough filter that spares hashing and the lock. Real credentials are 70 bytes plus the ID, so
  // IDs of 1 to 128 bytes give 71 to 198, well inside the limits.
  if (credential.size() < 48 || credential.size() > 512 ||
      !credential.starts_with(kCredentialPrefix)) {
    return Fail(kInvalid);
  }
  const std::string digest = DigestBytes(credential);
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  auto st = control_.Prepare(
      "SELECT id, organization_id, project_id, environment_id, service_id, active FROM sources "
      "WHERE credential_digest = ?");
  if (!st) return Fail(base::Wrap("authenticate source", st.error()));
  if (auto s = st->BindBlob(1, std::string_view(digest)); !s) {
    return Fail(base::Wrap("authenticate source", s.error()));
  }
  auto row = st->Step(ctx);
  if (!row) return Fail(base::Wrap("authenticate source", row.error()));
  if (!*row) return Fail(kInvalid);
  // Reached when the digest matched, so just a holder of the full credential learns that it was
  // revoked.
  if (st->ColumnInt64(5) != 1) return Fail("source credential revoked");
  return Source{st->ColumnText(0), ReadScope(*st, 1), true};
}

// Clears `active` and keeps the row with its digest, which lets Authenticate answer "revoked"
// instead of "invalid".
base::Status Store::RevokeSource(const base::Context& ctx, std::string_view source_id) {
  const std::string now = base::RealClock().Now().UTC().FormatStorage();
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  auto revoke = [&]() -> base::Status {
    auto st = control_.Prepare("UPDATE sources SET active=0, rotated_at=? WHERE id=? AND active=1");
    if (!st) return Fail(st.error());
    if (auto s = st->BindText(1, now); !s) return s;
    if (auto s = st->BindText(2, source_id); !s) return s;
    return st->Run(ctx);
  };
  if (auto s = revoke(); !s) return Fail(base::Wrap("revoke source", s.error()));
  // An unknown ID and an already revoked source both change no row and get the same error.
  if (control_.Changes() != 1) return Fail("active source not found");
  return Ok();
}

// Unlike Authenticate, this returns revoked sources as well, so the caller must look at the active
// flag. A missing ID is an error, not an empty result.
base::Result<Source> Store::SourceByID(const base::Context& ctx, std::string_view source_id) {
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  auto st = control_.Prepare(
      "SELECT id, organization_id, project_id, environment_id, service_id, active FROM sources "
      "WHERE id=?");
  if (!st) return Fail(base::Wrap("load source", st.error()));
  if (auto s = st->BindText(1, source_id); !s) return Fail(base::Wrap("load source", s.error()));
  auto row = st->Step(ctx);
  if (!row) return Fail(base::Wrap("load source", row.error()));
  if (!*row) return Fail(base::Wrap("load source", base::Error::New("source not found")));
  return Source{st->ColumnText(0), ReadScope(*st, 1), st->ColumnInt64(5) == 1};
}

// Creates an active source directly, without an enrollment, and returns its credential. As just
// the digest is stored, the text cannot be read back later.
base::Result<std::string> Store::CreateSource(const base::Context& ctx, std::string_view source_id,
                                              const model::Scope& scope) {
  if (auto s = scope.Validate(); !s) return Fail(s.error());
  if (auto s = model::ValidateSourceID(source_id); !s) return Fail(s.error());
  // Needed besides the validation above, which accepts "..".
  if (!NamesDirectory(source_id) || !NamesDirectory(scope.organization_id)) {
    return Fail(base::Wrap("create source", base::Error::New("identifier names a directory")));
  }
  auto credential = SourceCredential(source_id);
  if (!credential) return Fail(credential.error());
  const std::string now = base::RealClock().Now().UTC().FormatStorage();
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  auto insert = [&]() -> base::Status {
    auto st = control_.Prepare(
        "INSERT INTO sources(id, organization_id, project_id, environment_id, service_id, "
        "credential_digest, active, created_at) VALUES(?,?,?,?,?,?,1,?)");
    if (!st) return Fail(st.error());
    if (auto s = st->BindText(1, source_id); !s) return s;
    if (auto s = BindScope(*st, 2, scope); !s) return s;
    if (auto s = st->BindBlob(6, std::string_view(DigestBytes(*credential))); !s) return s;
    if (auto s = st->BindText(7, now); !s) return s;
    return st->Run(ctx);
  };
  if (auto s = insert(); !s) return Fail(base::Wrap("create source", s.error()));
  return std::move(*credential);
}

}  // namespace skelmir::storage
