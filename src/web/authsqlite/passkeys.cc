// The identity store's passkey records: users created for passkeys, their
// credentials (at most 16 each), pending ceremonies and one-time enrollment
// tokens, with account recovery. Ceremonies and enrollment tokens are taken
// by a DELETE ... RETURNING, so each can be used once even under races.
#include "base/json_reader.h"
#include "base/text.h"
#include "web/auth/records.h"
#include "web/authsqlite/rules.h"
#include "web/authsqlite/statements.h"
#include "web/authsqlite/store.h"
#include "web/authwebauthn/records.h"

namespace skelmir::authsqlite {

namespace {

using authwebauthn::ErrCeremonyNotFound;
using authwebauthn::ErrCredentialFloor;
using authwebauthn::ErrCredentialNotFound;
using authwebauthn::ErrEnrollmentTokenNotFound;
using authwebauthn::ErrLastCredential;
using base::Fail;
using base::Status;

constexpr size_t kMinCredentialID = 16;
constexpr size_t kMaxCredentialID = 1024;
constexpr size_t kMaxLabelBytes = 80;
// 64 KiB, for a credential's document as well as a ceremony's session data.
constexpr size_t kMaxDocumentBytes = 65536;
constexpr size_t kMaxIdentifierBytes = 320;
// Besides being the limit when saving, this is the highest floor that DeleteCredential accepts.
constexpr int64_t kMaxCredentials = 16;

// The trailing space and the alias `u` matter: ScanPasskeyUser appends clauses directly to this
// text, and they refer to `u`. ReadUserColumns receives the resulting rows, so columns and their
// order may only change together with it.
constexpr char kSelectUser[] =
    "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,"
    "u.created_at,u.updated_at FROM hkt_users u ";

Arg Bytes(std::span<const uint8_t> b) { return Arg{Arg::kBlob, 0, {}, b}; }
// Binds text as a blob, which is how CredentialsByUserID and TakeCeremony read the documents back.
// The cast only changes the pointer type; the bytes stay as they are.
Arg BytesOf(std::string_view s) {
  return Bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Size is tested before parsing, so a document of 65537 bytes is refused without being parsed. The
// parse result is thrown away: it only has to succeed, and the text is stored as it was given.
bool ValidDocument(std::string_view data) {
  return !data.empty() && data.size() <= kMaxDocumentBytes &&
         base::JsonDocument::ParseLenient(data).has_value();
}

bool ValidCredentialID(std::span<const uint8_t> id) {
  return id.size() >= kMinCredentialID && id.size() <= kMaxCredentialID;
}

bool ValidPasskeyUser(const auth::User& u) {
  return IsIdentityID(u.id) && Text(u.username, 64, false) && Text(u.email, 320, false) &&
         Text(u.display_name, 128, false) && u.status == auth::kStatusActive &&
         IsSet(u.created_at) && IsSet(u.updated_at);
}

// Checks the token by itself. That it belongs to the right user is up to the callers, which
// compare user_id with the account at hand.
bool ValidEnrollment(const authwebauthn::EnrollmentToken& t) {
  return !IsZeroDigest(t.digest) && IsIdentityID(t.user_id) && IsSet(t.created_at) &&
         t.expires_at.After(t.created_at);
}

bool ValidNewCredential(const authwebauthn::Credential& c) {
  return ValidCredentialID(c.id) && IsIdentityID(c.user_id) &&
         Text(c.label, kMaxLabelBytes, false) && ValidDocument(c.data) && IsSet(c.created_at);
}

// Label and creation time are not tested because UpdateCredential does not write them.
bool ValidCredentialUpdate(const authwebauthn::Credential& c) {
  return ValidCredentialID(c.id) && IsIdentityID(c.user_id) && ValidDocument(c.data);
}

bool ValidCeremony(const authwebauthn::Ceremony& c) {
  using namespace authwebauthn;
  const bool registration = c.kind == kCeremonyRegistration;
  const bool login = c.kind == kCeremonyLogin;
  const bool approval = c.kind == kCeremonyApproval;
  if (IsZeroDigest(c.digest) || !(registration || login || approval)) return false;
  // A login may begin before anyone knows who the user is, so it alone may have an empty user id.
  // A login that does name a user still needs a well-formed one.
  if (!(IsIdentityID(c.user_id) || (login && c.user_id.empty()))) return false;
  // The label names the credential being registered, so registration requires it and the other
  // kinds must leave it empty.
  if (registration ? !Text(c.label, kMaxLabelBytes, false) : !c.label.empty()) return false;
  // Refuses when the two truth values agree. An approval without a binding digest gives true ==
  // true, and a login that carries one gives false == false; so a binding is required for
  // approvals and forbidden elsewhere.
  if (approval == IsZeroDigest(c.binding_digest)) return false;
  return ValidDocument(c.session_data) && IsSet(c.created_at) && c.expires_at.After(c.created_at);
}

// The result is a view, so the identifier has to outlive it.
std::string_view TrimmedIdentifier(std::string_view identifier) {
  return base::TrimSpace(identifier);
}

// Expects trimmed input, so surrounding spaces do not count towards the 320 bytes.
bool ValidIdentifier(std::string_view trimmed) { return Text(trimmed, kMaxIdentifierBytes, false); }

// Reads one user row selected by `where` (appended to kSelectUser);
// auth::ErrUserNotFound when there is none.
base::Result<auth::User> ScanPasskeyUser(const base::Context& ctx, base::SqliteDb& db,
                                         std::string_view where, std::initializer_list<Arg> args) {
  // The clause becomes part of the SQL text, so callers pass fixed text there and hand their
  // values over in `args`.
  auto st_cached = db.PrepareCached(std::string(kSelectUser) + std::string(where));
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, args); !ok) return Fail(ok.error());
  // Just one row is read. A clause that can match several users has to order and limit them
  // itself, as the identifier lookups do.
  auto row = st.Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(auth::ErrUserNotFound);
  return ReadUserColumns(st);
}

// Works on the connection it is given, so that SaveCredential and DeleteCredential count inside
// the same transaction that then writes.
base::Result<int64_t> CountCredentials(const base::Context& ctx, base::SqliteDb& db,
                                       std::string_view user_id) {
  return QueryInt(ctx, db, "SELECT COUNT(*) FROM hkt_passkey_credentials WHERE user_id=?",
                  {Str(user_id)});
}

// Neither validates nor opens a transaction; both callers have checked the token and are inside
// one.
Status InsertEnrollment(const base::Context& ctx, base::SqliteDb& db,
                        const authwebauthn::EnrollmentToken& t) {
  auto ok = Run(ctx, db,
                "INSERT INTO hkt_passkey_enrollment_tokens(token_hash,user_id,created_at,"
                "expires_at) VALUES(?,?,?,?)",
                {Digest(t.digest), Str(t.user_id), Int(UnixSeconds(t.created_at)),
                 Int(UnixSeconds(t.expires_at))});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

}  // namespace

Status Store::CreatePasskeyUser(const base::Context& ctx, const auth::User& user,
                                const authwebauthn::EnrollmentToken& token,
                                const auth::AuditEvent& event) {
  if (!ValidPasskeyUser(user) || !ValidEnrollment(token) || token.user_id != user.id ||
      !ValidAuditEvent(event)) {
    return Fail("authsqlite: invalid passkey bootstrap");
  }
  // User, enrollment token and audit event are stored together or not at all. A failure in between
  // would otherwise leave an account without the token needed to enroll its first passkey. The
  // user goes first because the token row names it.
  return InTransaction(ctx, [&](base::SqliteDb& db) -> Status {
    // Both spellings are stored: the given one is what reads return, and the normalized one is
    // what UserByIdentifier searches. The literal 0 is password_change_required.
    auto inserted =
        Run(ctx, db,
            "INSERT INTO hkt_users(id,username,username_normalized,email,"
            "email_normalized,display_name,status,password_change_required,"
            "created_at,updated_at) VALUES(?,?,?,?,?,?,?,0,?,?)",
            {Str(user.id), Str(user.username), Str(Normalize(user.username)), Str(user.email),
             Str(Normalize(user.email)), Str(user.display_name), Str(user.status),
             Int(UnixSeconds(user.created_at)), Int(UnixSeconds(user.updated_at))});
    if (!inserted) return Fail(inserted.error());
    if (auto ok = InsertEnrollment(ctx, db, token); !ok) return ok;
    return AppendAuditOn(ctx, db, event);
  });
}

base::Result<auth::User> Store::UserByID(const base::Context& ctx, std::string_view user_id) {
  // A malformed id is answered like an unknown one, without a query.
  if (!IsIdentityID(user_id)) return Fail(auth::ErrUserNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  return ScanPasskeyUser(ctx, **db, "WHERE u.id=?", {Str(user_id)});
}

base::Result<auth::User> Store::UserByIdentifier(const base::Context& ctx,
                                                 std::string_view identifier) {
  std::string_view trimmed = TrimmedIdentifier(identifier);
  if (!ValidIdentifier(trimmed)) return Fail(auth::ErrUserNotFound);
  std::string normalized = Normalize(trimmed);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // An identifier may be one user's username and another's email. The ORDER BY comparison is 1 for
  // a username match and 0 for a match by email alone, so descending order puts the username's
  // holder first and LIMIT 1 keeps that user. ?1 appears three times but is bound once.
  return ScanPasskeyUser(ctx, **db,
                         "WHERE u.username_normalized=?1 OR u.email_normalized=?1 "
                         "ORDER BY u.username_normalized=?1 DESC LIMIT 1",
                         {Str(normalized)});
}

base::Result<auth::User> Store::UserByCredentialID(const base::Context& ctx,
                                                   std::span<const uint8_t> credential_id) {
  if (!ValidCredentialID(credential_id)) return Fail(ErrCredentialNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto user = ScanPasskeyUser(
      ctx, **db, "JOIN hkt_passkey_credentials c ON c.user_id=u.id WHERE c.credential_id=?",
      {Bytes(credential_id)});
  // With this join, no user found means that no credential matched, so the error is renamed for
  // the caller. Other errors pass through unchanged.
  if (!user && user.error().Is(auth::ErrUserNotFound)) return Fail(ErrCredentialNotFound);
  return user;
}

base::Result<std::vector<authwebauthn::Credential>> Store::CredentialsByUserID(
    const base::Context& ctx, std::string_view user_id) {
  if (!IsIdentityID(user_id)) return Fail(auth::ErrUserNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // Times are whole seconds, so credential_id settles the order of credentials created in the same
  // second. A well-formed id without credentials gives an empty list.
  auto st_cached = (*db)->PrepareCached(
      "SELECT credential_id,label,credential_json,created_at,COALESCE(last_used_at,0) "
      "FROM hkt_passkey_credentials WHERE user_id=? ORDER BY created_at,credential_id");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Str(user_id)}); !ok) return Fail(ok.error());
  std::vector<authwebauthn::Credential> out;
  while (true) {
    auto row = st.Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) break;
    authwebauthn::Credential c;
    c.id = st.ColumnBlob(0);
    c.user_id = std::string(user_id);
    c.label = st.ColumnText(1);
    std::vector<uint8_t> data = st.ColumnBlob(2);
    c.data.assign(data.begin(), data.end());
    c.created_at = FromUnixSeconds(st.ColumnInt64(3));
    int64_t last_used = st.ColumnInt64(4);
    // The query turns NULL into 0, so 0 stands for a credential that was never used, and
    // last_used_at stays unset instead of becoming 1970.
    if (last_used != 0) c.last_used_at = FromUnixSeconds(last_used);
    out.push_back(std::move(c));
  }
  return out;
}

