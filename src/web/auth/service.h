// The authentication service: local users, password sign-in, server-side
// sessions, password changes and administrative resets.
//
// The service keeps no state of its own; every record lives behind the
// Repository. It may be called from any number of threads at once.
#ifndef SKELMIR_WEB_AUTH_SERVICE_H_
#define SKELMIR_WEB_AUTH_SERVICE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/random.h"
#include "web/auth/records.h"
#include "web/auth/repository.h"

namespace skelmir::auth {

inline constexpr base::Duration kMinSessionLifetime = 5 * base::kMinute;
inline constexpr base::Duration kMaxSessionLifetime = 30 * 24 * base::kHour;
inline constexpr base::Duration kDefaultTouchInterval = 5 * base::kMinute;

// A new session token (43 characters of unpadded base64url) and its owner.
struct IssuedSession {
  std::string token;
  Principal principal;
};

// A user ready to be stored, with the encoded hash of their password.
struct NewUser {
  User user;
  std::string password_hash;
};

class Service {
 public:
  // `repository` is borrowed and must outlive the service. A null `random`
  // is the system's cryptographic source, a null `clock` the system clock.
  Service(Repository* repository, base::RandomSource* random, const base::Clock* clock,
          base::Duration touch_interval = kDefaultTouchInterval);

  // Creates an active user with an Argon2id password. "auth: invalid user"
  // for a malformed name, e-mail or display name; password errors unchanged.
  base::Result<User> CreateUser(const base::Context& ctx, std::string_view username,
                                std::string_view email, std::string_view display_name,
                                std::string_view password, bool password_change_required);

  // The checks, hashing and identifier of CreateUser without the write, for
  // callers that store the user together with other records in one
  // transaction. Same errors as CreateUser.
  base::Result<NewUser> PrepareUser(const base::Context& ctx, std::string_view username,
                                    std::string_view email, std::string_view display_name,
                                    std::string_view password, bool password_change_required);

  // Signs in by user name or e-mail and issues a session of `lifetime`
  // (5 minutes to 30 days). Every attempt costs one full derivation.
  base::Result<IssuedSession> Authenticate(const base::Context& ctx, std::string_view identifier,
                                           std::string_view password, base::Duration lifetime);

  // Issues a session for an active user without a password.
  base::Result<IssuedSession> IssueSession(const base::Context& ctx, std::string_view user_id,
                                           base::Duration lifetime);

  // Resolves a session token; ErrSessionNotFound for an unknown, expired or
  // malformed token, ErrAccountNotActive (and the session deleted) for a user
  // no longer active. Records the use at most once per touch interval.
  base::Result<Principal> Session(const base::Context& ctx, std::string_view token);

  // Deletes one session; no error when it does not exist.
  base::Status RevokeSession(const base::Context& ctx, std::string_view token);

  // Changes a signed-in user's password and ends every session of the user.
  base::Status ChangePassword(const base::Context& ctx, std::string_view user_id,
                              std::string_view current_password, std::string_view new_password);

  // Administrative reset: sets a one-time password, requires a change at the
  // next sign-in, ends every session and records an audit event.
  base::Result<User> ResetPassword(const base::Context& ctx, std::string_view identifier,
                                   std::string_view new_password);

  // Ends every session of a user.
  base::Status RevokeUserSessions(const base::Context& ctx, std::string_view user_id);

 private:
  base::Time Now() const;
  static base::Status CheckLifetime(base::Duration lifetime);
  // IssueSession; with a non-null `verified_hash` the session is stored only
  // while that is still the user's password hash (ErrInvalidCredentials
  // when a change or reset replaced it after it was verified).
  base::Result<IssuedSession> Issue(const base::Context& ctx, std::string_view user_id,
                                    base::Duration lifetime, const std::string* verified_hash);

  Repository* repository_;
  base::RandomSource* random_;
  const base::Clock* clock_;
  base::Duration touch_interval_;
};

// `n` random bytes as unpadded base64url; "auth: secure randomness
// unavailable: <cause>" when the source fails.
base::Result<std::string> RandomToken(base::RandomSource& random, size_t n);

// The non-empty strings of `list`, de-duplicated and sorted by bytes.
std::vector<std::string> SortedUnique(std::vector<std::string> list);

// The SHA-256 of a token's text.
base::Sha256Digest TokenDigest(std::string_view token);

}  // namespace skelmir::auth

#endif  // SKELMIR_WEB_AUTH_SERVICE_H_
