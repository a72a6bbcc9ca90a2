// The authentication service over a real identity store.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/random.h"
#include "web/auth/derivation_gate.h"
#include "web/auth/password.h"
#include "web/auth/service.h"
#include "web/authsqlite/store_testutil.h"

namespace skelmir::authsqlite {
namespace {

using auth::ErrAccountNotActive;
using auth::ErrInvalidCredentials;
using auth::ErrPasswordUnchanged;
using auth::ErrSessionNotFound;
using auth::ErrUserNotFound;

constexpr base::Duration kHourLifetime = base::kHour;

// Every test gets a service wired to the store, a seeded random source and a clock that moves only
// when told to, plus one account, user-alice. Tests also go around the service with Exec and
// QueryInt, to put rows into a state or to read what was really written.
class AuthServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: the service is built on store_, and AddUser needs a store
    // to write to.
    StoreTest::SetUp();
    // A fixed start makes exact timestamps testable: a one-hour session issued now expires at
    // 1700003600.
    clock_.Set(At(1700000000));
    service_ = std::make_unique<auth::Service>(store_.get(), &random_, &clock_);
    AddUser("user-alice", "alice", "alice password 1");
  }

  base::DeterministicRandom random_{42};
  base::FakeClock clock_;
  // Holds raw pointers to random_ and clock_. Members are destroyed in reverse order, so being
  // declared last means it goes before them.
  std::unique_ptr<auth::Service> service_;
};

TEST_F(AuthServiceTest, CreateUserValidatesAndStoresAFullHash) {
  struct Case {
    const char* username;
    const char* email;
    std::string display;
  };
  // Each row spoils one field: a two-character username, a leading dot, an email without an at
  // sign, a display name of 129 characters, and one that is blank once trimmed.
  const Case invalid[] = {
      {"ab", "ab@example.com", "AB"},
      {".dot", "dot@example.com", "Dot"},
      {"noat", "noat.example.com", "No At"},
      {"longdisplay", "ld@example.com", std::string(129, 'd')},
      {"blank", "blank@example.com", "   "},
  };
  for (const Case& c : invalid) {
    // The password is long enough here, so the refusal can only come from the user fields.
    auto user =
        service_->CreateUser(ctx_, c.username, c.email, c.display, "long password 12", false);
    ASSERT_FALSE(user) << c.username;
    EXPECT_EQ(user.error().message(), "auth: invalid user");
  }
  auto short_password = service_->CreateUser(ctx_, "bob", "bob@example.com", "Bob", "short", false);
  ASSERT_FALSE(short_password);
  EXPECT_TRUE(short_password.error().Is(auth::ErrPasswordTooShort));

  // Padding is trimmed but letter case is kept: "  Bob.Smith " comes back as "Bob.Smith".
  auto user = service_->CreateUser(ctx_, "  Bob.Smith ", " Bob@Example.com ", " Bob ",
                                   "bob password 12", true);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->id.size(), 24u);
  EXPECT_EQ(user->username, "Bob.Smith");
  EXPECT_EQ(user->email, "Bob@Example.com");
  EXPECT_EQ(user->display_name, "Bob");
  EXPECT_EQ(user->status, "active");
  EXPECT_TRUE(user->password_change_required);
  // Looked up in lower case although the name was saved in mixed case, so identifiers match
  // whatever their case. The hash is checked by verifying the password against it, not by
  // comparing text.
  auto stored = store_->CredentialByIdentifier(ctx_, "bob.smith");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->password_hash.size(), 97u);
  EXPECT_TRUE(auth::VerifyPassword(stored->password_hash, "bob password 12"));
  EXPECT_TRUE(stored->user.password_change_required);

  // Only the username collides, and only when case is ignored; the email is new. The store's
  // uniqueness error stays recognisable through the service.
  auto dup =
      service_->CreateUser(ctx_, "BOB.smith", "x@example.com", "X", "bob password 12", false);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(base::ErrSqliteUnique));
}