Status Store::SaveCredential(const base::Context& ctx, const authwebauthn::Credential& c,
                             const auth::AuditEvent& event) {
  if (!ValidNewCredential(c) || !ValidAuditEvent(event)) {
    return Fail("authsqlite: invalid passkey credential");
  }
  return InTransaction(ctx, [&](base::SqliteDb& db) -> Status {
    auto count = CountCredentials(ctx, db, c.user_id);
    if (!count) return Fail(count.error());
    // Tested before the insert: with 15 stored the new one becomes the sixteenth, and with 16 it
    // is refused.
    if (*count >= kMaxCredentials) return Fail("authsqlite: passkey credential limit reached");
    // last_used_at starts as NULL and is first set by UpdateCredential.
    auto ok = Run(ctx, db,
                  "INSERT INTO hkt_passkey_credentials(credential_id,user_id,label,"
                  "credential_json,created_at,last_used_at) VALUES(?,?,?,?,?,NULL)",
                  {Bytes(c.id), Str(c.user_id), Str(c.label), BytesOf(c.data),
                   Int(UnixSeconds(c.created_at))});
    if (!ok) return Fail(ok.error());
    // Last inside the transaction, so a credential whose audit event cannot be written is not kept
    // either.
    return AppendAuditOn(ctx, db, event);
  });
}

