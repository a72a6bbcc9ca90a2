/*
 * Feeds hand-built pass results to AnnounceAlertPass and compares the calls it makes, in order,
 * with the expected lists. No store or clock takes part, so EvaluateAlerts itself is not run here.
 */
#include "httpserver/alert_job.h"

#include <gtest/gtest.h>

namespace skelmir::httpserver {
namespace {

// Plays both targets at once, so a single object is passed twice and keeps pushes and refreshes in
// separate lists.
struct Recorder final : PushDispatcher, RefreshPublisher {
  std::vector<std::string> enqueued;
  std::vector<std::string> published;
  bool Enqueue(std::string_view org) override {
    enqueued.emplace_back(org);
    // Answering false in every case shows that the announcements do not depend on the push being
    // accepted.
    return false;  // ignored
  }
  void Publish(std::string_view org, std::string_view key) override {
    published.push_back(std::string(org) + " " + std::string(key));
  }
};

storage::AlertEvaluation Eval(std::string org, std::string state, bool changed) {
  storage::AlertEvaluation e;
  e.organization_id = std::move(org);
  e.incident_state = std::move(state);
  e.incident_changed = changed;
  return e;
}

TEST(AlertJobTest, AnnouncesCommittedChanges) {
  struct Case {
    std::string name;
    storage::AlertPassResult pass;
    std::vector<std::string> enqueued, published;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"two firing in one organization",
       {{Eval("org_a", "firing", true), Eval("org_a", "firing", true)}, std::nullopt},
       {"org_a", "org_a"},
       {"org_a incidents"}},
      {"unchanged firing", {{Eval("org_a", "firing", false)}, std::nullopt}, {}, {}},
      {"other states refresh only",
       {{Eval("org_a", "resolved", true), Eval("org_b", "pending", true)}, std::nullopt},
       {},
       {"org_a incidents", "org_b incidents"}},
      {"failed pass still announces what was committed",
       {{Eval("org_a", "firing", true)}, base::Error::New("alert rule is unavailable")},
       {"org_a"},
       {"org_a incidents"}},
  };
  // A fresh Recorder for each case keeps calls from leaking into the next one. Two firing
  // evaluations of org_a give two pushes but one refresh.
  for (const auto& c : cases) {
    Recorder r;
    AnnounceAlertPass(c.pass, &r, &r);
    EXPECT_EQ(r.enqueued, c.enqueued) << c.name;
    EXPECT_EQ(r.published, c.published) << c.name;
  }
  // Without Web Push only refreshes happen.
  Recorder r;
  AnnounceAlertPass({{Eval("org_a", "firing", true)}, std::nullopt}, nullptr, &r);
  EXPECT_EQ(r.published, std::vector<std::string>{"org_a incidents"});
  EXPECT_TRUE(r.enqueued.empty());
}

}  // namespace
}  // namespace skelmir::httpserver
