/*
 * Drives the identity store through its user, password, session, role and audit calls, then reads
 * the tables back with plain SQL to see what was really written. Users are added first, since
 * sessions and grants name one. The password tests start from one account with a known hash and
 * one session, and pass the hash they believe is current, so a swap based on an outdated hash can
 * be told from a valid one. Refusals are matched against fixed errors with Is(), and many are
 * followed by row counts showing that the refused call left nothing behind.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/auth/records.h"
#include "web/authsqlite/errors.h"
#include "web/authsqlite/store.h"
#include "web/authsqlite/store_testutil.h"

namespace skelmir::authsqlite {
namespace {

using UsersTest = StoreTest;

// Different fill values give different digests, which is how the tests keep sessions apart. A fill
// of 0 gives the all-zero digest, which the session tests expect to be refused.
base::Sha256Digest DigestOf(uint8_t fill) {
  base::Sha256Digest d;
  d.fill(fill);
  return d;
}

TEST_F(UsersTest, CreateUserValidatesAndIsAtomic) {
  AddUser("user-alice", "Alice");

  // Differs only in case and surrounding space: the unique key refuses it
  // and no credential row is left behind.
  auth::User twin;
  twin.id = "user-twin1";
  twin.username = "  aLiCe ";
  twin.email = "other@example.com";
  twin.display_name = "Twin";
  twin.status = "active";
  twin.created_at = twin.updated_at = At(1700000000);
  // The id and the email differ from Alice's, so the normalized user name is the value that
  // collides.
  auto dup = store_->CreateUser(ctx_, twin, CheapHash("x"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(base::ErrSqliteUnique)) << dup.error().message();
  // The one remaining row in each table is Alice's own, so the user row and the credential row are
  // written together or not at all.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_password_credentials"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_users"), 1);

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they may
    // change is the user and the hash passed in.
    void (*mutate)(auth::User&, std::string&);
  };
  const Case invalid[] = {
      {"short id", [](auth::User& u, std::string&) { u.id = "short"; }},
      {"empty name", [](auth::User& u, std::string&) { u.username = ""; }},
      {"long name", [](auth::User& u, std::string&) { u.username = std::string(65, 'a'); }},
      {"newline email", [](auth::User& u, std::string&) { u.email = "a@b\n"; }},
      {"long display", [](auth::User& u, std::string&) { u.display_name = std::string(129, 'd'); }},
      {"bad status", [](auth::User& u, std::string&) { u.status = "gone"; }},
      {"unset time", [](auth::User& u, std::string&) { u.created_at = base::Time(); }},
      {"empty hash", [](auth::User&, std::string& h) { h.clear(); }},
      {"long hash", [](auth::User&, std::string& h) { h = std::string(1025, 'h'); }},
  };
  for (const Case& c : invalid) {
    // Every case starts from an otherwise acceptable user. The name becomes "fresh" before the
    // mutation runs, so the unique key cannot be what refuses it, and the cases about names can
    // still overwrite it.
    auth::User user = twin;
    user.username = "fresh";
    std::string hash = CheapHash("x");
    c.mutate(user, hash);
    auto result = store_->CreateUser(ctx_, user, hash);
    ASSERT_FALSE(result) << c.name;
    // The error must be the validation error and not a constraint error from SQLite, which means
    // the input is judged by the store's own checks.
    EXPECT_TRUE(result.error().Is(ErrInvalidUser)) << c.name;
  }
}

TEST_F(UsersTest, CredentialLookups) {
  AddUser("user-alice", "Alice");
  // An email address works as the identifier, and case, spaces and the trailing tab are ignored.
  // The returned user name still has the capital letter it was created with.
  auto by_email = store_->CredentialByIdentifier(ctx_, "  ALICE@Example.COM \t");
  ASSERT_TRUE(by_email) << by_email.error().message();
  EXPECT_EQ(by_email->user.id, "user-alice");
  EXPECT_EQ(by_email->user.username, "Alice");
  EXPECT_EQ(by_email->user.created_at, At(1700000000));
  // Comparing with a second CheapHash call relies on the helper giving the same text for the same
  // password.
  EXPECT_EQ(by_email->password_hash, CheapHash("a long password"));
  auto by_name = store_->CredentialByIdentifier(ctx_, "alice");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->user.id, "user-alice");
  ASSERT_TRUE(store_->CredentialByUserID(ctx_, "user-alice"));

  // A user without a password credential is found by neither read.
  Exec(
      "INSERT INTO hkt_users(id,username,username_normalized,email,email_normalized,"
      "display_name,status,created_at,updated_at) VALUES('user-nopass','bob','bob',"
      "'bob@example.com','bob@example.com','Bob','active',1,1)");
  // The padding is trimmed away, yet 321 letters remain, so this identifier is too long by its own
  // content and not because of the spaces.
  const std::string long_identifier = "  " + std::string(321, 'a') + "  ";
  // A missing credential, an overlong or blank identifier, a malformed id and an unknown name must
  // all give the same ErrUserNotFound, so a caller handles one error for all of them. The six
  // calls run while the list is built, before the first check.
  for (auto result :
       {store_->CredentialByIdentifier(ctx_, "bob"),
        store_->CredentialByUserID(ctx_, "user-nopass"),
        store_->CredentialByIdentifier(ctx_, long_identifier),
        store_->CredentialByIdentifier(ctx_, "   "), store_->CredentialByUserID(ctx_, "short"),
        store_->CredentialByIdentifier(ctx_, "nobody")}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(auth::ErrUserNotFound)) << result.error().message();
  }
}

// Gives each test an account with a known hash and one session. The session is there so that
// revocation shows up as the row count falling from 1 to 0, and a refused swap as the count
// staying at 1.
class PasswordSwapTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddUser("user-alice", "alice");
    // Must be made from the same password that AddUser uses, since the tests pass it as the
    // current hash.
    old_hash_ = CheapHash("a long password");
    auth::Session s;
    s.digest = DigestOf(7);
    s.user_id = "user-alice";
    s.created_at = s.last_seen_at = At(1700000000);
    s.expires_at = At(1700003600);
    // A fatal failure in SetUp keeps the test body from running, so no test starts without the
    // session.
    ASSERT_TRUE(store_->CreateSession(ctx_, s));
  }

  // Builds an event that a reset of user-alice accepts: no actor, the account as the resource, and
  // a time equal to the one given to the reset. ResetChecksItsEventBeforeWriting breaks these
  // points one at a time.
  auth::AuditEvent ResetEvent(base::Time at) {
    auth::AuditEvent e;
    e.id = "event-reset-1";
    e.action = "auth.password.reset";
    e.resource_type = "user";
    e.resource_id = "user-alice";
    e.summary = "reset";
    e.created_at = at;
    return e;
  }

  // Checks the hash, the change flag, the session and the audit table together, because a swap
  // touches several tables and a partial write could show in just one. The ASSERT inside returns
  // from this helper alone, so the calling test carries on after it fails.
  void ExpectUnchanged() {
    auto c = store_->CredentialByUserID(ctx_, "user-alice");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->password_hash, old_hash_);
    EXPECT_FALSE(c->user.password_change_required);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 1);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_audit_events"), 0);
  }

  // The hash stored by SetUp; it stops being current once a test's first swap succeeds.
  std::string old_hash_;
};

TEST_F(PasswordSwapTest, ReplaceSwapsOnlyTheCurrentHash) {
  const base::Time now = At(1700000100);
  // The third argument is the hash the caller believes is stored. It does not match here, so the
  // call is refused and the session survives as well.
  auto stale = store_->ReplacePasswordAndRevokeSessions(ctx_, "user-alice", CheapHash("other"),
                                                        "new-hash", now);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(auth::ErrInvalidCredentials));
  ExpectUnchanged();

  // The current hash is right this time, so it is the empty new hash that causes the refusal,
  // reported with the same error as a wrong current hash.
  auto malformed = store_->ReplacePasswordAndRevokeSessions(ctx_, "user-alice", old_hash_, "", now);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().Is(auth::ErrInvalidCredentials));

  // The flag is off after SetUp, so it is raised by hand; otherwise the later check that a replace
  // clears it would prove nothing.
  Exec("UPDATE hkt_users SET password_change_required=1");
  ASSERT_TRUE(
      store_->ReplacePasswordAndRevokeSessions(ctx_, "user-alice", old_hash_, "new-hash", now));
  auto c = store_->CredentialByUserID(ctx_, "user-alice");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->password_hash, "new-hash");
  EXPECT_FALSE(c->user.password_change_required);
  EXPECT_EQ(c->user.updated_at, now);
  // The credential row keeps the time of the change in whole seconds, the same 1700000100 that was
  // passed as now.
  EXPECT_EQ(QueryInt("SELECT changed_at FROM hkt_password_credentials"), 1700000100);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);
}

// Four threads offer the same current hash. The first swap to commit changes the stored hash, so
// the other three no longer match it: one winner and three ErrInvalidCredentials per round. An
// error of another kind, such as a busy database, would fail the test.
TEST_F(PasswordSwapTest, ConcurrentChangesFromOneHashHaveOneWinner) {
  for (int round = 0; round < 5; ++round) {
    // Read again in each round, because the previous round's winner has replaced the hash.
    auto current = store_->CredentialByUserID(ctx_, "user-alice");
    ASSERT_TRUE(current);
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector never reallocates under them.
    std::vector<base::Status> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop changes it while threads run. The other
      // captures are references and stay valid, since the threads are joined within the same
      // round.
      threads.emplace_back([&, i] {
        results[i] = store_->ReplacePasswordAndRevokeSessions(
            ctx_, "user-alice", current->password_hash,
            "hash-" + std::to_string(round) + "-" + std::to_string(i), At(1700000100));
      });
    }
    // The results may be read only after every thread has finished writing.
    for (auto& t : threads) t.join();
    int winners = 0;
    for (const auto& r : results) {
      if (r) {
        ++winners;
      } else {
        EXPECT_TRUE(r.error().Is(auth::ErrInvalidCredentials)) << r.error().message();
      }
    }
    EXPECT_EQ(winners, 1);
  }
}

TEST_F(PasswordSwapTest, ResetChecksItsEventBeforeWriting) {
  const base::Time now = At(1700000200);
  struct Case {
    const char* name;
    auth::AuditEvent event;
  };
  // Starts from an event that would be accepted and applies one change, so each refusal below can
  // be traced to a single field.
  auto with = [&](void (*mutate)(auth::AuditEvent&)) {
    auth::AuditEvent e = ResetEvent(now);
    mutate(e);
    return e;
  };
  // The last case is one nanosecond later than now, which is enough to be refused: the event must
  // carry exactly the time passed to the reset.
  const Case cases[] = {
      {"actor", with([](auth::AuditEvent& e) { e.actor_user_id = "user-admin"; })},
      {"resource type", with([](auth::AuditEvent& e) { e.resource_type = "account"; })},
      {"resource id", with([](auth::AuditEvent& e) { e.resource_id = "user-other"; })},
      {"bad action", with([](auth::AuditEvent& e) { e.action = "Reset"; })},
      {"time", ResetEvent(now.Add(base::kNanosecond))},
  };
  for (const Case& c : cases) {
    // The user and both hashes are valid in every case, so the event alone decides. Its refusal is
    // reported as ErrInvalidCredentials too.
    auto result = store_->ResetPasswordAndRevokeSessions(ctx_, "user-alice", old_hash_, "new-hash",
                                                         now, c.event);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().Is(auth::ErrInvalidCredentials)) << c.name;
    ExpectUnchanged();
  }

  // The failed attempts did not use up the old hash, so the same call succeeds once the event
  // matches.
  ASSERT_TRUE(store_->ResetPasswordAndRevokeSessions(ctx_, "user-alice", old_hash_, "new-hash", now,
                                                     ResetEvent(now)));
  auto c = store_->CredentialByUserID(ctx_, "user-alice");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->password_hash, "new-hash");
  // A reset raises the flag, whereas ReplacePasswordAndRevokeSessions clears it.
  EXPECT_TRUE(c->user.password_change_required);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);
  // The unset actor is stored as NULL but the unset request id as an empty string, so the two need
  // different conditions in SQL.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_audit_events WHERE actor_user_id IS NULL AND "
                     "action='auth.password.reset' AND request_id='' AND created_at=1700000200"),
            1);
}

// A sign-in verifies the hash it read, then stores its session. A change or
// reset committed in between must win: the session of the old password is
// never stored, not even after the change has deleted the others.
TEST_F(PasswordSwapTest, SessionOfAReplacedPasswordIsNotStored) {
  auto session = [&](uint8_t fill) {
    auth::Session s;
    s.digest = DigestOf(fill);
    s.user_id = "user-alice";
    s.created_at = s.last_seen_at = At(1700000000);
    s.expires_at = At(1700003600);
    return s;
  };
  // Looks one second after creation, long before the expiry, so a false result means the session
  // row is absent and not that it has run out.
  auto live = [&](uint8_t fill) {
    return store_->PrincipalBySession(ctx_, DigestOf(fill), At(1700000001)).has_value();
  };
  ASSERT_TRUE(store_->CreateSessionForPassword(ctx_, session(1), old_hash_));
  EXPECT_TRUE(live(1));

  const base::Time now = At(1700000100);
  // Removes session 1 and the one made by SetUp, and makes old_hash_ outdated.
  ASSERT_TRUE(store_->ResetPasswordAndRevokeSessions(ctx_, "user-alice", old_hash_, "reset-hash",
                                                     now, ResetEvent(now)));
  // Plays a sign-in that verified the old hash before the reset and stores its session afterwards.
  // The hash is compared again on storing, which stops it.
  auto stale = store_->CreateSessionForPassword(ctx_, session(2), old_hash_);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(auth::ErrInvalidCredentials));
  EXPECT_FALSE(live(1));
  EXPECT_FALSE(live(2));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);

  // A second change makes the reset hash outdated in turn, so session 3 is refused while session
  // 4, which names the newest hash, is stored.
  ASSERT_TRUE(store_->ReplacePasswordAndRevokeSessions(ctx_, "user-alice", "reset-hash",
                                                       "changed-hash", now));
  EXPECT_TRUE(store_->CreateSessionForPassword(ctx_, session(3), "reset-hash")
                  .error()
                  .Is(auth::ErrInvalidCredentials));
  EXPECT_TRUE(store_->CreateSessionForPassword(ctx_, session(4), "changed-hash"));
  EXPECT_TRUE(live(4));

  // The session checks of CreateSession apply first.
  auth::Session zero = session(0);
  // The hash is current here, so the refusal can come only from the zero digest.
  EXPECT_TRUE(
      store_->CreateSessionForPassword(ctx_, zero, "changed-hash").error().Is(ErrInvalidSession));
}

TEST_F(UsersTest, SessionBoundsAndExpiry) {
  AddUser("user-alice", "alice");
  const base::Time created = At(1700000000), expires = At(1700000600);
  auto session = [&](uint8_t fill, base::Time c, base::Time e, base::Time seen) {
    auth::Session s;
    s.digest = DigestOf(fill);
    s.user_id = "user-alice";
    s.created_at = c;
    s.expires_at = e;
    s.last_seen_at = seen;
    return s;
  };
  EXPECT_TRUE(store_->CreateSession(ctx_, session(1, created, expires, created)));
  // The last-seen time may equal either end of the session's span: creation in session 1, expiry
  // here.
  EXPECT_TRUE(store_->CreateSession(ctx_, session(2, created, expires, expires)));
  // Each entry breaks one rule: seen a second before creation, seen a second after expiry, expiry
  // no later than creation, a zero digest, and an unset creation time. The nonzero digests are
  // new, so the unique key plays no part.
  const auth::Session refused[] = {
      session(3, created, expires, created.Add(-base::kSecond)),
      session(4, created, expires, expires.Add(base::kSecond)),
      session(5, created, created, created),
      session(0, created, expires, created),
      session(6, base::Time(), expires, created),
  };
  for (const auth::Session& s : refused) {
    auto result = store_->CreateSession(ctx_, s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrInvalidSession));
  }
  // Valid in itself, so it passes the checks and is stopped by the unique key on the digest.
  auto again = store_->CreateSession(ctx_, session(1, created, expires, created));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrSqliteUnique));

  // Live while the current second is before the expiry.
  auto live = store_->PrincipalBySession(ctx_, DigestOf(1), expires.Add(-base::kSecond));
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->principal.user.id, "user-alice");
  EXPECT_EQ(live->session.expires_at, expires);
  EXPECT_EQ(live->session.last_seen_at, created);
  // The session expires at 1700000600: it was found at 1700000599 and is gone at 1700000600
  // exactly, as well as half a second later. An unset clock value also finds nothing.
  for (base::Time now : {expires, expires.Add(base::kMillisecond * 500), base::Time()}) {
    auto gone = store_->PrincipalBySession(ctx_, DigestOf(1), now);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(auth::ErrSessionNotFound));
  }
  // Reading with a zero digest reports a session that is not found, while touching or deleting
  // with one is reported as invalid input.
  auto zero = store_->PrincipalBySession(ctx_, DigestOf(0), created);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(auth::ErrSessionNotFound));

  // Touching and deleting an unknown digest is no error; zero digests are.
  EXPECT_TRUE(store_->TouchSession(ctx_, DigestOf(9), created));
  EXPECT_TRUE(store_->DeleteSession(ctx_, DigestOf(9)));
  EXPECT_TRUE(store_->TouchSession(ctx_, DigestOf(0), created).error().Is(ErrInvalidSessionTouch));
  EXPECT_TRUE(
      store_->TouchSession(ctx_, DigestOf(1), base::Time()).error().Is(ErrInvalidSessionTouch));
  EXPECT_TRUE(store_->DeleteSession(ctx_, DigestOf(0)).error().Is(ErrInvalidSessionDigest));
  EXPECT_TRUE(store_->RevokeUserSessions(ctx_, "bad id").error().Is(ErrInvalidUserIdentifier));

  ASSERT_TRUE(store_->TouchSession(ctx_, DigestOf(1), At(1700000300)));
  // The read uses an earlier time than the touch, which does not matter: the stored last-seen
  // value comes back as written.
  EXPECT_EQ(store_->PrincipalBySession(ctx_, DigestOf(1), created)->session.last_seen_at,
            At(1700000300));
  // Digests are stored as 32-byte BLOBs.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions WHERE typeof(token_hash)='blob' "
                     "AND length(token_hash)=32"),
            2);
  // Sessions 1 and 2 both belong to this user, so one call empties the table.
  ASSERT_TRUE(store_->RevokeUserSessions(ctx_, "user-alice"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);
}

TEST_F(UsersTest, PlatformRolesReachThePrincipal) {
  AddUser("user-alice", "alice");
  AddUser("user-bobby", "bobby");
  AddUser("user-carol", "carol");
  // The viewer role is given no permissions, so holding it must add a role to the principal and
  // nothing more.
  auth::PolicySeed seed;
  seed.roles = {{"platform.operator", "Operator"}, {"platform.viewer", "Viewer"}};
  seed.permissions = {{"platform.operate", "Operate"}, {"platform.audit", "Audit"}};
  seed.role_permissions = {{"platform.operator", {"platform.operate", "platform.audit"}}};
  ASSERT_TRUE(store_->SeedPolicy(ctx_, seed));
  ASSERT_TRUE(store_->GrantRole(ctx_, "user-alice", "platform.operator", At(1700000000)));
  ASSERT_TRUE(store_->GrantRole(ctx_, "user-alice", "platform.viewer", At(1700000000)));
  ASSERT_TRUE(store_->GrantRole(ctx_, "user-bobby", "platform.viewer", At(1700000000)));
  // A second grant keeps the first time.
  ASSERT_TRUE(store_->GrantRole(ctx_, "user-alice", "platform.operator", At(1800000000)));
  EXPECT_EQ(QueryInt("SELECT granted_at FROM hkt_user_roles WHERE user_id='user-alice' AND "
                     "role_name='platform.operator'"),
            1700000000);
  // The name is well formed but no such role was seeded, so the database constraint refuses it.
  // "Bad Role" below fails the name check instead and gets a different error.
  auto unknown = store_->GrantRole(ctx_, "user-alice", "platform.missing", At(1700000000));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(base::ErrSqliteConstraint));
  EXPECT_TRUE(store_->GrantRole(ctx_, "user-alice", "Bad Role", At(1700000000))
                  .error()
                  .Is(ErrInvalidRoleGrant));

  // Roles are compared as a vector, so their order counts; permissions are a set.
  struct Want {
    std::string user;
    std::vector<std::string> roles;
    std::set<std::string> permissions;
  };
  const Want wants[] = {
      {"user-alice",
       {"platform.operator", "platform.viewer"},
       {"platform.audit", "platform.operate"}},
      {"user-bobby", {"platform.viewer"}, {}},
      {"user-carol", {}, {}},
  };
  uint8_t fill = 1;
  for (const Want& w : wants) {
    auth::Session s;
    // Every user needs a digest of their own, and counting starts at 1 because a zero digest is
    // refused.
    s.digest = DigestOf(fill++);
    s.user_id = w.user;
    s.created_at = s.last_seen_at = At(1700000000);
    s.expires_at = At(1700003600);
    ASSERT_TRUE(store_->CreateSession(ctx_, s));
    auto got = store_->PrincipalBySession(ctx_, s.digest, At(1700000001));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->principal.roles, w.roles) << w.user;
    EXPECT_EQ(got->principal.permissions, w.permissions) << w.user;
  }
}

TEST_F(UsersTest, SeedPolicyLimitsAndUpdates) {
  auth::PolicySeed big;
  // Makes role-0 to role-1000, which is 1001 roles and one more than the limit.
  for (int i = 0; i < 1001; ++i) big.roles["role-" + std::to_string(i)] = "";
  auto too_large = store_->SeedPolicy(ctx_, big);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().Is(ErrPolicyTooLarge));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_roles"), 0);
  // With one role removed exactly 1000 remain, which is accepted. The zero count before it shows
  // that the oversized policy stored none of its roles.
  big.roles.erase("role-1000");
  ASSERT_TRUE(store_->SeedPolicy(ctx_, big));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_roles"), 1000);

  struct Case {
    auth::PolicySeed seed;
    // Null when the seed must be accepted, otherwise the error it must give.
    const base::Error* want;
  };
  // A description of 512 characters passes and 513 fails. A bad name has its own error in each
  // place: as a role, as the role of a pair, or as the permission of a pair.
  const Case cases[] = {
      {{{{"r1", std::string(512, 'd')}}, {}, {}}, nullptr},
      {{{{"r1", std::string(513, 'd')}}, {}, {}}, &ErrInvalidRole},
      {{{{"Upper", ""}}, {}, {}}, &ErrInvalidRole},
      {{{}, {{"p1", "line\nbreak"}}, {}}, &ErrInvalidPermission},
      {{{}, {}, {{"Bad", {}}}}, &ErrInvalidRolePolicy},
      {{{}, {}, {{"r1", {"Bad"}}}}, &ErrInvalidPermissionPolicy},
  };
  for (const Case& c : cases) {
    auto result = store_->SeedPolicy(ctx_, c.seed);
    if (c.want == nullptr) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(*c.want)) << result.error().message();
    }
  }

  auth::PolicySeed first{{{"platform.operator", "Old"}},
                         {{"platform.operate", "Operate"}, {"platform.audit", "Audit"}},
                         {{"platform.operator", {"platform.operate", "platform.audit"}}}};
  ASSERT_TRUE(store_->SeedPolicy(ctx_, first));
  // Names the same role with a new description and leaves out the audit permission.
  auth::PolicySeed second{{{"platform.operator", "New"}},
                          {{"platform.operate", "Operate"}},
                          {{"platform.operator", {"platform.operate"}}}};
  ASSERT_TRUE(store_->SeedPolicy(ctx_, second));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_roles WHERE name='platform.operator' AND "
                     "description='New'"),
            1);
  // Seeding updates and adds but does not remove: the second policy lists one pair, yet both pairs
  // of the first are still there.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_role_permissions WHERE "
                     "role_name='platform.operator'"),
            2);
  // A pair naming an unknown permission fails as a whole.
  auto dangling = store_->SeedPolicy(ctx_, {{{"platform.x", ""}}, {}, {{"platform.x", {"nope"}}}});
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().Is(base::ErrSqliteConstraint));
  // The role itself was valid, so its absence shows that the whole seed is undone when one pair
  // fails.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_roles WHERE name='platform.x'"), 0);
}

TEST_F(UsersTest, AuditEventsStoreEmptyActorAsNull) {
  AddUser("user-alice", "alice");
  auth::AuditEvent e;
  e.id = "event-00001";
  e.action = "auth.test";
  e.resource_type = "user";
  e.resource_id = "user-alice";
  e.created_at = At(1700000000);
  ASSERT_TRUE(store_->AppendAudit(ctx_, e));
  // The same struct is reused with a new id, now with an actor and a request id, to set it against
  // the first event.
  e.id = "event-00002";
  e.actor_user_id = "user-alice";
  e.request_id = "req-1";
  ASSERT_TRUE(store_->AppendAudit(ctx_, e));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_audit_events WHERE id='event-00001' AND "
                     "actor_user_id IS NULL AND request_id=''"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_audit_events WHERE id='event-00002' AND "
                     "actor_user_id='user-alice'"),
            1);
  // Nothing changed since the last append, so the repeated id hits the unique key.
  auto repeat = store_->AppendAudit(ctx_, e);
  ASSERT_FALSE(repeat);
  EXPECT_TRUE(repeat.error().Is(base::ErrSqliteUnique));
  e.resource_id = std::string(257, 'r');
  // The id is still a duplicate, yet the error is about the 257-character resource id, so the
  // event is validated before it reaches the database.
  EXPECT_TRUE(store_->AppendAudit(ctx_, e).error().Is(ErrInvalidAuditEvent));
}

}  // namespace
}  // namespace skelmir::authsqlite