Status Store::UpdateCredential(const base::Context& ctx, const authwebauthn::Credential& c) {
  if (!ValidCredentialUpdate(c) || !IsSet(c.last_used_at)) {
    return Fail("authsqlite: invalid passkey credential update");
  }
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // Only the document and the time of last use change. The user id in the WHERE clause keeps a
  // caller from updating a credential that belongs to someone else; such a call changes no row and
  // is reported as not found.
  auto changed =
      Run(ctx, **db,
          "UPDATE hkt_passkey_credentials SET credential_json=?,last_used_at=? "
          "WHERE credential_id=? AND user_id=?",
          {BytesOf(c.data), Int(UnixSeconds(c.last_used_at)), Bytes(c.id), Str(c.user_id)});
  if (!changed) return Fail(changed.error());
  if (*changed != 1) return Fail(ErrCredentialNotFound);
  return base::Ok();
}

Status Store::DeleteCredential(const base::Context& ctx, std::string_view user_id,
                               std::span<const uint8_t> credential_id, int floor,
                               const auth::AuditEvent& event) {
  // A floor of at least 1 means that this method cannot remove a user's last credential.
  if (!IsIdentityID(user_id) || !ValidCredentialID(credential_id) || floor < 1 ||
      floor > kMaxCredentials || !ValidAuditEvent(event)) {
    return Fail("authsqlite: invalid passkey credential deletion");
  }
  return InTransaction(ctx, [&](base::SqliteDb& db) -> Status {
    auto count = CountCredentials(ctx, db, user_id);
    if (!count) return Fail(count.error());
    // `floor` is how many must remain. With floor 2 and three stored, 3 <= 2 is false and the
    // deletion leaves two; with two stored it is refused. The count comes before the lookup, so a
    // user at the floor gets this error even for an unknown credential id.
    if (*count <= floor) return Fail(floor == 1 ? ErrLastCredential : ErrCredentialFloor);
    auto deleted =
        Run(ctx, db, "DELETE FROM hkt_passkey_credentials WHERE user_id=? AND credential_id=?",
            {Str(user_id), Bytes(credential_id)});
    if (!deleted) return Fail(deleted.error());
    // The id is unknown or belongs to another user. Returning here ends the transaction without an
    // audit event.
    if (*deleted != 1) return Fail(ErrCredentialNotFound);
    return AppendAuditOn(ctx, db, event);
  });
}

