/*
 * Runs the enrollment and credential methods of a real Store on a temporary directory, with a
 * fresh one for each test. Tokens pass from CreateEnrollment to RedeemEnrollment or
 * CancelEnrollment, and the credentials that come out go to Authenticate and RevokeSource. Results
 * are checked twice where it matters: through the returned values and through QueryControl, which
 * reads the database over its own connection. Time is passed in as TestNow() plus an offset, so
 * expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::OpenStore;
using testing::QueryControl;
using testing::TestNow;
using testing::TestScope;
using testutil::ScopedTempDir;

class SourcesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so tests may use store_ without a
  // null check.
  void SetUp() override {
    store_ = OpenStore(dir_.path());
    ASSERT_NE(store_, nullptr);
  }

  // Returns "" on failure, since ASSERT macros cannot be used in a function that returns a value.
  // The streamed error text is evaluated just when the check fails, so error() is not called on a
  // success.
  std::string Enroll(const std::string& source, base::Duration lifetime = base::kHour) {
    auto created =
        store_->CreateEnrollment(Context(), source, TestScope(), "user-1", lifetime, TestNow());
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? created->token : "";
  }

  // Declared before store_ and so destroyed after it: the store closes its files before the
  // directory goes away.
  ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

// Follows one source through its whole life: enroll, redeem, authenticate, refuse reuse, revoke.
TEST_F(SourcesTest, EnrollmentTokenRedeemsOnceForAWorkingCredential) {
  auto created =
      store_->CreateEnrollment(Context(), "web-01", TestScope(), "user-1", base::kHour, TestNow());
  ASSERT_TRUE(created.has_value());
  const std::string& token = created->token;
  EXPECT_EQ(token.size(), 70u);
  EXPECT_TRUE(token.starts_with("skle1."));
  // Skips the six characters of "skle1.", leaving the 64 digits.
  EXPECT_TRUE(base::IsLowerHex(token.substr(6)));
  EXPECT_TRUE(created->enrollment.expires_at.Equal(TestNow().Add(base::kHour)));
  // Only the digest is stored.
  EXPECT_EQ(
      QueryControl(dir_.path(), "SELECT lower(hex(credential_digest)) FROM source_enrollments"),
      std::vector<std::string>{base::HexEncode(base::DigestBytes(base::Sha256(token))).c_str()});

  auto redeemed = store_->RedeemEnrollment(Context(), token, TestNow());
  ASSERT_TRUE(redeemed.has_value()) << redeemed.error().message();
  const std::string& credential = redeemed->credential;
  EXPECT_TRUE(credential.starts_with("skl1.web-01."));
  // The fixed parts are 5 + 1 + 64 = 70 and "web-01" adds 6. The prefix with ID and dot takes 5 +
  // 6 + 1 = 12, where the digits start.
  EXPECT_EQ(credential.size(), 70u + 6);
  EXPECT_TRUE(base::IsLowerHex(credential.substr(12)));
  EXPECT_EQ(redeemed->enrollment.source_id, "web-01");
  EXPECT_EQ(redeemed->enrollment.scope, TestScope());

  auto source = store_->Authenticate(Context(), credential);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(*source, (Source{"web-01", TestScope(), true}));
  // The digest column is a blob, so the hex text is wrapped as an X'...' literal to compare as
  // bytes.
  EXPECT_EQ(
      QueryControl(dir_.path(),
                   "SELECT COUNT(*) FROM sources WHERE credential_digest=" + std::string("X'") +
                       base::HexEncode(base::DigestBytes(base::Sha256(credential))) + "'"),
      std::vector<std::string>{"1"});

  auto again = store_->RedeemEnrollment(Context(), token, TestNow());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "invalid or expired source enrollment");
  // A source ID is enrolled only once.
  auto second =
      store_->CreateEnrollment(Context(), "web-01", TestScope(), "user-1", base::kHour, TestNow());
  ASSERT_FALSE(second.has_value());
  // Just the prefix is compared, because the rest is the database's own wording.
  EXPECT_TRUE(second.error().message().starts_with("create source enrollment: "));

  // Authentication succeeded above with this same credential, so the refusal that follows comes
  // from the revocation alone.
  ASSERT_TRUE(store_->RevokeSource(Context(), "web-01").has_value());
  auto revoked = store_->Authenticate(Context(), credential);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().message(), "source credential revoked");
  auto twice = store_->RevokeSource(Context(), "web-01");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "active source not found");
}

// Covers both edges of the allowed lifetime and one second beyond each. The cases use different
// source IDs, so an accepted one cannot make a later one fail as a duplicate. The last two show
// the validator's own messages, while ".." passes it and meets the general refusal.
TEST_F(SourcesTest, EnrollmentLifetimeAndInputs) {
  struct Case {
    std::string source;
    std::string user;
    base::Duration lifetime;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {"a", "user-1", 5 * base::kMinute, true, ""},
      {"b", "user-1", 24 * base::kHour, true, ""},
      {"c", "user-1", 5 * base::kMinute - base::kSecond, false, "invalid source enrollment"},
      {"d", "user-1", 24 * base::kHour + base::kSecond, false, "invalid source enrollment"},
      {"e", "bad user", base::kHour, false, "invalid source enrollment"},
      {"..", "user-1", base::kHour, false, "invalid source enrollment"},
      {"", "user-1", base::kHour, false, "source_id length must be between 1 and 128"},
      {"web/01", "user-1", base::kHour, false, "source_id contains an invalid character"},
  };
  for (const Case& c : cases) {
    auto created =
        store_->CreateEnrollment(Context(), c.source, TestScope(), c.user, c.lifetime, TestNow());
    EXPECT_EQ(created.has_value(), c.ok) << c.source;
    if (!created) {
      EXPECT_EQ(created.error().message(), c.message) << c.source;
    }
  }
  // A default-constructed time is the zero time, which CreateEnrollment refuses even though the
  // other arguments are good.
  auto zero =
      store_->CreateEnrollment(Context(), "f", TestScope(), "user-1", base::kHour, base::Time());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid source enrollment");
}

TEST_F(SourcesTest, TokenExpiresExactlyAtItsExpiry) {
  const std::string at_expiry = Enroll("late", base::kHour);
  auto late = store_->RedeemEnrollment(Context(), at_expiry, TestNow().Add(base::kHour));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "invalid or expired source enrollment");
  // The refusal left it unredeemed: one nanosecond earlier works.
  EXPECT_TRUE(
      store_->RedeemEnrollment(Context(), at_expiry, TestNow().Add(base::kHour - base::kNanosecond))
          .has_value());
}

// Malformed input must be refused by both redeeming and cancelling, each with its own message.
TEST_F(SourcesTest, MalformedTokensAndCredentials) {
  const std::string token = Enroll("web-01");
  // In order: 69 bytes, 71 bytes, 70 bytes ending in a newline, and 70 bytes with a wrong prefix.
  // The last two have the right length and so reach the later checks.
  for (const std::string& bad :
       {token.substr(0, 69), token + "0", token.substr(0, 69) + "\n", "skle2" + token.substr(5)}) {
    auto redeemed = store_->RedeemEnrollment(Context(), bad, TestNow());
    ASSERT_FALSE(redeemed.has_value());
    EXPECT_EQ(redeemed.error().message(), "invalid or expired source enrollment");
    auto cancelled = store_->CancelEnrollment(Context(), bad);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message(), "invalid source enrollment");
  }
  // The sizes are 47 and 513, one outside each limit, then 65 with a wrong prefix. The last, also
  // 65, passes the filter and fails because no row has its digest.
  for (const std::string& bad : {"skl1." + std::string(42, 'a'), "skl1." + std::string(508, 'a'),
                                 "skl2." + std::string(60, 'a'), "skl1." + std::string(60, 'a')}) {
    auto source = store_->Authenticate(Context(), bad);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().message(), "invalid source credential") << bad.size();
  }
}

// The second cancel and the redemption both fail because the row is gone, not because of time:
// both come within the five-minute lifetime.
TEST_F(SourcesTest, CancelRemovesAnUnredeemedToken) {
  const std::string token = Enroll("web-01", 5 * base::kMinute);
  ASSERT_TRUE(store_->CancelEnrollment(Context(), token).has_value());
  auto again = store_->CancelEnrollment(Context(), token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "source enrollment not found");
  auto redeemed = store_->RedeemEnrollment(Context(), token, TestNow());
  ASSERT_FALSE(redeemed.has_value());
  // Once cancelled, the source ID can be enrolled again.
  EXPECT_FALSE(Enroll("web-01").empty());
}

// Four threads share one store and one token. The control lock lets them through one at a time;
// the first marks the token used and the other three find no unused row.
TEST_F(SourcesTest, RacingRedemptionsCreateOneSource) {
  const std::string token = Enroll("web-01");
  std::atomic<int> successes = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (store_->RedeemEnrollment(Context(), token, TestNow())) ++successes;
    });
  }
  // Joining first makes the count final and ends the use of the captured references.
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT COUNT(*) FROM sources"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace skelmir::storage
