/*
 * Sets up what dashboard page tests need by calling the identity service and the store directly
 * instead of sending requests. Everything is created in the name of the given owner: the owner's
 * browser supplies both the organization and the acting user. Saved query IDs made here can be
 * handed on as dashboard panels, so the queries have to be saved first. A failed setup step is
 * reported as a test failure with the error's message.
 */
#include "httpserver/dashboard_testutil.h"

#include "base/context.h"
#include "base/clock.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver::testing {

// The steps build on each other: the invitation yields the token, and accepting the token comes
// before the role is bound. An ASSERT that fails here only leaves this helper; the calling test
// runs on unless it checks for fatal failures.
void DashboardTest::AddMember(const Browser& owner, const std::string& member_username,
                              const Browser& member, const std::string& role) {
  base::Context ctx;
  auto invitation = identity_->organizations().Invite(
      ctx, owner.organization_id, member_username + "@example.com", owner.user_id, base::kHour);
  ASSERT_TRUE(invitation.has_value()) << invitation.error().message();
  ASSERT_TRUE(
      identity_->organizations().AcceptInvitation(ctx, invitation->token, member.user_id).has_value());
  // Only the organization part of the scope is filled, so the role is bound at organization level.
  access::Grant grant{"user", member.user_id, role, {owner.organization_id, "", "", ""},
                      owner.user_id};
  auto bound = identity_->access().Grant(ctx, grant);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
}

std::string DashboardTest::ManageForm(const Browser& browser, const std::string& organization_id,
                                      const Fields& extra) {
  Fields fields = {{"organization_id", organization_id},
                   {"csrf_token", CSRF(browser, websec::kPurposeDashboardsManage)}};
  // Extra fields are appended, not merged: an extra named "csrf_token" would be sent as a second
  // value next to the first.
  fields.insert(fields.end(), extra.begin(), extra.end());
  return FormBody(fields);
}

std::string DashboardTest::AddSavedQuery(const Browser& owner, const std::string& name,
                                         const std::string& query) {
  storage::SavedQueryInput input;
  input.organization_id = owner.organization_id;
  input.name = name;
  input.query = query;
  input.actor_user_id = owner.user_id;
  input.max_rows = 1000;
  auto saved = store_->SaveQuery(base::Context(), input, base::RealClock().Now().UTC());
  EXPECT_TRUE(saved.has_value()) << saved.error().message();
  // gtest's ASSERT macros need a void function, so a failed save is reported by EXPECT and the
  // caller gets an empty ID.
  return saved ? saved->id : "";
}

storage::Dashboard DashboardTest::AddDashboard(const Browser& owner, const std::string& slug,
                                               const std::vector<std::string>& saved_query_ids) {
  storage::DashboardInput input;
  input.organization_id = owner.organization_id;
  input.slug = slug;
  input.name = "Dashboard " + slug;
  input.defaults.window = "24h";
  input.defaults.host_name = "h1";
  // Makes the optional list present, so that a call without query IDs still saves an explicit,
  // empty panel list.
  input.panels.emplace();
  for (const std::string& id : saved_query_ids) {
    storage::DashboardPanel panel;
    panel.title = "Panel " + std::to_string(input.panels->size() + 1);
    panel.visualization = "table";
    panel.saved_query_id = id;
    input.panels->push_back(panel);
  }
  input.actor_user_id = owner.user_id;
  auto saved = store_->SaveDashboard(base::Context(), input, base::RealClock().Now().UTC());
  EXPECT_TRUE(saved.has_value()) << saved.error().message();
  return saved ? *saved : storage::Dashboard{};
}

}  // namespace skelmir::httpserver::testing