base::Result<int64_t> Store::CredentialCount(const base::Context& ctx, std::string_view user_id) {
  if (!IsIdentityID(user_id)) return Fail(auth::ErrUserNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // An unknown but well-formed user id counts as 0, not as an error.
  return CountCredentials(ctx, **db, user_id);
}

Status Store::CreateCeremony(const base::Context& ctx, const authwebauthn::Ceremony& c) {
  if (!ValidCeremony(c)) return Fail("authsqlite: invalid passkey ceremony");
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // NULLIF stores the empty user id of an anonymous login as NULL. The binding digest is written
  // for every kind, even where it is unset, because TakeCeremony refuses a row whose binding does
  // not read back as a digest.
  auto ok = Run(
      ctx, **db,
      "INSERT INTO hkt_passkey_ceremonies(token_hash,kind,user_id,label,session_json,"
      "binding_hash,created_at,expires_at) VALUES(?,?,NULLIF(?,''),?,?,?,?,?)",
      {Digest(c.digest), Str(c.kind), Str(c.user_id), Str(c.label), BytesOf(c.session_data),
       Digest(c.binding_digest), Int(UnixSeconds(c.created_at)), Int(UnixSeconds(c.expires_at))});
  if (!ok) return Fail(ok.error());
  return base::Ok();
}

base::Result<authwebauthn::Ceremony> Store::TakeCeremony(const base::Context& ctx,
                                                         const base::Sha256Digest& digest,
                                                         base::Time now) {
  if (IsZeroDigest(digest) || !IsSet(now)) return Fail(ErrCeremonyNotFound);
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  // Expiry is not part of the condition, so an expired ceremony is deleted too and refused only
  // afterwards. ConsumeEnrollmentToken differs: there an expired row does not match and stays.
  auto st_cached = (*db)->PrepareCached(
      "DELETE FROM hkt_passkey_ceremonies WHERE token_hash=? RETURNING kind,user_id,label,"
      "session_json,binding_hash,created_at,expires_at");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  if (auto ok = Bind(st, {Digest(digest)}); !ok) return Fail(ok.error());
  auto row = st.Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrCeremonyNotFound);
  authwebauthn::Ceremony c;
  c.digest = digest;
  c.kind = st.ColumnText(0);
  c.user_id = st.ColumnText(1);  // NULL reads as ""
  c.label = st.ColumnText(2);
  std::vector<uint8_t> data = st.ColumnBlob(3);
  c.session_data.assign(data.begin(), data.end());
  // The outcome is only remembered here; returning at once would leave the DELETE unfinished.
  bool binding_ok = DigestFromBlob(st.ColumnBlob(4), c.binding_digest);
  c.created_at = FromUnixSeconds(st.ColumnInt64(5));
  c.expires_at = FromUnixSeconds(st.ColumnInt64(6));
  // Finish the statement so the deletion is complete before answering.
  auto done = st.Step(ctx);
  if (!done) return Fail(done.error());
  // At the expiry second itself the ceremony is already refused. The row is gone by now, so a
  // refused ceremony cannot be presented again and a new one has to be started.
  if (!binding_ok || !now.Before(c.expires_at)) return Fail(ErrCeremonyNotFound);
  return c;
}