TEST_F(AuthServiceTest, AuthenticateIssuesASessionOrFailsWithTheSentinels) {
  // One step below the minimum, one step above the maximum, and zero. The credentials are right,
  // so the lifetime alone causes the refusal.
  for (base::Duration lifetime :
       {auth::kMinSessionLifetime - 1, auth::kMaxSessionLifetime + 1, base::Duration(0)}) {
    auto result = service_->Authenticate(ctx_, "alice", "alice password 1", lifetime);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "auth: invalid session lifetime");
  }
  // Both limits are themselves allowed.
  for (base::Duration lifetime : {auth::kMinSessionLifetime, auth::kMaxSessionLifetime}) {
    EXPECT_TRUE(service_->Authenticate(ctx_, "alice", "alice password 1", lifetime));
  }

  // The email works as an identifier too, padded and in any case.
  auto signed_in =
      service_->Authenticate(ctx_, "  ALICE@example.COM ", "alice password 1", kHourLifetime);
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  EXPECT_EQ(signed_in->token.size(), 43u);
  EXPECT_EQ(signed_in->principal.user.id, "user-alice");
  EXPECT_TRUE(signed_in->principal.roles.empty());
  // The clock has not moved since SetUp, so the login time is exactly its starting value.
  EXPECT_EQ(QueryInt("SELECT last_login_at FROM hkt_users WHERE id='user-alice'"), 1700000000);
  // Only the digest is stored.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions WHERE token_hash=x'" +
                     base::Sha256Hex(signed_in->token) + "'"),
            1);

  // A wrong password and an unknown account must give the same error, or a caller could find out
  // which accounts exist.
  auto wrong = service_->Authenticate(ctx_, "alice", "alice password 2", kHourLifetime);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().SameAs(ErrInvalidCredentials));
  auto unknown = service_->Authenticate(ctx_, "nobody", "alice password 1", kHourLifetime);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameAs(ErrInvalidCredentials));

  // The account's state is told only to someone who knows the password: a suspended account with a
  // wrong password still gives ErrInvalidCredentials, and ErrAccountNotActive needs the right one.
  Exec("UPDATE hkt_users SET status='suspended'");
  auto suspended_wrong = service_->Authenticate(ctx_, "alice", "nope nope nope", kHourLifetime);
  ASSERT_FALSE(suspended_wrong);
  EXPECT_TRUE(suspended_wrong.error().SameAs(ErrInvalidCredentials));
  auto suspended = service_->Authenticate(ctx_, "alice", "alice password 1", kHourLifetime);
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().SameAs(ErrAccountNotActive));
}

// Every sign-in attempt costs exactly one derivation, whether the account
// exists or not, and whether the store answered or failed.
TEST_F(AuthServiceTest, EveryFailedSignInCostsOneDerivation) {
  auth::DerivationGate& gate = auth::DerivationGate::Default();
  // The default gate is shared and its count carries on from earlier work, so only the rise across
  // one attempt means anything.
  auto derivations = [&](auto attempt) {
    uint64_t before = gate.acquisitions();
    attempt();
    return gate.acquisitions() - before;
  };
  EXPECT_EQ(derivations([&] {
              EXPECT_TRUE(service_->Authenticate(ctx_, "nobody", "pw pw pw pw pw", kHourLifetime)
                              .error()
                              .SameAs(ErrInvalidCredentials));
            }),
            1u);
  EXPECT_EQ(derivations([&] {
              EXPECT_TRUE(service_->Authenticate(ctx_, "alice", "pw pw pw pw pw", kHourLifetime)
                              .error()
                              .SameAs(ErrInvalidCredentials));
            }),
            1u);
  // ChangePassword also checks a password, so an unknown user id has to cost the same derivation
  // there.
  EXPECT_EQ(derivations([&] {
              EXPECT_TRUE(
                  service_->ChangePassword(ctx_, "user-nobody", "pw pw pw pw pw", "new password 12")
                      .error()
                      .SameAs(ErrInvalidCredentials));
            }),
            1u);
  // Closing the store makes the credential load fail, yet the derivation must still be spent. This
  // comes last because the store is of no use afterwards.
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(derivations([&] {
              EXPECT_FALSE(service_->Authenticate(ctx_, "alice", "pw pw pw pw pw", kHourLifetime));
            }),
            1u);
}

