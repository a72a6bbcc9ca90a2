// The persistence interface of the authentication module. The identity store
// implements it; implementations must be safe for concurrent calls.
//
// The store returns ErrUserNotFound, ErrSessionNotFound and
// ErrInvalidCredentials itself where stated; every other failure is its own
// error (database errors unchanged).
#ifndef SKELMIR_WEB_AUTH_REPOSITORY_H_
#define SKELMIR_WEB_AUTH_REPOSITORY_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "web/auth/records.h"

namespace skelmir::auth {

// A user with the encoded hash of their password.
struct Credential {
  User user;
  std::string password_hash;
};

// A resolved session: its owner as a principal, and the stored row.
struct SessionPrincipal {
  Principal principal;
  Session session;
};

class Repository {
 public:
  virtual ~Repository() = default;

  virtual base::Status AppendAudit(const base::Context& ctx, const AuditEvent& event) = 0;
  // Inserts a session; refuses an all-zero digest, a malformed user ID and
  // unordered times.
  virtual base::Status CreateSession(const base::Context& ctx, const Session& session) = 0;
  // The same insert, made only while the user's stored password hash is
  // still `password_hash` (the one a sign-in just verified), in one
  // statement: a sign-in that lost a race with a password change or reset
  // stores nothing and gets ErrInvalidCredentials.
  virtual base::Status CreateSessionForPassword(const base::Context& ctx, const Session& session,
                                                std::string_view password_hash) = 0;
  // Inserts the user and its password credential in one transaction.
  virtual base::Status CreateUser(const base::Context& ctx, const User& user,
                                  std::string_view password_hash) = 0;
  // By normalized user name or e-mail; ErrUserNotFound when none.
  virtual base::Result<Credential> CredentialByIdentifier(const base::Context& ctx,
                                                          std::string_view identifier) = 0;
  // By user ID; ErrUserNotFound when none.
  virtual base::Result<Credential> CredentialByUserID(const base::Context& ctx,
                                                      std::string_view user_id) = 0;
  virtual base::Status DeleteSession(const base::Context& ctx,
                                     const base::Sha256Digest& digest) = 0;
  virtual base::Status GrantRole(const base::Context& ctx, std::string_view user_id,
                                 std::string_view role_name, base::Time at) = 0;
  // Only a session whose expiry is later than `now`; ErrSessionNotFound else.
  virtual base::Result<SessionPrincipal> PrincipalBySession(const base::Context& ctx,
                                                            const base::Sha256Digest& digest,
                                                            base::Time now) = 0;
  // Compare-and-swap of the hash, clearing the forced-change flag and
  // deleting every session of the user, in one transaction.
  // ErrInvalidCredentials when the hash changed meanwhile or input is bad.
  virtual base::Status ReplacePasswordAndRevokeSessions(const base::Context& ctx,
                                                        std::string_view user_id,
                                                        std::string_view current_hash,
                                                        std::string_view new_hash,
                                                        base::Time now) = 0;
  // The same, setting the forced-change flag and appending `event` in the
  // same transaction.
  virtual base::Status ResetPasswordAndRevokeSessions(const base::Context& ctx,
                                                      std::string_view user_id,
                                                      std::string_view current_hash,
                                                      std::string_view new_hash, base::Time now,
                                                      const AuditEvent& event) = 0;
  virtual base::Status RevokeUserSessions(const base::Context& ctx, std::string_view user_id) = 0;
  virtual base::Status SeedPolicy(const base::Context& ctx, const PolicySeed& seed) = 0;
  virtual base::Status TouchSession(const base::Context& ctx, const base::Sha256Digest& digest,
                                    base::Time now) = 0;
  virtual base::Status UpdateLastLogin(const base::Context& ctx, std::string_view user_id,
                                       base::Time now) = 0;
};

}  // namespace skelmir::auth

#endif  // SKELMIR_WEB_AUTH_REPOSITORY_H_