base::Result<auth::User> Store::ConsumeEnrollmentToken(const base::Context& ctx,
                                                       const base::Sha256Digest& digest,
                                                       base::Time now) {
  if (IsZeroDigest(digest) || !IsSet(now)) return Fail(ErrEnrollmentTokenNotFound);
  auth::User user;
  // Deleting the token and reading its user share a transaction, so if the user cannot be read the
  // deletion is undone and the token is not lost.
  auto ok = InTransaction(ctx, [&](base::SqliteDb& db) -> Status {
    // Only a token that expires after `now` is deleted; an expired one is left in place and
    // reported as not found.
    auto st_cached = db.PrepareCached(
        "DELETE FROM hkt_passkey_enrollment_tokens WHERE token_hash=? AND expires_at>? "
        "RETURNING user_id");
    if (!st_cached) return Fail(st_cached.error());
    base::Statement& st = **st_cached;
    if (auto bound = Bind(st, {Digest(digest), Int(UnixSeconds(now))}); !bound) return bound;
    auto row = st.Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrEnrollmentTokenNotFound);
    std::string user_id = st.ColumnText(0);
    // Steps past the returned row to complete the DELETE. The user id has been copied by then, so
    // the statement can be reset before the next query runs.
    auto done = st.Step(ctx);
    if (!done) return Fail(done.error());
    st.Reset();
    auto found = ScanPasskeyUser(ctx, db, "WHERE u.id=?", {Str(user_id)});
    if (!found) return Fail(found.error());
    user = std::move(*found);
    return base::Ok();
  });
  // `user` may already be filled when the transaction itself fails, so it is returned only after
  // this check.
  if (!ok) return Fail(ok.error());
  return user;
}

base::Result<auth::User> Store::RecoverUser(const base::Context& ctx, std::string_view identifier,
                                            const authwebauthn::EnrollmentToken& token,
                                            const auth::AuditEvent& event) {
  std::string_view trimmed = TrimmedIdentifier(identifier);
  if (!ValidIdentifier(trimmed) || !ValidEnrollment(token) || !ValidAuditEvent(event)) {
    return Fail("authsqlite: invalid passkey recovery");
  }
  std::string normalized = Normalize(trimmed);
  auth::User user;
  auto ok = InTransaction(ctx, [&](base::SqliteDb& db) -> Status {
    // The same choice as in UserByIdentifier, username before email, but made inside the
    // transaction so that the account found is the one changed below.
    auto found = ScanPasskeyUser(ctx, db,
                                 "WHERE u.username_normalized=?1 OR u.email_normalized=?1 "
                                 "ORDER BY u.username_normalized=?1 DESC LIMIT 1",
                                 {Str(normalized)});
    if (!found) return Fail(found.error());
    // Token and audit event were made before this lookup, so both have to name the account that
    // the identifier leads to. Otherwise one user's sessions would be ended while the token went
    // to another.
    if (token.user_id != found->id || event.resource_id != found->id) {
      return Fail("authsqlite: passkey recovery identity mismatch");
    }
    // Ends the user's sessions and drops pending ceremonies and older enrollment tokens. This has
    // to come before the insert below, since the third DELETE would otherwise remove the new token
    // as well. Stored credentials are not touched, and login ceremonies without a user id do not
    // match.
    for (const char* sql : {"DELETE FROM hkt_auth_sessions WHERE user_id=?",
                            "DELETE FROM hkt_passkey_ceremonies WHERE user_id=?",
                            "DELETE FROM hkt_passkey_enrollment_tokens WHERE user_id=?"}) {
      auto deleted = Run(ctx, db, sql, {Str(found->id)});
      // Zero deleted rows is fine: a user may have no sessions, ceremonies or tokens.
      if (!deleted) return Fail(deleted.error());
    }
    if (auto inserted = InsertEnrollment(ctx, db, token); !inserted) return inserted;
    if (auto audited = AppendAuditOn(ctx, db, event); !audited) return audited;
    // Moving comes last because the steps above still read found->id.
    user = std::move(*found);
    return base::Ok();
  });
  if (!ok) return Fail(ok.error());
  return user;
}

}  // namespace skelmir::authsqlite