// With every derivation slot taken, a sign-in gives up when its request's
// deadline passes instead of waiting for a slot, known account or not.
TEST_F(AuthServiceTest, SignInStopsWaitingForADerivationWithItsContext) {
  auth::DerivationGate& gate = auth::DerivationGate::Default();
  // A slot stays taken for as long as its object lives, so keeping them all in this vector keeps
  // the gate full.
  std::vector<auth::DerivationGate::Slot> all;
  // Takes exactly as many slots as the gate has. One more Acquire here would itself have to wait.
  for (int i = 0; i < gate.slots(); ++i) {
    auto slot = gate.Acquire(ctx_);
    ASSERT_TRUE(slot);
    all.push_back(std::move(*slot));
  }
  for (const char* identifier : {"alice", "nobody"}) {
    // Each call gets its own context, since the 30 ms run from its creation. It is cancelled only
    // after the call returns; cancelling earlier would end the wait for another reason than the
    // deadline.
    auto [ctx, cancel] = base::WithTimeout(ctx_, 30 * base::kMillisecond);
    auto result = service_->Authenticate(ctx, identifier, "alice password 1", kHourLifetime);
    cancel();
    ASSERT_FALSE(result) << identifier;
    EXPECT_TRUE(result.error().Is(base::ErrDeadlineExceeded)) << result.error().message();
    // ChangePassword waits at the same gate, so it must give up in the same way.
    auto [changing, cancel_change] = base::WithTimeout(ctx_, 30 * base::kMillisecond);
    auto changed =
        service_->ChangePassword(changing, "user-alice", "alice password 1", "new password 12");
    cancel_change();
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().Is(base::ErrDeadlineExceeded)) << changed.error().message();
  }
  // None of the sign-ins that timed out left a session behind.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);
  // Frees every slot. The same sign-in then succeeds, which shows that the full gate was the only
  // obstacle.
  all.clear();
  EXPECT_TRUE(service_->Authenticate(ctx_, "alice", "alice password 1", kHourLifetime));
}

TEST_F(AuthServiceTest, SessionsResolveTouchAndExpire) {
  // The padded user id is trimmed before use.
  auto issued = service_->IssueSession(ctx_, " user-alice ", kHourLifetime);
  ASSERT_TRUE(issued) << issued.error().message();
  const std::string token = issued->token;
  auto last_seen = [&] { return QueryInt("SELECT last_seen_at FROM hkt_auth_sessions"); };

  // The last-seen time is written only once it is five minutes old: after 299 seconds it still
  // reads 1700000000, and one second later the lookup moves it to 1700000300.
  clock_.Advance(4 * base::kMinute + 59 * base::kSecond);
  ASSERT_TRUE(service_->Session(ctx_, token));
  EXPECT_EQ(last_seen(), 1700000000);  // not yet touched
  clock_.Advance(base::kSecond);
  ASSERT_TRUE(service_->Session(ctx_, token));
  EXPECT_EQ(last_seen(), 1700000300);
  // Use does not prolong a session: the expiry stays at the issue time plus 3600 seconds.
  EXPECT_EQ(QueryInt("SELECT expires_at FROM hkt_auth_sessions"), 1700003600);

  // The expiry second itself is already too late: the session resolves at 1700003599 and is gone
  // at 1700003600.
  clock_.Set(At(1700003599));
  EXPECT_TRUE(service_->Session(ctx_, token));
  clock_.Set(At(1700003600));
  auto expired = service_->Session(ctx_, token);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().SameAs(ErrSessionNotFound));

  // Tokens of 31 or 129 characters, or none at all, are reported as not found, by Session and
  // RevokeSession alike. Revoking a real token a second time, by contrast, succeeds.
  for (const std::string& odd : {std::string(31, 'a'), std::string(129, 'a'), std::string()}) {
    auto result = service_->Session(ctx_, odd);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().SameAs(ErrSessionNotFound));
    EXPECT_TRUE(service_->RevokeSession(ctx_, odd).error().SameAs(ErrSessionNotFound));
  }

  // The space is inside the id, so trimming cannot remove it and the id is refused.
  EXPECT_EQ(service_->IssueSession(ctx_, "bad id", kHourLifetime).error().message(),
            "auth: invalid user id");
}

