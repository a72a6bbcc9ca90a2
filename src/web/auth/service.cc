/*
 * Checks passwords, issues and resolves session tokens, and changes or resets passwords, with all
 * records read and written through the repository. A sign-in loads the credential, verifies the
 * password, then stores a session under the token's digest; the plain token goes only to the
 * caller. Later requests present that token, which is hashed again to find the row. Account status
 * is checked both at issue and at each use, so a suspended user loses access before the session
 * expires. Password writes pass along the hash that was read, which lets the store refuse when
 * another change came first.
 */
#include "web/auth/service.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "web/access/names.h"
#include "web/auth/password.h"

namespace skelmir::auth {

using base::Error;
using base::Fail;

namespace {

// 32 bytes encode to 43 characters, inside the 32 to 128 that PresentableToken accepts. The sizes
// must stay in step: 96 bytes would give exactly 128 characters, and anything larger would issue
// tokens that Session refuses.
constexpr size_t kSessionTokenBytes = 32;
constexpr size_t kIdentifierBytes = 18;
constexpr size_t kMinPresentedToken = 32;
constexpr size_t kMaxPresentedToken = 128;

const Error ErrInvalidUser = Error::New("auth: invalid user");
const Error ErrInvalidSessionLifetime = Error::New("auth: invalid session lifetime");
const Error ErrInvalidUserID = Error::New("auth: invalid user id");

constexpr char kResetSummary[] =
    "A local administrator issued a one-time credential and revoked all sessions.";

std::string Trim(std::string_view text) { return std::string(base::TrimSpace(text)); }

// ^[A-Za-z0-9][A-Za-z0-9_.-]{2,63}$
bool ValidUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
  // Plain ASCII ranges keep the locale out of the decision, and a byte of a multi-byte character
  // is refused.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The length check above makes name[0] readable. "a.b" passes, ".ab" fails here, and "ab" has
  // already failed on length.
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Checks the length only, to turn away empty or oversized input before any hashing or store
// access. A string of acceptable length but wrong content passes and is then just a digest to look
// up.
bool PresentableToken(std::string_view token) {
  return token.size() >= kMinPresentedToken && token.size() <= kMaxPresentedToken;
}

}  // namespace

base::Result<std::string> RandomToken(base::RandomSource& random, size_t n) {
  auto bytes = base::RandomBytes(random, n);
  if (!bytes) return Fail(base::Wrap("auth: secure randomness unavailable", bytes.error()));
  return base::Base64UrlEncode(*bytes);
}

std::vector<std::string> SortedUnique(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& s) { return s.empty(); });
  // std::unique drops only neighbouring duplicates, so the sort has to come first: {"b", "", "a",
  // "b"} ends as {"a", "b"}.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Issue, Session and RevokeSession must derive the digest in the same way, so a different hash
// here would leave all stored sessions unreachable by their tokens.
base::Sha256Digest TokenDigest(std::string_view token) { return base::Sha256(token); }

Service::Service(Repository* repository, base::RandomSource* random, const base::Clock* clock,
                 base::Duration touch_interval)
    : repository_(repository),
      random_(random != nullptr ? random : &base::SystemRandom::Instance()),
      clock_(clock != nullptr ? clock : &base::RealClock()),
      touch_interval_(touch_interval) {
  // The decoy hash costs one derivation; pay it when the service is built
  // rather than inside the first failed sign-in.
  DecoyHash();
}

base::Time Service::Now() const { return clock_->Now().UTC(); }

base::Status Service::CheckLifetime(base::Duration lifetime) {
  // Both bounds are inclusive: exactly 5 minutes and exactly 30 days are accepted.
  if (lifetime < kMinSessionLifetime || lifetime > kMaxSessionLifetime) {
    return Fail(ErrInvalidSessionLifetime);
  }
  return base::Ok();
}

