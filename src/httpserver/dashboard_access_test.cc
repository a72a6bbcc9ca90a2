/*
 * Drives the dashboard checks with requests built by hand and compares the status, body and
 * headers they leave behind. The fixture signs in several users with different rights, and its Run
 * method passes each request through the session middleware, so the checks find a principal as
 * they would behind a route. Small lambdas act as handlers: they call a check and mark the body,
 * or keep the result, when it passes. Tables cover the order of the refusals and the differences
 * between the two form checks. The last two tests need no server and call their functions
 * directly.
 */
#include "httpserver/dashboard_access.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "httpcore/body.h"
#include "httpserver/dashboard_testutil.h"
#include "web/authhttp/session_cookie.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::Fields;
using testing::FormBody;
using testing::Problem;

// Replaces "{A}" with the owner's organization and "{B}" with the
// stranger's.
std::string Expand(std::string text, const std::string& a, const std::string& b) {
  // Searches again from the start after each replacement, so a text with two "{A}" marks gets both
  // filled in. The 3 is the length of the mark. The loop ends because the IDs put in do not
  // contain the mark themselves.
  for (size_t at; (at = text.find("{A}")) != std::string::npos;) text.replace(at, 3, a);
  for (size_t at; (at = text.find("{B}")) != std::string::npos;) text.replace(at, 3, b);
  return text;
}

// Holds one browser for each kind of caller: alice manages her organization, carol may only read
// it, bob is a stranger to it, ghost has a cookie without a live session, and the anonymous one
// has no cookie.
class DashboardAccessTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    alice_ = SignIn("alice");
    bob_ = SignIn("bob");
    carol_ = SignIn("carol");
    // The viewer role lets carol read alice's dashboards but not manage them, which the "reader"
    // cases depend on.
    AddMember(alice_, "carol", carol_, "organization.viewer");
    // A cookie whose session the server does not know: the request is
    // anonymous, yet a token computed from the cookie still verifies.
    ghost_.session_token = std::string(43, 'g');
    ghost_.cookie = std::string(kSessionCookieName) + "=" + ghost_.session_token;
  }

  // Any other name, the empty one included, gives the browser without a cookie. A misspelled name
  // in a table would therefore run as anonymous and not fail by itself.
  Browser& Who(const std::string& name) {
    if (name == "alice") return alice_;
    if (name == "bob") return bob_;
    if (name == "carol") return carol_;
    if (name == "ghost") return ghost_;
    return anonymous_;
  }

  // Runs `check` behind the session middleware, as the route table would.
  httpmsg::Response Run(const httpmsg::Handler& check, const std::string& method,
                        const std::string& target, const Browser& browser,
                        const std::string& body = "", const Fields& headers = {}) {
    httpmsg::Request req;
    req.method = method;
    req.target = target;
    req.host = "observe.example.com";
    // Without a cookie the header is left out altogether, not sent empty.
    if (!browser.cookie.empty()) req.headers.Add("Cookie", browser.cookie);
    // A POST starts out as an acceptable form from the site's own origin, so a case states just
    // the header it wants to spoil.
    if (method == "POST") {
      req.headers.Set("Origin", testing::kOrigin);
      req.headers.Set("Sec-Fetch-Site", "same-origin");
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    // Runs after the defaults so that a case can replace them, as the foreign origin and multipart
    // cases do.
    for (const auto& [name, value] : headers) req.headers.Set(name, value);
    httpcore::AttachBody(req, httpcore::StringBody(body));
    httpmsg::Response res;
    // The middleware wraps the check and still calls it when no session is found, which lets the
    // checks answer for a missing principal themselves.
    authhttp::Optional(&identity_->auth(), server_->cookie())(check)(req, res);
    return res;
  }

  // `anonymous_` is never filled in; its empty cookie and session token are what mark it as signed
  // out.
  Browser alice_, bob_, carol_, ghost_, anonymous_;
};