TEST_F(AuthServiceTest, RevokedAndInactiveSessionsEnd) {
  clock_.Set(At(1700000000));
  auto first = service_->IssueSession(ctx_, "user-alice", kHourLifetime);
  // A user may hold several sessions at once. Only the first is revoked below, which leaves this
  // one for the inactive account.
  auto second = service_->IssueSession(ctx_, "user-alice", kHourLifetime);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(service_->RevokeSession(ctx_, first->token));
  EXPECT_TRUE(service_->RevokeSession(ctx_, first->token));  // already gone: no error
  EXPECT_TRUE(service_->Session(ctx_, first->token).error().SameAs(ErrSessionNotFound));

  Exec("UPDATE hkt_users SET status='disabled'");
  // Resolving a session of an inactive account fails and also removes its row. The first row went
  // with the revocation, so a count of zero means this one is gone too.
  EXPECT_TRUE(service_->Session(ctx_, second->token).error().SameAs(ErrAccountNotActive));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);
  // An inactive account gets no new session either, and the refusal leaves no row.
  EXPECT_TRUE(service_->IssueSession(ctx_, "user-alice", kHourLifetime)
                  .error()
                  .SameAs(ErrAccountNotActive));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);
}

TEST_F(AuthServiceTest, ChangePassword) {
  // Issued under the old password, to be checked again after the change.
  auto session = service_->IssueSession(ctx_, "user-alice", kHourLifetime);
  ASSERT_TRUE(session);
  // None of these four refusals may alter the password: the successful change further down still
  // starts from the original one.
  EXPECT_TRUE(service_->ChangePassword(ctx_, "user-alice", "wrong password 1", "new password 12")
                  .error()
                  .SameAs(ErrInvalidCredentials));
  EXPECT_TRUE(service_->ChangePassword(ctx_, "user-alice", "alice password 1", "alice password 1")
                  .error()
                  .SameAs(ErrPasswordUnchanged));
  EXPECT_TRUE(service_->ChangePassword(ctx_, "user-nobody", "alice password 1", "new password 12")
                  .error()
                  .SameAs(ErrInvalidCredentials));
  EXPECT_TRUE(service_->ChangePassword(ctx_, "user-alice", "alice password 1", "short")
                  .error()
                  .Is(auth::ErrPasswordTooShort));

  // Raises the flag so that the successful change can be seen to clear it.
  Exec("UPDATE hkt_users SET password_change_required=1");
  // One minute is well within the session's hour, so when it is gone below, the change has ended
  // it and not its expiry.
  clock_.Advance(base::kMinute);
  ASSERT_TRUE(
      service_->ChangePassword(ctx_, " user-alice ", "alice password 1", "new password 12"));
  EXPECT_TRUE(service_->Session(ctx_, session->token).error().SameAs(ErrSessionNotFound));
  auto again = service_->Authenticate(ctx_, "alice", "new password 12", kHourLifetime);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->principal.user.password_change_required);
  EXPECT_TRUE(service_->Authenticate(ctx_, "alice", "alice password 1", kHourLifetime)
                  .error()
                  .SameAs(ErrInvalidCredentials));
}

TEST_F(AuthServiceTest, RacingPasswordChangesHaveOneWinner) {
  // Each thread writes only its own element, and both are read after the joins, so no lock is
  // needed.
  base::Status results[2];
  std::thread a([&] {
    results[0] = service_->ChangePassword(ctx_, "user-alice", "alice password 1", "first new pw 1");
  });
  std::thread b([&] {
    results[1] =
        service_->ChangePassword(ctx_, "user-alice", "alice password 1", "second new pw 2");
  });
  a.join();
  b.join();
  // Exactly one change may succeed. If both verify the old password before either writes, the
  // store has to turn the second away; if they run one after the other, the second fails because
  // the password is no longer the old one.
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const base::Status& loser = results[0] ? results[1] : results[0];
  EXPECT_TRUE(loser.error().SameAs(ErrInvalidCredentials)) << loser.error().message();
  const char* winner = results[0] ? "first new pw 1" : "second new pw 2";
  // The winner's password must be the one in force, not overwritten by the loser's.
  EXPECT_TRUE(service_->Authenticate(ctx_, "alice", winner, kHourLifetime));
}

// The store, with a step run just before a session is stored: the moment a
// sign-in has verified the password but not yet written its session.
class BeforeStoringSession : public auth::Repository {
 public:
  // The store is borrowed and must outlive this object.
  BeforeStoringSession(Store* store, std::function<void()> step)
      : store_(store), step_(std::move(step)) {}