base::Result<NewUser> Service::PrepareUser(const base::Context& ctx, std::string_view username,
                                           std::string_view email, std::string_view display_name,
                                           std::string_view password,
                                           bool password_change_required) {
  NewUser out;
  User& user = out.user;
  user.username = Trim(username);
  user.email = Trim(email);
  user.display_name = Trim(display_name);
  // The limits apply to the trimmed values and count bytes, not characters. Checking them before
  // the hash spares a derivation on input that would be refused anyway.
  if (!ValidUsername(user.username) || user.email.empty() || user.email.size() > 320 ||
      user.email.find('@') == std::string::npos || user.display_name.empty() ||
      user.display_name.size() > 128) {
    return Fail(ErrInvalidUser);
  }
  auto hash = HashPasswordWithRandom(password, random_, ctx);
  if (!hash) return Fail(hash.error());
  auto id = RandomToken(*random_, kIdentifierBytes);
  if (!id) return Fail(id.error());
  // One clock reading serves both timestamps, so a new user has equal created_at and updated_at.
  base::Time now = Now();
  user.id = std::move(*id);
  user.status = kStatusActive;
  user.created_at = now;
  user.updated_at = now;
  user.password_change_required = password_change_required;
  out.password_hash = std::move(*hash);
  return out;
}

base::Result<User> Service::CreateUser(const base::Context& ctx, std::string_view username,
                                       std::string_view email, std::string_view display_name,
                                       std::string_view password, bool password_change_required) {
  auto prepared =
      PrepareUser(ctx, username, email, display_name, password, password_change_required);
  if (!prepared) return Fail(prepared.error());
  if (auto ok = repository_->CreateUser(ctx, prepared->user, prepared->password_hash); !ok) {
    return Fail(ok.error());
  }
  return std::move(prepared->user);
}

base::Result<IssuedSession> Service::Authenticate(const base::Context& ctx,
                                                  std::string_view identifier,
                                                  std::string_view password,
                                                  base::Duration lifetime) {
  // Issue repeats this check for callers of IssueSession; here it rejects a bad lifetime before
  // the store lookup and the costly derivation.
  if (auto ok = CheckLifetime(lifetime); !ok) return Fail(ok.error());
  auto credential = repository_->CredentialByIdentifier(ctx, Trim(identifier));
  if (!credential) {
    // Without this derivation an unknown identifier would be answered faster than a wrong
    // password, and the timing would reveal which accounts exist. It also runs when the lookup
    // fails for another reason.
    if (auto spent = VerifyDecoy(ctx, password); !spent) return Fail(spent.error());
    // An unknown user gets the same error as a wrong password, so the reply does not tell the two
    // apart.
    if (credential.error().Is(ErrUserNotFound)) return Fail(ErrInvalidCredentials);
    return Fail(base::Wrap("auth: load credentials", credential.error()));
  }
  auto match = VerifyPassword(ctx, credential->password_hash, password);
  // A failed verification is an error, while a wrong password is a successful result holding
  // false; the two must be tested separately.
  if (!match) return Fail(match.error());
  if (!*match) return Fail(ErrInvalidCredentials);
  // Tested only after the password matched, so only someone who knows the password learns that the
  // account is inactive.
  if (credential->user.status != kStatusActive) return Fail(ErrAccountNotActive);
  // Handing over the verified hash ties the new session to it. If a password change commits
  // between the check above and the insert, the store creates nothing.
  return Issue(ctx, credential->user.id, lifetime, &credential->password_hash);
}

base::Result<IssuedSession> Service::IssueSession(const base::Context& ctx,
                                                  std::string_view user_id,
                                                  base::Duration lifetime) {
  return Issue(ctx, user_id, lifetime, nullptr);
}