TEST_F(DashboardAccessTest, PageCheckRefusesInOrderAndTellsReadersFromManagers) {
  struct Case {
    std::string who;
    std::string query;
    bool notice_allowed;
    int status;
    std::string title;  // problem title, or the answer of a passing check
  };
  // Each row gets past the steps before the one it tests. The unknown organization has a valid
  // query, and bob asks for an organization that exists but is not his. The row with three empty
  // filters shows that an empty filter value is accepted.
  const Case cases[] = {
      {"", "?organization={A}", true, 303, ""},
      {"alice", "", true, 400, "organization is required"},
      {"alice", "?organization=", true, 400, "organization is required"},
      {"alice", "?organization={A}&organization={A}", true, 400, "organization is required"},
      {"alice", "?organization={A}&page=2", true, 400, "organization is required"},
      {"alice", "?organization={A}&window=1h&window=6h", true, 400, "organization is required"},
      {"alice", "?organization={A}&notice=", true, 400, "organization is required"},
      {"alice", "?organization={A}&notice=n1", false, 400, "organization is required"},
      {"alice", "?organization={A}&bad=%zz", true, 400, "organization is required"},
      {"alice", "?organization=org_unknown_000001", true, 400, "invalid organization"},
      {"bob", "?organization={A}", true, 403, "dashboard access denied"},
      {"alice", "?organization={B}", true, 403, "dashboard access denied"},
      {"alice", "?organization={A}&notice=n1", true, 200, "manager"},
      {"alice", "?organization={A}&window=&host=&project=", false, 200, "manager"},
      {"carol", "?organization={A}", true, 200, "reader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.query);
    // Declared inside the loop, so no result carries over from the case before.
    DashboardPageAccessResult seen;
    auto check = [&](const httpmsg::Request& req, httpmsg::Response& res) {
      seen = DashboardPageAccess(*server_, req, res, c.notice_allowed);
      // A refused check leaves its own body in place, so a body of "manager" or "reader" proves
      // that the check passed.
      if (seen.ok) res.body = seen.can_manage ? "manager" : "reader";
    };
    auto res = Run(check, "GET", "/app/dashboards/" + Expand(c.query, alice_.organization_id,
                                                             bob_.organization_id),
                   Who(c.who));
    EXPECT_EQ(res.status, c.status);
    // The redirect is judged by its Location, since its row has no problem title to compare.
    if (c.status == 303) {
      EXPECT_EQ(res.headers.Get("Location"), "/login/");
    } else if (c.status == 200) {
      EXPECT_EQ(res.body, c.title);
    } else {
      EXPECT_EQ(res.body, Problem(c.title, c.status));
    }
  }
}

TEST_F(DashboardAccessTest, PageCheckGivesTheManageTokenAndOrganizationOption) {
  DashboardPageAccessResult seen;
  auto check = [&](const httpmsg::Request& req, httpmsg::Response& res) {
    seen = DashboardPageAccess(*server_, req, res, true);
  };
  Run(check, "GET", "/app/dashboards/?organization=" + alice_.organization_id, alice_);
  ASSERT_TRUE(seen.ok);
  // The expected token is computed separately from alice's session, so this fails if the page used
  // another session or purpose.
  EXPECT_EQ(seen.manage_csrf_token, CSRF(alice_, websec::kPurposeDashboardsManage));
  EXPECT_EQ(seen.principal.user.id, alice_.user_id);
  EXPECT_EQ(seen.organization.ID, alice_.organization_id);
  EXPECT_TRUE(seen.organization.Selected);
  EXPECT_FALSE(seen.organization.Name.empty());
  // "Organization" is the fallback name, so this shows that the real name was found in alice's
  // listing.
  EXPECT_NE(seen.organization.Name, "Organization");

  // The same `seen` is assigned again as a whole, so the manager's token from the first run must
  // not survive into the reader's result.
  Run(check, "GET", "/app/dashboards/?organization=" + alice_.organization_id, carol_);
  ASSERT_TRUE(seen.ok);
  EXPECT_FALSE(seen.can_manage);
  EXPECT_EQ(seen.manage_csrf_token, "");
  // An empty request is enough here, because OrganizationOption uses nothing of it but the
  // context.
  EXPECT_EQ(seen.organization.Name, OrganizationOption(*server_, {}, carol_.user_id,
                                                       alice_.organization_id).Name);
}

TEST_F(DashboardAccessTest, OrganizationOptionFallsBackToAPlainName) {
  auto own = OrganizationOption(*server_, {}, alice_.user_id, alice_.organization_id);
  EXPECT_NE(own.Name, "Organization");
  // Alice does not belong to bob's organization, so her listing lacks it and the fallback name
  // stays, while the ID is still the one asked for.
  auto foreign = OrganizationOption(*server_, {}, alice_.user_id, bob_.organization_id);
  EXPECT_EQ(foreign.ID, bob_.organization_id);
  EXPECT_EQ(foreign.Name, "Organization");
  EXPECT_TRUE(foreign.Selected);
}

TEST_F(DashboardAccessTest, FormChecksRefuseLikeAForgedFormAndDifferAfterTheToken) {
  auto flexible = [&](const httpmsg::Request& req, httpmsg::Response& res) {
    // Both lambdas list the same names, but `description` and `slug` may be left out here, while
    // the strict check below needs each of them exactly once.
    auto form = AuthorizeDashboardFlexibleForm(*server_, req, res,
                                               {"organization_id", "csrf_token", "name"}, 300,
                                               {"description", "slug"});
    if (form.ok) res.body = "ok " + FirstFormValue(form.form, "name");
  };
  auto strict = [&](const httpmsg::Request& req, httpmsg::Response& res) {
    auto form = AuthorizeManagementFormFields(*server_, req, res,
                                              {"organization_id", "csrf_token", "name"},
                                              {"description", "slug"});
    if (form.ok) res.body = "ok " + FirstFormValue(form.form, "name");
  };
  // Each row describes one form and what both checks answer to it. For a 200 the title is the
  // expected body; otherwise it is the title of the problem.
  struct Case {
    std::string label;
    std::string who;
    std::string organization;
    Fields extra;
    Fields headers;
    int flexible_status;
    std::string flexible_title;
    int strict_status;
    std::string strict_title;
  };
  const std::string forged = "valid dashboard form required";
  const std::string denied = "dashboard management denied";
  // The two checks part in three rows. Leaving out optional fields passes the flexible check and
  // fails the strict one with 403. The ended session gives 400 against 401, and the unknown
  // organization 403 against 400. The ended session gets that far because its token verifies while
  // no principal exists.
  const Case cases[] = {
      {"every field", "alice", "{A}", {{"name", "n"}, {"description", ""}, {"slug", "s"}}, {},
       200, "ok n", 200, "ok n"},
      {"optional fields left out", "alice", "{A}", {{"name", "n"}}, {}, 200, "ok n", 403, forged},
      {"unknown field", "alice", "{A}", {{"name", "n"}, {"x", "1"}}, {}, 403, forged, 403, forged},
      {"repeated optional", "alice", "{A}", {{"name", "n"}, {"slug", "a"}, {"slug", "b"}}, {}, 403,
       forged, 403, forged},
      {"empty required", "alice", "{A}", {{"name", ""}, {"description", ""}, {"slug", ""}}, {},
       403, forged, 403, forged},
      {"multipart", "alice", "{A}", {{"name", "n"}, {"description", ""}, {"slug", ""}},
       {{"Content-Type", "multipart/form-data; boundary=x"}}, 403, forged, 403, forged},
      {"foreign origin", "alice", "{A}", {{"name", "n"}, {"description", ""}, {"slug", ""}},
       {{"Origin", "https://evil.example"}}, 403, forged, 403, forged},
      {"no session cookie", "", "{A}", {{"name", "n"}, {"description", ""}, {"slug", ""}}, {},
       403, forged, 403, forged},
      {"ended session", "ghost", "{A}", {{"name", "n"}, {"description", ""}, {"slug", ""}}, {},
       400, "invalid dashboard form", 401, "authentication required"},
      {"unknown organization", "alice", "org_unknown_000001",
       {{"name", "n"}, {"description", ""}, {"slug", ""}}, {}, 403, denied, 400,
       "invalid organization"},
      {"reader", "carol", "{A}", {{"name", "n"}, {"description", ""}, {"slug", ""}}, {}, 403,
       denied, 403, denied},
      {"no membership", "bob", "{A}", {{"name", "n"}, {"description", ""}, {"slug", ""}}, {}, 403,
       denied, 403, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Browser& who = Who(c.who);
    std::string organization = Expand(c.organization, alice_.organization_id, bob_.organization_id);
    // A browser without a session has nothing to derive a token from, so it sends the placeholder
    // "x". The others send a token that verifies, so their refusals come from what the row
    // changes.
    Fields fields = {{"organization_id", organization},
                     {"csrf_token", who.session_token.empty()
                                        ? "x"
                                        : CSRF(who, websec::kPurposeDashboardsManage)}};
    // Appended as further pairs and not merged by name, so the repeated `slug` reaches the reader
    // twice.
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    auto got = Run(flexible, "POST", "/f", who, FormBody(fields), c.headers);
    EXPECT_EQ(got.status, c.flexible_status);
    EXPECT_EQ(got.body, c.flexible_status == 200 ? c.flexible_title
                                                 : Problem(c.flexible_title, c.flexible_status));
    // The same body goes to the strict check, so any difference in the answer comes from the check
    // and not from the form.
    got = Run(strict, "POST", "/f", who, FormBody(fields), c.headers);
    EXPECT_EQ(got.status, c.strict_status);
    EXPECT_EQ(got.body, c.strict_status == 200 ? c.strict_title
                                               : Problem(c.strict_title, c.strict_status));
  }
}

TEST_F(DashboardAccessTest, FormChecksRefuseABadTokenAndAFormOverItsLimit) {
  auto flexible = [&](const httpmsg::Request& req, httpmsg::Response& res) {
    auto form = AuthorizeDashboardFlexibleForm(*server_, req, res,
                                               {"organization_id", "csrf_token", "name"}, 300, {});
    if (form.ok) {
      res.body = "ok";
      // Handlers receive the session the token was bound to, and it has to be the one from alice's
      // cookie.
      EXPECT_EQ(form.session_token, alice_.session_token);
      EXPECT_EQ(form.organization_id, alice_.organization_id);
    }
  };
  std::string head = testing::DashboardTest::ManageForm(alice_, alice_.organization_id) + "&name=";
  // The subtraction below is unsigned: a head longer than 300 bytes would wrap round to a huge
  // length, so the test stops here first.
  ASSERT_LT(head.size(), 300u);
  // Pads `name` until the whole body is exactly 300 bytes. A head of 200 bytes, for example, would
  // get 100 letters.
  std::string exact = head + std::string(300 - head.size(), 'n');
  // The limit is inclusive: a body of exactly 300 bytes passes.
  EXPECT_EQ(Run(flexible, "POST", "/f", alice_, exact).status, 0 + 200);
  // One byte more makes 301. The answer is the same 403 as for a bad token, and the connection is
  // marked to close.
  auto over = Run(flexible, "POST", "/f", alice_, exact + "n");
  EXPECT_EQ(over.status, 403);
  EXPECT_EQ(over.headers.Get("Connection"), "close");

  // Bob's token is valid for his own session, but the request carries alice's cookie, so it must
  // not verify.
  std::string stolen = FormBody({{"organization_id", alice_.organization_id},
                                 {"csrf_token", CSRF(bob_, websec::kPurposeDashboardsManage)},
                                 {"name", "n"}});
  EXPECT_EQ(Run(flexible, "POST", "/f", alice_, stolen).status, 403);
  // Here the session is right and the purpose is wrong: a token for managing incidents does not
  // open a dashboard form.
  std::string other_purpose =
      FormBody({{"organization_id", alice_.organization_id},
                {"csrf_token", CSRF(alice_, websec::kPurposeIncidentsManage)},
                {"name", "n"}});
  EXPECT_EQ(Run(flexible, "POST", "/f", alice_, other_purpose).status, 403);
}

TEST(DashboardRevisionResultTest, ConflictsAnswer409AndOtherRefusals422) {
  // A default Status counts as success, and the empty body shows that nothing was written.
  httpmsg::Response ok;
  EXPECT_TRUE(WriteDashboardRevisionResult(ok, base::Status()));
  EXPECT_EQ(ok.body, "");

  // The conflict is wrapped first, so the test also covers finding it beneath added context.
  httpmsg::Response conflict;
  EXPECT_FALSE(WriteDashboardRevisionResult(
      conflict, base::Fail(base::Wrap("save dashboard", storage::ErrDashboardRevisionConflict))));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, Problem("dashboard changed; reload before editing", 409));

  // A slug conflict is also a storage conflict, but not one of revision, so it takes the general
  // 422.
  httpmsg::Response other;
  EXPECT_FALSE(WriteDashboardRevisionResult(other, base::Fail(storage::ErrDashboardSlugConflict)));
  EXPECT_EQ(other.body, Problem("dashboard revision rejected", 422));
}

TEST(RedirectDashboardTest, EscapesTheSlugAndOrganization) {
  httpmsg::Response res;
  RedirectDashboard(res, "ops", "org a&b");
  EXPECT_EQ(res.status, 303);
  // The space becomes "+" and the ampersand "%26", which keeps the whole ID inside one query
  // value.
  EXPECT_EQ(res.headers.Get("Location"), "/app/dashboards/ops/?organization=org+a%26b");
}

}  // namespace
}  // namespace skelmir::httpserver