  // Both ways of storing a session run the step, so it happens whichever one the service takes. It
  // runs on every call; a step meant to happen once must see to that itself.
  base::Status CreateSession(const base::Context& ctx, const auth::Session& s) override {
    step_();
    return store_->CreateSession(ctx, s);
  }
  // The hash was handed over before the step ran and is passed on as it is, so after a password
  // change the store receives an outdated one.
  base::Status CreateSessionForPassword(const base::Context& ctx, const auth::Session& s,
                                        std::string_view hash) override {
    step_();
    return store_->CreateSessionForPassword(ctx, s, hash);
  }

  // clang-format off
  base::Status AppendAudit(const base::Context& c, const auth::AuditEvent& e) override { return store_->AppendAudit(c, e); }
  // Everything from here on goes straight to the store without running the step.
  base::Status CreateUser(const base::Context& c, const auth::User& u, std::string_view h) override { return store_->CreateUser(c, u, h); }
  base::Result<auth::Credential> CredentialByIdentifier(const base::Context& c, std::string_view i) override { return store_->CredentialByIdentifier(c, i); }
  base::Result<auth::Credential> CredentialByUserID(const base::Context& c, std::string_view i) override { return store_->CredentialByUserID(c, i); }
  base::Status DeleteSession(const base::Context& c, const base::Sha256Digest& d) override { return store_->DeleteSession(c, d); }
  base::Status GrantRole(const base::Context& c, std::string_view u, std::string_view r, base::Time t) override { return store_->GrantRole(c, u, r, t); }
  base::Result<auth::SessionPrincipal> PrincipalBySession(const base::Context& c, const base::Sha256Digest& d, base::Time t) override { return store_->PrincipalBySession(c, d, t); }
  base::Status ReplacePasswordAndRevokeSessions(const base::Context& c, std::string_view u, std::string_view o, std::string_view n, base::Time t) override { return store_->ReplacePasswordAndRevokeSessions(c, u, o, n, t); }
  base::Status ResetPasswordAndRevokeSessions(const base::Context& c, std::string_view u, std::string_view o, std::string_view n, base::Time t, const auth::AuditEvent& e) override { return store_->ResetPasswordAndRevokeSessions(c, u, o, n, t, e); }
  base::Status RevokeUserSessions(const base::Context& c, std::string_view u) override { return store_->RevokeUserSessions(c, u); }
  base::Status SeedPolicy(const base::Context& c, const auth::PolicySeed& p) override { return store_->SeedPolicy(c, p); }
  base::Status TouchSession(const base::Context& c, const base::Sha256Digest& d, base::Time t) override { return store_->TouchSession(c, d, t); }
  base::Status UpdateLastLogin(const base::Context& c, std::string_view u, base::Time t) override { return store_->UpdateLastLogin(c, u, t); }
  // clang-format on

 private:
  Store* store_;
  std::function<void()> step_;
};

// A password change or reset that commits while a sign-in with the old
// password is between verifying and storing leaves that sign-in without a
// session: every session of the user is gone afterwards.
TEST_F(AuthServiceTest, SignInThatLosesToAPasswordChangeStoresNoSession) {
  using Change = std::function<base::Status(auth::Service&, const std::string& name)>;
  const Change change = [](auth::Service& s, const std::string& name) {
    return s.ChangePassword(base::Context(), "user-" + name, "old password 12", "new password 12");
  };
  // ResetPassword takes the username rather than the id and returns a user, so its result is
  // reduced to a status to fit the same signature as the change.
  const Change reset = [](auth::Service& s, const std::string& name) -> base::Status {
    auto user = s.ResetPassword(base::Context(), name, "new password 12");
    if (!user) return base::Fail(user.error());
    return base::Ok();
  };
  // Each round has its own account, so the password changed in the first does not affect the
  // second.
  for (const auto& [name, step] : {std::pair{"carol", change}, std::pair{"dave0", reset}}) {
    SCOPED_TRACE(name);
    AddUser(std::string("user-") + name, name, "old password 12");
    bool changed = false;
    BeforeStoringSession racing(store_.get(), [&] {
      // The step runs again at the last sign-in of the round. Without this guard it would try the
      // change again, with an old password that is no longer valid.
      if (changed) return;
      changed = true;
      // Goes through service_, which uses the plain store, so the step cannot trigger itself.
      EXPECT_TRUE(step(*service_, name));
    });
    auth::Service signing_in(&racing, &random_, &clock_);
    auto signed_in = signing_in.Authenticate(ctx_, name, "old password 12", kHourLifetime);
    // Proves that the step ran, so the sign-in got past verification and failed only when storing
    // its session.
    ASSERT_TRUE(changed);
    ASSERT_FALSE(signed_in);
    EXPECT_TRUE(signed_in.error().SameAs(ErrInvalidCredentials)) << signed_in.error().message();
    EXPECT_EQ(QueryInt(std::string("SELECT COUNT(*) FROM hkt_auth_sessions WHERE user_id='user-") +
                       name + "'"),
              0);
    // The next sign-in, with the new password, is not affected.
    EXPECT_TRUE(signing_in.Authenticate(ctx_, name, "new password 12", kHourLifetime));
  }
}

