/*
 * Exercises the passkey side of the SQLite identity store through its public calls: credentials,
 * ceremonies, enrollment tokens and recovery. The fixture seeds one user, and its helpers build
 * valid records around a fixed time; a refusal test then spoils a single field or argument.
 * Assertions check the returned value or error first and often count rows with plain SQL
 * afterwards, which shows whether a refused call left anything behind. Steps within a test build
 * on each other, so moving a save or a delete changes the counts expected later.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "web/authsqlite/store_testutil.h"
#include "web/authwebauthn/records.h"

namespace skelmir::authsqlite {
namespace {

using namespace authwebauthn;

class PasskeyStoreTest : public StoreTest {
 protected:
  // The user has to exist before any record is saved, because the passkey tables reference
  // hkt_users(id).
  void SetUp() override {
    StoreTest::SetUp();
    AddUser("user-0001", "ada");
  }

  // The counter gives each event a fresh id, as hkt_audit_events.id is a primary key. The first is
  // event-1-abc, 11 characters; event-1 alone would have 7, below the 8 that IsIdentityID asks
  // for.
  auth::AuditEvent Event(const std::string& resource = "user-0001") {
    auth::AuditEvent e;
    e.id = "event-" + std::to_string(++events_) + "-abc";
    e.actor_user_id = "user-0001";
    e.action = "passkey.change";
    e.resource_type = "user";
    e.resource_id = resource;
    e.created_at = At(1700000000);
    return e;
  }
  // Sixteen equal bytes, distinct for n from 0 to 255 and repeating beyond that because of the
  // cast.
  static std::vector<uint8_t> CredID(int n) {
    return std::vector<uint8_t>(16, static_cast<uint8_t>(n));
  }
  // created_at grows with n, so credentials saved in number order are also in time order, which
  // the list positions checked below rely on. The trailing {} leaves last_used_at at the zero
  // time, meaning not used yet.
  Credential Cred(int n) {
    return {CredID(n),   "user-0001",        "Key " + std::to_string(n),
            "{\"k\":1}", At(1700000000 + n), {}};
  }
  base::Status Save(int n) { return store_->SaveCredential(ctx_, Cred(n), Event()); }
  // Holds only the digest of the text, so a test consumes the token by hashing the same text
  // again.
  EnrollmentToken Token(const std::string& text, const std::string& user, int64_t expires) {
    return {base::Sha256(text), user, At(1700000000), At(expires)};
  }
  // Valid for 300 seconds. The digest depends on the kind alone, so two ceremonies of one kind
  // share a key and cannot be stored side by side. Only a registration carries a label and only an
  // approval a binding digest; the refusals below break these pairings.
  Ceremony Cer(const std::string& kind) {
    Ceremony c;
    c.digest = base::Sha256("ceremony-" + kind);
    c.kind = kind;
    c.user_id = "user-0001";
    c.session_data = "{}";
    c.created_at = At(1700000000);
    c.expires_at = At(1700000300);
    if (kind == kCeremonyRegistration) c.label = "Laptop";
    if (kind == kCeremonyApproval) c.binding_digest = base::Sha256("binding");
    return c;
  }

  int events_ = 0;
};

TEST_F(PasskeyStoreTest, CredentialLimitAndReads) {
  for (int i = 1; i <= 15; ++i) ASSERT_TRUE(Save(i)) << i;
  ASSERT_TRUE(Save(16));
  // The 17th save is the first over the limit of 16. Both counts staying at 16 shows that the
  // refused save added neither a credential nor an audit event.
  EXPECT_EQ(Save(17).error().message(), "authsqlite: passkey credential limit reached");
  EXPECT_EQ(store_->CredentialCount(ctx_, "user-0001").value(), 16);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_audit_events"), 16);

  auto list = store_->CredentialsByUserID(ctx_, "user-0001");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 16u);
  EXPECT_EQ((*list)[0].id, CredID(1));
  EXPECT_TRUE((*list)[0].last_used_at.IsZero());
  EXPECT_EQ(store_->UserByCredentialID(ctx_, CredID(3)).value().id, "user-0001");
  EXPECT_TRUE(store_->UserByCredentialID(ctx_, CredID(99)).error().SameAs(ErrCredentialNotFound));
  // An id one byte short gives the same error as an unknown id of full length.
  EXPECT_TRUE(store_->UserByCredentialID(ctx_, std::vector<uint8_t>(15, 1))
                  .error()
                  .SameAs(ErrCredentialNotFound));
  EXPECT_EQ(store_->UserByIdentifier(ctx_, "  ADA@example.com ").value().id, "user-0001");
  EXPECT_TRUE(store_->UserByID(ctx_, "nobody-123").error().SameAs(auth::ErrUserNotFound));
  // An unknown user yields an empty list here, not the error that UserByID returns.
  EXPECT_TRUE(store_->CredentialsByUserID(ctx_, "nobody-123").value().empty());

  Credential used = Cred(2);
  used.data = "{\"k\":2}";
  used.last_used_at = At(1700009999);
  ASSERT_TRUE(store_->UpdateCredential(ctx_, used));
  EXPECT_EQ(store_->CredentialsByUserID(ctx_, "user-0001").value()[1].last_used_at, At(1700009999));
  used.id = CredID(77);
  EXPECT_TRUE(store_->UpdateCredential(ctx_, used).error().SameAs(ErrCredentialNotFound));
  // Id 77 is still unknown, yet the message changes: the check that last_used_at is set comes
  // before the lookup.
  used.last_used_at = {};
  EXPECT_EQ(store_->UpdateCredential(ctx_, used).error().message(),
            "authsqlite: invalid passkey credential update");

  // The user already holds 16 credentials, so getting this message and not the limit one shows
  // that the record is checked before the count.
  Credential bad = Cred(40);
  bad.data = "{not json";
  EXPECT_EQ(store_->SaveCredential(ctx_, bad, Event()).error().message(),
            "authsqlite: invalid passkey credential");
}

// The fourth argument is the number of credentials that must remain. With one saved and a floor of
// 1, deletion would leave 0 and is refused. With three saved, a floor of 3 fails because 2 would
// remain, while a floor of 2 passes.
TEST_F(PasskeyStoreTest, RemovalFloors) {
  ASSERT_TRUE(Save(1));
  EXPECT_TRUE(store_->DeleteCredential(ctx_, "user-0001", CredID(1), 1, Event())
                  .error()
                  .SameAs(ErrLastCredential));
  ASSERT_TRUE(Save(2));
  ASSERT_TRUE(Save(3));
  EXPECT_TRUE(store_->DeleteCredential(ctx_, "user-0001", CredID(1), 3, Event())
                  .error()
                  .SameAs(ErrCredentialFloor));
  EXPECT_TRUE(store_->DeleteCredential(ctx_, "user-0001", CredID(9), 1, Event())
                  .error()
                  .SameAs(ErrCredentialNotFound));
  ASSERT_TRUE(store_->DeleteCredential(ctx_, "user-0001", CredID(1), 2, Event()));
  ASSERT_TRUE(store_->DeleteCredential(ctx_, "user-0001", CredID(2), 1, Event()));
  EXPECT_EQ(store_->CredentialCount(ctx_, "user-0001").value(), 1);
  // 0 and 17 lie just outside the range 1 to 16. They are rejected as bad input even though
  // credential 3 is the last one left.
  for (int floor : {0, 17}) {
    EXPECT_EQ(
        store_->DeleteCredential(ctx_, "user-0001", CredID(3), floor, Event()).error().message(),
        "authsqlite: invalid passkey credential deletion");
  }
}

TEST_F(PasskeyStoreTest, CeremoniesAreTakenOnce) {
  Ceremony login = Cer(kCeremonyLogin);
  // A login may begin before the user is known. The empty id is stored as NULL, which a foreign
  // key permits, and reads back as an empty string.
  login.user_id = "";
  ASSERT_TRUE(store_->CreateCeremony(ctx_, login));
  EXPECT_EQ(QueryInt("SELECT user_id IS NULL FROM hkt_passkey_ceremonies"), 1);
  // One second before expires_at, 1700000300, the ceremony is still valid. The second take uses an
  // earlier time, so only the first take can explain its failure.
  auto taken = store_->TakeCeremony(ctx_, login.digest, At(1700000299));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->user_id, "");
  EXPECT_EQ(taken->kind, "login");
  EXPECT_TRUE(
      store_->TakeCeremony(ctx_, login.digest, At(1700000001)).error().SameAs(ErrCeremonyNotFound));

  Ceremony approval = Cer(kCeremonyApproval);
  ASSERT_TRUE(store_->CreateCeremony(ctx_, approval));
  // The expiry second itself already counts as expired.
  EXPECT_TRUE(store_->TakeCeremony(ctx_, approval.digest, At(1700000300))
                  .error()
                  .SameAs(ErrCeremonyNotFound));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_passkey_ceremonies"), 0);  // gone either way
  ASSERT_TRUE(store_->CreateCeremony(ctx_, Cer(kCeremonyRegistration)));

  // Each entry differs from an accepted ceremony in one respect. The first shares its digest with
  // the registration stored above, so its message also shows that validation precedes the insert.
  std::vector<Ceremony> refused;
  refused.push_back(Cer(kCeremonyRegistration));
  refused.back().label = "";
  refused.push_back(Cer(kCeremonyApproval));
  refused.back().binding_digest = {};
  refused.push_back(Cer(kCeremonyLogin));
  refused.back().label = "x";
  refused.push_back(Cer(kCeremonyLogin));
  refused.back().binding_digest = base::Sha256("b");
  refused.push_back(Cer(kCeremonyRegistration));
  refused.back().user_id = "";
  refused.push_back(Cer("enrol"));
  refused.push_back(Cer(kCeremonyLogin));
  refused.back().session_data = "";
  for (const auto& c : refused) {
    EXPECT_EQ(store_->CreateCeremony(ctx_, c).error().message(),
              "authsqlite: invalid passkey ceremony")
        << c.kind;
  }
}

TEST_F(PasskeyStoreTest, EnrollmentTokensAndRecovery) {
  // The last member is true, yet password_change_required reads back as 0: a passkey user gets no
  // password row and no forced change.
  auth::User user{"user-0002", "bob",          "bob@example.com", "Bob",
                  "active",    At(1700000000), At(1700000000),    true};
  ASSERT_TRUE(store_->CreatePasskeyUser(ctx_, user, Token("enrol-1", "user-0002", 1700000600),
                                        Event("user-0002")));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_password_credentials WHERE user_id='user-0002'"), 0);
  EXPECT_EQ(QueryInt("SELECT password_change_required FROM hkt_users WHERE id='user-0002'"), 0);
  // user-0002 exists by now, but the mismatch between token and user is reported first.
  EXPECT_EQ(store_
                ->CreatePasskeyUser(ctx_, user, Token("enrol-x", "user-0001", 1700000600),
                                    Event("user-0002"))
                .error()
                .message(),
            "authsqlite: invalid passkey bootstrap");

  // Expired at exactly 1700000600. Unlike an expired ceremony, the token row stays, so the call
  // one second earlier can still succeed.
  EXPECT_TRUE(store_->ConsumeEnrollmentToken(ctx_, base::Sha256("enrol-1"), At(1700000600))
                  .error()
                  .SameAs(ErrEnrollmentTokenNotFound));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_passkey_enrollment_tokens"), 1);
  auto consumed = store_->ConsumeEnrollmentToken(ctx_, base::Sha256("enrol-1"), At(1700000599));
  ASSERT_TRUE(consumed.has_value());
  EXPECT_EQ(consumed->id, "user-0002");
  EXPECT_TRUE(store_->ConsumeEnrollmentToken(ctx_, base::Sha256("enrol-1"), At(1700000100))
                  .error()
                  .SameAs(ErrEnrollmentTokenNotFound));

  // Recovery with a token for another user changes nothing.
  ASSERT_TRUE(Save(1));
  ASSERT_TRUE(store_->CreateCeremony(ctx_, Cer(kCeremonyRegistration)));
  // The 64 hex digits make a 32-byte token_hash.
  Exec(
      "INSERT INTO hkt_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) "
      "VALUES(x'" +
      std::string(64, 'a') + "','user-0001',1,2000000000,1)");
  auto mismatch =
      store_->RecoverUser(ctx_, "ada", Token("rec-1", "user-0002", 1700000600), Event());
  EXPECT_EQ(mismatch.error().message(), "authsqlite: passkey recovery identity mismatch");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_passkey_ceremonies"), 1);

  // The name is normalized before the lookup. Success drops the user's sessions and pending
  // ceremonies and stores the new token, but keeps the existing credential.
  auto recovered =
      store_->RecoverUser(ctx_, " ADA ", Token("rec-2", "user-0001", 1700000600), Event());
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->id, "user-0001");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_auth_sessions"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hkt_passkey_ceremonies"), 0);
  EXPECT_EQ(
      QueryInt("SELECT COUNT(*) FROM hkt_passkey_enrollment_tokens WHERE user_id='user-0001'"), 1);
  EXPECT_EQ(store_->CredentialCount(ctx_, "user-0001").value(), 1);
  EXPECT_TRUE(store_->RecoverUser(ctx_, "nobody", Token("rec-3", "user-0001", 1700000600), Event())
                  .error()
                  .SameAs(auth::ErrUserNotFound));
}

}  // namespace
}  // namespace skelmir::authsqlite
