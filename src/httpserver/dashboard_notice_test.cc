/*
 * Checks the dashboard notices against a running test server: the redirect's escaping, the single
 * showing to the right session, and the quiet empty results for unknown codes and refused stores.
 * The fixture builds bare requests that carry just a cookie and calls the notice functions
 * directly, without going through a page. Signed-in browsers supply matching cookies,
 * organizations and users, which the tests then mix to produce mismatches.
 */
#include "httpserver/dashboard_notice.h"

#include <gtest/gtest.h>

#include "httpserver/page_testutil.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;

class DashboardNoticeTest : public testing::PageTest {
 protected:
  static httpmsg::Request RequestWithCookie(const std::string& cookie) {
    httpmsg::Request req;
    req.method = "GET";
    req.target = "/app/dashboards/";
    // An empty cookie means no Cookie header at all, which is how the tests stand for a visitor
    // without a session.
    if (!cookie.empty()) req.headers.Add("Cookie", cookie);
    return req;
  }
  std::string Create(const Browser& b, std::string_view code) {
    return CreateDashboardNotice(*server_, RequestWithCookie(b.cookie), b.organization_id,
                                 b.user_id, code);
  }
  // The cookie is separate from the browser so that a test can pair one session with another
  // user's organization and user ID.
  std::string Consume(const std::string& cookie, const Browser& b, std::string_view id) {
    return ConsumeDashboardNoticeSentence(*server_, RequestWithCookie(cookie),
                                          b.organization_id, b.user_id, id);
  }
};

TEST_F(DashboardNoticeTest, RedirectEscapesSlugAndIdsAndOmitsAnEmptyNotice) {
  struct Case {
    std::string slug, organization, notice, location;
  };
  // The second case holds characters that would change the URL if left raw: the slash would split
  // the slug into two segments, the ampersand would start a new parameter, and the plus would be
  // read as a space in a query. The third expects no notice parameter at all.
  const Case cases[] = {
      {"production-api-edge", "org_1", "notice_a",
       "/app/dashboards/production-api-edge/?organization=org_1&notice=notice_a"},
      {"a b/c", "o&x=1", "n+1", "/app/dashboards/a%20b%2Fc/?organization=o%26x%3D1&notice=n%2B1"},
      {"checkout", "org_1", "", "/app/dashboards/checkout/?organization=org_1"},
  };
  for (const Case& c : cases) {
    httpmsg::Response res;
    RedirectDashboardWithNotice(res, c.slug, c.organization, c.notice);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.headers.Get("Location"), c.location);
  }
}

TEST_F(DashboardNoticeTest, ShownOnceToTheSessionThatMadeIt) {
  Browser alice = SignIn("alice");
  Browser bob = SignIn("bob");
  std::string id = Create(alice, kNoticeDashboardCreated);
  ASSERT_FALSE(id.empty());

  // Another session, another user or organization, or no cookie: nothing
  // shown, and the notice stays for its own session.
  EXPECT_EQ(Consume(bob.cookie, alice, id), "");
  EXPECT_EQ(Consume(std::string(kSessionCookieName) + "=" + std::string(43, 'A'), alice, id), "");
  // Here the session and user are right and only the organization is wrong.
  EXPECT_EQ(ConsumeDashboardNoticeSentence(*server_, RequestWithCookie(alice.cookie),
                                           bob.organization_id, alice.user_id, id),
            "");
  EXPECT_EQ(Consume("", alice, id), "");

  // Succeeding now also proves that none of the mismatched attempts above used the notice up.
  EXPECT_EQ(Consume(alice.cookie, alice, id),
            "Dashboard created. Add the first widget when you are ready.");
  // The same request again finds nothing, because the first showing consumed the notice.
  EXPECT_EQ(Consume(alice.cookie, alice, id), "");
  EXPECT_EQ(Consume(alice.cookie, alice, ""), "");
}

TEST_F(DashboardNoticeTest, UnknownCodesShowNothingAndNoSessionStoresNothing) {
  Browser alice = SignIn("alice");
  std::string id = Create(alice, "something-else");
  // The store accepts a code the sentence table doesn't know, so the empty result below comes from
  // the lookup and not from a failed create.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Consume(alice.cookie, alice, id), "");

  EXPECT_EQ(CreateDashboardNotice(*server_, RequestWithCookie(""), alice.organization_id,
                                  alice.user_id, kNoticeWidgetSaved),
            "");
  // A store refusal (an invalid organization) is not an error either.
  EXPECT_EQ(CreateDashboardNotice(*server_, RequestWithCookie(alice.cookie), "not an id",
                                  alice.user_id, kNoticeWidgetSaved),
            "");
}

// Needs no server, so it stands outside the fixture. The dashboard-created sentence is checked in
// the test above that shows a notice once.
TEST(DashboardNoticeSentenceTest, EveryCodeHasItsSentence) {
  EXPECT_EQ(DashboardNoticeSentence(kNoticeDashboardImported),
            "Dashboard imported from the validated JSON preview.");
  EXPECT_EQ(DashboardNoticeSentence(kNoticeSettingsSaved), "Dashboard settings saved.");
  EXPECT_EQ(DashboardNoticeSentence(kNoticeWidgetSaved), "Widget saved.");
  EXPECT_EQ(DashboardNoticeSentence(kNoticeWidgetRemoved), "Widget removed.");
  EXPECT_EQ(DashboardNoticeSentence(kNoticeLayoutSaved), "Dashboard layout saved.");
  EXPECT_EQ(DashboardNoticeSentence(""), "");
}

}  // namespace
}  // namespace skelmir::httpserver