TEST_F(AuthServiceTest, ResetPassword) {
  auto session = service_->IssueSession(ctx_, "user-alice", kHourLifetime);
  ASSERT_TRUE(session);
  // Unlike a sign-in, a reset says openly that the account does not exist.
  EXPECT_TRUE(
      service_->ResetPassword(ctx_, "nobody", "reset password 1").error().SameAs(ErrUserNotFound));
  // No current password is asked for, but the new one is still compared with what is stored.
  EXPECT_TRUE(service_->ResetPassword(ctx_, "alice", "alice password 1")
                  .error()
                  .SameAs(ErrPasswordUnchanged));

  // Moves the clock to 1700000060, so the update and audit times can be told from the account's
  // creation.
  clock_.Advance(base::kMinute);
  auto user = service_->ResetPassword(ctx_, " ALICE ", "reset password 1");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_TRUE(user->password_change_required);
  EXPECT_EQ(user->updated_at, At(1700000060));
  EXPECT_TRUE(service_->Session(ctx_, session->token).error().SameAs(ErrSessionNotFound));
  // The actor is NULL because no signed-in user is behind a reset. The time in the filter ties the
  // event to this reset.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_audit_events WHERE actor_user_id IS NULL AND "
                     "action='auth.password.reset' AND resource_type='user' AND "
                     "resource_id='user-alice' AND summary='A local administrator issued a "
                     "one-time credential and revoked all sessions.' AND created_at=1700000060"),
            1);
  // Signing in with the reset password works but leaves the flag set; a ChangePassword by the user
  // clears it.
  auto signed_in = service_->Authenticate(ctx_, "alice", "reset password 1", kHourLifetime);
  ASSERT_TRUE(signed_in);
  EXPECT_TRUE(signed_in->principal.user.password_change_required);

  Exec("UPDATE hkt_users SET status='suspended'");
  EXPECT_TRUE(service_->ResetPassword(ctx_, "alice", "another password")
                  .error()
                  .SameAs(ErrAccountNotActive));
}

TEST_F(AuthServiceTest, StoreFailuresAreWrapped) {
  // Issued while the store is still open, so that Session has a well-formed token to look up.
  auto issued = service_->IssueSession(ctx_, "user-alice", kHourLifetime);
  ASSERT_TRUE(issued);
  ASSERT_TRUE(store_->Close());
  auto sign_in = service_->Authenticate(ctx_, "alice", "alice password 1", kHourLifetime);
  ASSERT_FALSE(sign_in);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // store's own text after the prefix is left open.
  EXPECT_EQ(sign_in.error().message().rfind("auth: load credentials: ", 0), 0u);
  auto session = service_->Session(ctx_, issued->token);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message().rfind("auth: load session: ", 0), 0u);
  auto reset = service_->ResetPassword(ctx_, "alice", "reset password 1");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message().rfind("auth: load credentials for administrative reset: ", 0),
            0u);
}

TEST_F(AuthServiceTest, FailingRandomnessIsReported) {
  base::FailingRandom failing;
  // Shares the store and clock with the fixture; only the random source differs.
  auth::Service service(store_.get(), &failing, &clock_);
  auto issued = service.IssueSession(ctx_, "user-alice", kHourLifetime);
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message().rfind("auth: secure randomness unavailable: ", 0), 0u);
  // The failure comes before anything is written.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);
}

}  // namespace
}  // namespace skelmir::authsqlite
