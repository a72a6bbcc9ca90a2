/*
 * Tests the manual side of incidents: silence limits, the allowed transitions with their event
 * history, and the inbox order. Incidents are not inserted by hand; a rule is added and evaluated
 * against a fake engine that reports matching rows, so each starts as evaluation would create it.
 * Manual actions then run at one fixed later time. Direct queries on the control database show
 * that refused actions change nothing and plant a damaged row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/records_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using base::kSecond;
using testing::AddRule;
using testing::FakeAlertEngine;
using testing::QueryControl;
using testing::TestNow;

class IncidentTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::OpenStore(dir_.path()); }

  // Opens a firing incident of a new rule at `at`.
  std::string OpenIncident(const std::string& name, base::Time at) {
    AddRule(*store_, "org-1", name, 1, at);
    engine_.SetRows("org-1", 1);
    // The pass covers the whole store, so expecting one evaluation also requires that rules added
    // earlier are not due again at `at`. Callers keep their times within a few seconds of each
    // other.
    auto pass = store_->EvaluateDueAlertRules(Context(), engine_, {}, at);
    EXPECT_FALSE(pass.error.has_value());
    EXPECT_EQ(pass.evaluations.size(), 1u);
    // ASSERT macros cannot be used in a function that returns a value, so the empty case is
    // handled here to avoid indexing an empty vector after a failed EXPECT.
    return pass.evaluations.empty() ? "" : pass.evaluations[0].incident_id;
  }
  // Acts as user-2 at now_, so the tests can compare the recorded actor and times exactly.
  base::Result<Incident> Act(const std::string& id, const std::string& action,
                             std::optional<base::Time> until = std::nullopt,
                             const std::string& org = "org-1") {
    return store_->TransitionIncident(Context(), org, id, action, "user-2", until, now_);
  }

  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
  FakeAlertEngine engine_;
  // An hour after TestNow, hence later than every opening time used here; an action before
  // started_at would leave a row that the reader rejects.
  base::Time now_ = TestNow().Add(base::kHour);
};

TEST_F(IncidentTest, SilenceBounds) {
  std::string id = OpenIncident("errors", TestNow());
  struct Case {
    const char* name;
    std::optional<base::Time> until;
    bool ok;
  };
  // The refused cases come first, while the incident is still firing. The two accepted ones hit
  // the limits, 720 hours being exactly 30 days, and the last also shows that a silenced incident
  // can be silenced again.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"now", now_, false},
      {"before now", now_.Add(-kSecond), false},
      {"30 days and a second", now_.Add(720 * base::kHour + kSecond), false},
      {"30 days", now_.Add(720 * base::kHour), true},
      {"one second", now_.Add(kSecond), true},
  };
  for (const Case& c : cases) {
    // A snapshot of the full row, so a refused silence that changed any column would be noticed.
    auto before = QueryControl(dir_.path(), "SELECT * FROM incidents");
    auto r = Act(id, "silence", c.until);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->state, "silenced");
      EXPECT_TRUE(r->silenced_until->Equal(*c.until));
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), "incident silence expiry is invalid") << c.name;
      EXPECT_EQ(QueryControl(dir_.path(), "SELECT * FROM incidents"), before) << c.name;
    }
  }
}

TEST_F(IncidentTest, ManualTransitions) {
  std::string id = OpenIncident("errors", TestNow());
  auto acked = Act(id, "acknowledge");
  ASSERT_TRUE(acked.has_value()) << acked.error().message();
  EXPECT_EQ(acked->state, "acknowledged");
  EXPECT_EQ(acked->acknowledged_by, "user-2");
  EXPECT_TRUE(acked->updated_at.Equal(now_));
  auto silenced = Act(id, "silence", now_.Add(base::kHour));
  ASSERT_TRUE(silenced.has_value());
  EXPECT_EQ(silenced->acknowledged_by, "user-2") << "a silence keeps the acknowledgement";
  EXPECT_TRUE(silenced->acknowledged_at.has_value());
  auto reacked = Act(id, "acknowledge");
  ASSERT_TRUE(reacked.has_value());
  EXPECT_TRUE(reacked->silenced_by.empty());
  EXPECT_FALSE(reacked->silenced_until.has_value());
  // Still the single match from the opening pass: manual actions do not touch the count.
  EXPECT_EQ(reacked->consecutive_matches, 1);

  // Action names are matched exactly, so a short form, a capital letter and an empty string are
  // all refused.
  for (const char* bad : {"ack", "Resolve", ""}) {
    EXPECT_EQ(Act(id, bad).error().message(), "incident action is invalid") << bad;
  }
  // An incident of org-1 is simply not found from org-2, whereas "org 1" fails the identifier
  // check before any lookup.
  EXPECT_EQ(Act(id, "resolve", std::nullopt, "org-2").error().message(), "incident not found");
  EXPECT_EQ(Act("incident_none", "resolve").error().message(), "incident not found");
  EXPECT_EQ(Act(id, "resolve", std::nullopt, "org 1").error().message(),
            "incident transition input is invalid");

  auto resolved = Act(id, "resolve");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->state, "resolved");
  EXPECT_TRUE(resolved->resolved_at->Equal(now_));
  EXPECT_TRUE(resolved->updated_at.Equal(now_));
  // "ack" is here to show that the resolved state is reported before the action name is checked.
  for (const char* any : {"acknowledge", "resolve", "ack"}) {
    EXPECT_EQ(Act(id, any).error().message(), "resolved incident cannot transition") << any;
  }
  auto events = store_->IncidentEvents(Context(), "org-1", id);
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> got;
  for (const auto& e : *events) got.push_back(e.event + ":" + e.actor);
  // Five entries and no more: the refused actions above left no event. The opening is credited to
  // "system" because evaluation made it.
  EXPECT_EQ(got, (std::vector<std::string>{"opened:system", "acknowledged:user-2",
                                           "silenced:user-2", "acknowledged:user-2",
                                           "resolved:user-2"}));
}

TEST_F(IncidentTest, InboxOrder) {
  // Oldest first: a firing incident updated long ago, then a pending one,
  // an acknowledged one and a resolved one updated later.
  std::string firing = OpenIncident("firing", TestNow());
  // This rule needs 2 matches, so a single pass with rows leaves its incident pending;
  // OpenIncident uses 1 and gets a firing one.
  AddRule(*store_, "org-1", "pending", 2, TestNow().Add(kSecond));
  engine_.SetRows("org-1", 1);
  auto pass = store_->EvaluateDueAlertRules(Context(), engine_, {}, TestNow().Add(kSecond));
  ASSERT_EQ(pass.evaluations.size(), 1u);
  std::string pending = pass.evaluations[0].incident_id;
  std::string acknowledged = OpenIncident("acknowledged", TestNow().Add(2 * kSecond));
  ASSERT_TRUE(Act(acknowledged, "acknowledge").has_value());
  std::string resolved = OpenIncident("resolved", TestNow().Add(3 * kSecond));
  ASSERT_TRUE(Act(resolved, "resolve").has_value());

  auto all = store_->Incidents(Context(), "org-1", true, 1000);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& i : *all) ids.push_back(i.id);
  // The firing incident has the oldest update and still comes first, so state outranks time.
  // Sorting by time alone would put the two updated at now_ ahead of it.
  EXPECT_EQ(ids, (std::vector<std::string>{firing, pending, acknowledged, resolved}));
  auto open = store_->Incidents(Context(), "org-1", false, 1);
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].id, firing);
  for (int64_t limit : {0, 1001}) {
    EXPECT_EQ(store_->Incidents(Context(), "org-1", true, limit).error().message(),
              "incident list input is invalid");
  }
  EXPECT_TRUE(store_->Incidents(Context(), "org-2", true, 1000)->empty());

  // Removes the time but keeps acknowledged_by, which breaks the pairing rule. The list must then
  // fail as a whole, although the other three rows are intact.
  QueryControl(dir_.path(), "UPDATE incidents SET acknowledged_at=NULL WHERE id='" +
                                acknowledged + "'");
  EXPECT_EQ(store_->Incidents(Context(), "org-1", true, 10).error().message(),
            "stored incident is invalid");
}

}  // namespace
}  // namespace skelmir::storage