// Stores the session first and then reads it back through PrincipalBySession, the same lookup
// later requests use. That read supplies the user, roles and permissions, so the token is returned
// only once it has been shown to resolve.
base::Result<IssuedSession> Service::Issue(const base::Context& ctx, std::string_view user_id,
                                           base::Duration lifetime,
                                           const std::string* verified_hash) {
  if (auto ok = CheckLifetime(lifetime); !ok) return Fail(ok.error());
  std::string id = Trim(user_id);
  if (!access::IsIdentityID(id)) return Fail(ErrInvalidUserID);
  auto token = RandomToken(*random_, kSessionTokenBytes);
  if (!token) return Fail(token.error());
  // The same instant is used for the row, the last sign-in and the read-back. As the lifetime is
  // at least 5 minutes, the fresh session cannot count as expired in that lookup.
  base::Time now = Now();

  auth::Session session;
  session.digest = TokenDigest(*token);
  session.user_id = id;
  session.created_at = now;
  session.expires_at = now.Add(lifetime);
  session.last_seen_at = now;
  base::Status stored = verified_hash != nullptr
                            ? repository_->CreateSessionForPassword(ctx, session, *verified_hash)
                            : repository_->CreateSession(ctx, session);
  if (!stored) return Fail(stored.error());
  // The last sign-in time is bookkeeping: a sign-in never fails over it.
  (void)repository_->UpdateLastLogin(ctx, id, now);

  // On the two failures below the session is deleted only to tidy up: its
  // token is never handed out, so a row the deletion misses cannot be used.
  auto resolved = repository_->PrincipalBySession(ctx, session.digest, now);
  if (!resolved) {
    (void)repository_->DeleteSession(ctx, session.digest);
    return Fail(resolved.error());
  }
  // IssueSession arrives here without any earlier status check, and for a password sign-in the
  // status may have changed since the credential was loaded.
  if (resolved->principal.user.status != kStatusActive) {
    (void)repository_->DeleteSession(ctx, session.digest);
    return Fail(ErrAccountNotActive);
  }
  Principal principal = std::move(resolved->principal);
  principal.roles = SortedUnique(std::move(principal.roles));
  return IssuedSession{std::move(*token), std::move(principal)};
}

base::Result<Principal> Service::Session(const base::Context& ctx, std::string_view token) {
  if (!PresentableToken(token)) return Fail(ErrSessionNotFound);
  base::Sha256Digest digest = TokenDigest(token);
  base::Time now = Now();
  auto resolved = repository_->PrincipalBySession(ctx, digest, now);
  if (!resolved) {
    // Only a missing session keeps its identity. Other failures are wrapped as load errors, so an
    // outage of the store is not mistaken for a signed-out user.
    if (resolved.error().Is(ErrSessionNotFound)) return Fail(ErrSessionNotFound);
    return Fail(base::Wrap("auth: load session", resolved.error()));
  }
  if (resolved->principal.user.status != kStatusActive) {
    // The session is refused on every use while its user is not active;
    // deleting it only tidies up, so the refusal stands whatever happens.
    (void)repository_->DeleteSession(ctx, digest);
    return Fail(ErrAccountNotActive);
  }
  // Limits writes to one per interval rather than one per request. With the default of 5 minutes
  // and a last use at 12:00:00, a request at 12:04:59 writes nothing and one at 12:05:00 updates
  // the row. The expiry is not extended.
  if (now.Sub(resolved->session.last_seen_at) >= touch_interval_) {
    // Last-seen is advisory: the request is served either way and the next
    // one past the interval tries again.
    (void)repository_->TouchSession(ctx, digest, now);
  }
  Principal principal = std::move(resolved->principal);
  principal.roles = SortedUnique(std::move(principal.roles));
  return principal;
}

base::Status Service::RevokeSession(const base::Context& ctx, std::string_view token) {
  // A token of impossible length is reported as not found, whereas a well-sized one goes to the
  // store's deletion.
  if (!PresentableToken(token)) return Fail(ErrSessionNotFound);
  return repository_->DeleteSession(ctx, TokenDigest(token));
}

