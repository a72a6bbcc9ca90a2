/*
 * Exercises import drafts and notices through a real store in a temporary directory. The fixture
 * helpers supply a fixed organization, user and session, and each test overrides just the part it
 * wants to mismatch. Time is passed in as an argument, so expiry is tested at exact instants
 * without waiting. Where the public calls do not show enough, the tests query or alter the control
 * database directly. The steps within a test build on each other's rows, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "storage/bundle.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using base::kMinute;
using testing::QueryControl;
using testing::TestNow;

class ImportDraftTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::OpenStore(dir_.path()); }

  // The name "Board" matters: the tampering step further down searches for that text in the stored
  // JSON.
  static DashboardExport Bundle(const std::string& slug) {
    DashboardWidgetDefinition w{"logs", 0, "Logs", "", "table", "full", false,
                                {"local", "logs", ""}};
    return DashboardExport{2, {slug, "Board", "", {}, {w}, {}}, {}};
  }
  base::Result<DashboardImportDraft> Draft(const std::string& slug, base::Time now = TestNow(),
                                           const std::string& org = "org-1") {
    return store_->CreateDashboardImportDraft(Context(), org, "user-1", "session-a",
                                              Bundle(slug), 1000, now);
  }
  base::Result<Dashboard> Apply(const std::string& id, base::Time now,
                                const std::string& user = "user-1",
                                const std::string& session = "session-a") {
    return store_->ConsumeDashboardImportDraft(Context(), "org-1", user, session, id, 1000, now);
  }

  // Declared before store_ because members are destroyed in reverse order: the store goes away
  // before its directory is removed.
  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ImportDraftTest, DraftsAreSingleUseSessionBoundAndExpire) {
  auto draft = Draft("ops");
  ASSERT_TRUE(draft.has_value()) << draft.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(draft->id.rfind("dashboard-draft_", 0), 0u);
  EXPECT_FALSE(draft->slug_adjusted);
  EXPECT_TRUE(draft->expiry.Equal(TestNow().Add(15 * kMinute)));
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT lower(hex(session_digest)) FROM dashboard_import_drafts"),
            std::vector<std::string>{
                // SHA-256 of "session-a"; the token itself is never stored.
                base::HexEncode(base::DigestBytes(base::Sha256("session-a")))});
  const char* mismatch = "dashboard import preview expired or no longer matches this session";
  const char* unavailable = "dashboard import preview is unavailable or already used";
  // The expiry instant itself is already too late. This and the next two attempts fail without
  // spending the draft, which the successful apply below depends on.
  EXPECT_EQ(Apply(draft->id, draft->expiry).error().message(), mismatch);
  // A different user misses in the lookup and sees "unavailable", while a different session finds
  // the row and fails the later check with the mismatch message.
  EXPECT_EQ(Apply(draft->id, TestNow(), "user-2").error().message(), unavailable);
  EXPECT_EQ(Apply(draft->id, TestNow(), "user-1", "session-b").error().message(), mismatch);
  // One duration unit before the expiry is still in time.
  auto applied = Apply(draft->id, draft->expiry.Add(-1));
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_EQ(applied->slug, "ops");
  EXPECT_EQ(Apply(draft->id, TestNow()).error().message(), unavailable);

  // The slug is taken now: the next draft proposes another one.
  auto second = Draft("ops");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->slug_adjusted);
  EXPECT_EQ(second->requested_slug, "ops");
  EXPECT_EQ(second->bundle.dashboard.slug, "ops-2");
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT COUNT(*) FROM dashboard_import_drafts"),
            std::vector<std::string>{"1"})
      << "creating a draft removes consumed ones";
  // The JSON is stored as a blob, hence the casts both ways. The replacement keeps the length and
  // stays valid JSON, so it is the digest check that must catch it.
  QueryControl(dir_.path(), "UPDATE dashboard_import_drafts SET bundle_json=CAST(replace("
                            "CAST(bundle_json AS TEXT),'Board','Bored') AS BLOB)");
  EXPECT_EQ(Apply(second->id, TestNow()).error().message(), mismatch);

  // An import that fails after the draft was spent leaves it spent.
  auto third = Draft("fresh");
  ASSERT_TRUE(third.has_value());
  // Several drafts may propose the same free slug. The one applied on the next line takes "fresh",
  // so the third draft then hits a conflict.
  ASSERT_TRUE(Draft("fresh", TestNow(), "org-1").has_value());
  ASSERT_TRUE(Apply(Draft("fresh")->id, TestNow()).has_value());
  EXPECT_TRUE(base::Is(Apply(third->id, TestNow()).error(), ErrDashboardSlugConflict));
  EXPECT_EQ(Apply(third->id, TestNow()).error().message(), unavailable);

  // Expired drafts of any organization go when a draft is created.
  ASSERT_TRUE(Draft("elsewhere", TestNow(), "org-2").has_value());
  // Sixteen minutes on, the drafts made at TestNow are past their fifteen minutes, including the
  // org-2 one, so just the new row remains.
  ASSERT_TRUE(Draft("later", TestNow().Add(16 * kMinute)).has_value());
  EXPECT_EQ(QueryControl(dir_.path(), "SELECT proposed_slug FROM dashboard_import_drafts"),
            std::vector<std::string>{"later"});
  EXPECT_EQ(store_->CreateDashboardImportDraft(Context(), "org-1", "user-1", "", Bundle("x1"),
                                               1000, TestNow())
                .error()
                .message(),
            "dashboard import draft identity is invalid");
}

// Covers the bounds of the code, the session binding, the single read and the exact expiry of
// notices.
TEST_F(ImportDraftTest, NoticesAreReadOnce) {
  auto notice = [&](const std::string& code) {
    return store_->CreateDashboardNotice(Context(), "org-1", "user-1", "session-a", code,
                                         TestNow());
  };
  auto read = [&](const std::string& id, const std::string& session, base::Time now) {
    return store_->ConsumeDashboardNotice(Context(), "org-1", "user-1", session, id, now);
  };
  // One byte over the limit, a control character and an empty code; the 64-byte code below is the
  // longest accepted.
  for (const std::string& bad : {std::string(65, 'c'), std::string("a\nb"), std::string()}) {
    EXPECT_EQ(notice(bad).error().message(), "dashboard notice is invalid");
  }
  auto id = notice(std::string(64, 'c'));
  ASSERT_TRUE(id.has_value());
  id = notice("widget-saved");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The wrong session gets an error but must not delete the notice, as the next read still returns
  // it.
  EXPECT_EQ(read(*id, "session-b", TestNow()).error().message(), "dashboard notice expired");
  EXPECT_EQ(*read(*id, "session-a", TestNow()), "widget-saved");
  // The row is gone after the first read, which gives an empty string and not an error, the same
  // as an empty id.
  EXPECT_EQ(*read(*id, "session-a", TestNow()), "");
  EXPECT_EQ(*read("", "session-a", TestNow()), "");
  auto late = notice("layout-saved");
  ASSERT_TRUE(late.has_value());
  // Exactly five minutes later the notice has expired. No notice was created in between to prune
  // it, so the row is found and reported as expired instead of reading as empty.
  EXPECT_EQ(read(*late, "session-a", TestNow().Add(5 * kMinute)).error().message(),
            "dashboard notice expired");
}

}  // namespace
}  // namespace skelmir::storage