base::Status Service::ChangePassword(const base::Context& ctx, std::string_view user_id,
                                     std::string_view current_password,
                                     std::string_view new_password) {
  auto credential = repository_->CredentialByUserID(ctx, Trim(user_id));
  if (!credential) {
    // Same reasoning as in Authenticate: a missing user costs a derivation too and is reported as
    // invalid credentials.
    if (auto spent = VerifyDecoy(ctx, current_password); !spent) return Fail(spent.error());
    if (credential.error().Is(ErrUserNotFound)) return Fail(ErrInvalidCredentials);
    return Fail(base::Wrap("auth: load credentials", credential.error()));
  }
  auto match = VerifyPassword(ctx, credential->password_hash, current_password);
  if (!match) return Fail(match.error());
  if (!*match) return Fail(ErrInvalidCredentials);
  if (credential->user.status != kStatusActive) return Fail(ErrAccountNotActive);
  // The current password has just been verified, so comparing the two texts is enough and no
  // second derivation is needed.
  if (new_password == current_password) return Fail(ErrPasswordUnchanged);
  auto hash = HashPasswordWithRandom(new_password, random_, ctx);
  if (!hash) return Fail(hash.error());
  base::Time now = Now();
  // The hash read at the start acts as the expected old value. Of two changes that both verified
  // the same password, the second finds a different hash and gets ErrInvalidCredentials.
  auto ok = repository_->ReplacePasswordAndRevokeSessions(ctx, credential->user.id,
                                                          credential->password_hash, *hash, now);
  if (!ok) {
    if (ok.error().Is(ErrInvalidCredentials)) return Fail(ErrInvalidCredentials);
    return Fail(base::Wrap("auth: replace password", ok.error()));
  }
  return base::Ok();
}

base::Result<User> Service::ResetPassword(const base::Context& ctx, std::string_view identifier,
                                          std::string_view new_password) {
  auto credential = repository_->CredentialByIdentifier(ctx, Trim(identifier));
  if (!credential) {
    // Unlike Authenticate, this names an unknown user openly and runs no decoy, because the caller
    // is an administrator rather than someone signing in.
    if (credential.error().Is(ErrUserNotFound)) return Fail(credential.error());
    return Fail(base::Wrap("auth: load credentials for administrative reset", credential.error()));
  }
  if (credential->user.status != kStatusActive) return Fail(ErrAccountNotActive);
  // No current password is supplied here, so reuse can be detected only by verifying the new
  // password against the stored hash. A match is the failure case.
  auto unchanged = VerifyPassword(ctx, credential->password_hash, new_password);
  if (!unchanged) return Fail(unchanged.error());
  if (*unchanged) return Fail(ErrPasswordUnchanged);
  auto hash = HashPasswordWithRandom(new_password, random_, ctx);
  if (!hash) return Fail(hash.error());
  auto event_id = RandomToken(*random_, kIdentifierBytes);
  if (!event_id) return Fail(event_id.error());
  base::Time now = Now();

  // The event is passed to the store together with the password change, so neither is recorded
  // without the other. actor_user_id and request_id stay empty.
  AuditEvent event;
  event.id = *event_id;
  event.action = "auth.password.reset";
  event.resource_type = "user";
  event.resource_id = credential->user.id;
  event.summary = kResetSummary;
  event.created_at = now;
  auto ok = repository_->ResetPasswordAndRevokeSessions(
      ctx, credential->user.id, credential->password_hash, *hash, now, event);
  if (!ok) {
    if (ok.error().Is(ErrInvalidCredentials)) return Fail(ErrInvalidCredentials);
    return Fail(base::Wrap("auth: reset password", ok.error()));
  }
  // The record loaded earlier is adjusted to reflect the reset instead of being read again from
  // the store.
  User user = std::move(credential->user);
  user.password_change_required = true;
  user.updated_at = now;
  return user;
}

base::Status Service::RevokeUserSessions(const base::Context& ctx, std::string_view user_id) {
  std::string id = Trim(user_id);
  // Rejects a malformed ID with its own error before the store is called.
  if (!access::IsIdentityID(id)) return Fail(ErrInvalidUserID);
  return repository_->RevokeUserSessions(ctx, id);
}

}  // namespace skelmir::auth
