/*
 * Drives the dashboard list and the creation form over HTTP, then checks redirects, page markup
 * and the rows left in the store. Create posts the form, NoticeOf takes the notice ID out of the
 * redirect, and Index loads the list with it, which together follow one creation from form to
 * one-time notice. The tests sign in alice and work in her organization. Dashboards made early in
 * a test occupy slugs that its later steps count on, so the order of steps matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/url_query.h"
#include "httpserver/dashboard_testutil.h"
#include "httpserver/httpserver_testutil.h"
#include "observationprofile/starters.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::Fields;

class DashboardsIndexTest : public testing::DashboardTest {
 protected:
  // Posts into the browser's own organization and does not follow the redirect: callers read the
  // 303 and its Location themselves.
  httpcore::ClientResponse Create(const Browser& b, const Fields& fields) {
    return PostForm("/app/dashboards/new/", b, ManageForm(b, b.organization_id, fields));
  }
  // `extra` is appended as it stands, so it has to start with "&". A wrong status is recorded but
  // does not stop the test, and the body is still returned.
  std::string Index(const Browser& b, const std::string& extra = "") {
    auto res = Get("/app/dashboards/?organization=" + b.organization_id + extra, b);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  }
  // The notice ID of a redirect location, "" when it carries none.
  static std::string NoticeOf(const std::string& location) {
    // Without a '?', find gives npos and npos + 1 wraps to 0, so the whole location is parsed as a
    // query.
    auto query = base::ParseUrlQuery(location.substr(location.find('?') + 1));
    auto it = query->find("notice");
    return it == query->end() ? "" : it->second.front();
  }
};

constexpr char kCreated[] = "Dashboard created. Add the first widget when you are ready.";

TEST_F(DashboardsIndexTest, CreatesWithDerivedSlugAndShowsTheNoticeOnce) {
  Browser alice = SignIn("alice");
  // No slug field is sent, so the slug comes from the name: the outer spaces go, ": " and " / "
  // each become one hyphen, and the letters are lowered, which gives "production-api-edge".
  auto res = Create(alice, {{"name", "  Production: API / Edge "}, {"description", " Edge "}});
  ASSERT_EQ(res.status, 303) << res.body;
  std::string location = res.headers.Get("Location");
  std::string prefix =
      "/app/dashboards/production-api-edge/?organization=" + alice.organization_id + "&notice=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  std::string notice = NoticeOf(location);
  ASSERT_FALSE(notice.empty());

  // Read from the store rather than from the page, so the trimming is proved on the saved values:
  // " Edge " is kept as "Edge".
  auto stored = store_->Dashboard(base::Context(), alice.organization_id, "production-api-edge");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "Production: API / Edge");
  EXPECT_EQ(stored->description, "Edge");
  EXPECT_EQ(stored->defaults.window, "1h");
  EXPECT_TRUE(stored->panels.empty());

  // This load uses the notice up. The checks below therefore share this one body, and the second
  // load at the end must come after it.
  std::string page = Index(alice, "&notice=" + notice);
  EXPECT_NE(page.find("<p class=\"notice\" role=\"status\" tabindex=\"-1\" data-focus-notice>" +
                      std::string(kCreated) + "</p>"),
            std::string::npos);
  // The card links by slug but shows the name with its capitals and punctuation.
  EXPECT_NE(page.find("<p class=\"eyebrow\">0 widgets</p><h3><a href=\"/app/dashboards/"
                      "production-api-edge/?organization=" +
                      alice.organization_id + "\">Production: API / Edge</a></h3><p>Edge</p>"),
            std::string::npos);
  EXPECT_EQ(page.find("No dashboards yet"), std::string::npos);
  // Reloading the same URL shows nothing and is no error.
  EXPECT_EQ(Index(alice, "&notice=" + notice).find(kCreated), std::string::npos);
}

TEST_F(DashboardsIndexTest, ATakenSlugIsAnsweredWithTheNextFreeOne) {
  Browser alice = SignIn("alice");
  ASSERT_EQ(Create(alice, {{"name", "Production: API / Edge"}}).status, 303);
  // An empty slug field counts as none given, so the slug is derived from the name again and meets
  // the first dashboard. The server answers 409 with a suggestion instead of numbering the slug by
  // itself.
  auto res = Create(alice, {{"name", "Production: API / Edge"}, {"slug", ""}});
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("That dashboard URL is already in use. Confirm the suggested URL or "
                          "choose another."),
            std::string::npos);
  EXPECT_NE(res.body.find("<p class=\"field-error\">Choose a unique URL slug.</p>"),
            std::string::npos);
  EXPECT_NE(res.body.find("data-use-slug=\"production-api-edge-2\">Use production-api-edge-2<"),
            std::string::npos);
  // The preview shows the URL in use marked as such, and the section with
  // the slug error and the suggestion is open: nothing is hidden from a
  // person without the page script either.
  EXPECT_NE(res.body.find("<p class=\"slug-preview\">URL: <code>/app/dashboards/<span "
                          "data-slug-preview>production-api-edge</span>/</code> <strong "
                          "data-slug-taken=\"production-api-edge\">(already in use)</strong></p>"),
            std::string::npos);
  // Searching onward from the opening tag proves the nesting: the first closing tag after it comes
  // later than the suggestion button, so the button lies inside the open section.
  size_t open = res.body.find("<details open><summary>Choose a custom URL</summary>");
  ASSERT_NE(open, std::string::npos);
  EXPECT_GT(res.body.find("Choose a unique URL slug.", open), open);
  EXPECT_GT(res.body.find("data-use-slug=", open), open);
  EXPECT_GT(res.body.find("</details>", open), res.body.find("data-use-slug=", open));
  // The form comes back filled in, with the token it was sent with.
  EXPECT_EQ(testing::FormValue(res.body, "name"), "Production: API / Edge");
  EXPECT_EQ(testing::FormValue(res.body, "csrf_token"),
            CSRF(alice, websec::kPurposeDashboardsManage));

  // Occupies "checkout-2" before "checkout" exists. The typed " checkout " is trimmed and found
  // taken, "-2" is taken as well, and so the suggestion has to be "checkout-3".
  AddDashboard(alice, "checkout-2");
  ASSERT_EQ(Create(alice, {{"name", "Checkout"}}).status, 303);
  res = Create(alice, {{"name", "Checkout again"}, {"slug", " checkout "}});
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("data-use-slug=\"checkout-3\""), std::string::npos);
  EXPECT_NE(res.body.find("<details open>"), std::string::npos);
  EXPECT_NE(res.body.find("data-slug-taken=\"checkout\""), std::string::npos);
  // The slug field shows what was typed, spaces and all.
  EXPECT_NE(res.body.find("name=\"slug\" value=\" checkout \""), std::string::npos);
}

// The creation form lives at /app/dashboards/new/, the same path a dashboard with the slug "new"
// would have.
TEST_F(DashboardsIndexTest, ReservedSlugsAreNeverCreated) {
  Browser alice = SignIn("alice");
  struct Case {
    std::string name, slug;
    int status;
    std::string where;  // the created slug, or the suggested one
  };
  // The order of rows matters: the first two create "new-2" and "import-2", which moves the later
  // suggestions on to "-3". A reserved slug derived from a name is numbered without asking, while
  // a typed one is refused with a suggestion.
  const Case cases[] = {
      {"New", "", 303, "new-2"},
      {"Import", "", 303, "import-2"},
      {"Anything", "new", 409, "new-3"},
      {"Anything", "import", 409, "import-3"},
  };
  for (const Case& c : cases) {
    auto res = Create(alice, {{"name", c.name}, {"slug", c.slug}});
    // Stops at the first wrong status, since later rows depend on what earlier ones created.
    ASSERT_EQ(res.status, c.status) << c.name << " " << c.slug;
    if (c.status == 303) {
      EXPECT_TRUE(res.headers.Get("Location").starts_with("/app/dashboards/" + c.where + "/"));
    } else {
      EXPECT_NE(res.body.find("data-use-slug=\"" + c.where + "\""), std::string::npos) << c.slug;
    }
  }
  for (std::string_view reserved : {"new", "import"}) {
    EXPECT_FALSE(store_->Dashboard(base::Context(), alice.organization_id, reserved).has_value());
  }
}

TEST_F(DashboardsIndexTest, RefusedDetailsShowTheFormAgain) {
  Browser alice = SignIn("alice");
  constexpr char kCheck[] = "Check the highlighted dashboard details and try again.";
  struct Case {
    // The name comes first in each row, because the failure texts print fields[0].
    Fields fields;
    int status;
    std::string message;
  };
  // A blank name has its own sentence; the other rows share the general one. The long name is 100
  // one-byte letters and 15 two-byte ones, so 115 characters but 130 bytes. A typed slug is not
  // tidied the way a name is: "Bad Slug" is refused for its capitals and space, "9lives" for its
  // leading digit.
  const Case cases[] = {
      {{{"name", " \t "}, {"slug", "valid-slug"}}, 422,
       "Give this dashboard a short, recognizable name."},
      {{{"name", "Two lines"}, {"description", "one\ntwo"}}, 422, kCheck},
      {{{"name", std::string(100, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}},
       422, kCheck},
      {{{"name", "Bad slug"}, {"slug", "Bad Slug"}}, 422, kCheck},
      {{{"name", "2024 review"}, {"slug", "9lives"}}, 422, kCheck},
  };
  for (const Case& c : cases) {
    auto res = Create(alice, c.fields);
    EXPECT_EQ(res.status, c.status) << c.fields[0].second;
    EXPECT_NE(res.body.find("<h2>Dashboard not created</h2><p>" + c.message + "</p>"),
              std::string::npos)
        << c.fields[0].second;
    // The custom-URL section opens when it holds the slug error.
    EXPECT_EQ(res.body.find("<details open>") != std::string::npos, c.message == kCheck)
        << c.fields[0].second;
    // None of these slugs belongs to a dashboard, so a refusal must not claim that the URL is in
    // use.
    EXPECT_EQ(res.body.find("data-slug-taken"), std::string::npos) << c.fields[0].second;
  }
  auto blank = Create(alice, {{"name", " "}});
  EXPECT_NE(blank.body.find("<p class=\"field-error\">A name is required.</p>"), std::string::npos);
  // Covers the refusals in the loop too: none of them may leave a dashboard behind.
  EXPECT_TRUE(store_->Dashboards(base::Context(), alice.organization_id)->empty());

  // A name without a usable letter falls back to "dashboard".
  auto res = Create(alice, {{"name", "2024 review"}});
  // The same name was refused above together with "9lives", so there the slug was at fault. Here
  // the digits lead to the fallback for the whole slug, not to "review".
  ASSERT_EQ(res.status, 303);
  EXPECT_TRUE(res.headers.Get("Location").starts_with("/app/dashboards/dashboard/"));
}

TEST_F(DashboardsIndexTest, ManagersSeeCreationAndStartersReadersOnlyTheList) {
  Browser alice = SignIn("alice");
  Browser rita = SignIn("rita");
  AddMember(alice, "rita", rita, "organization.viewer");
  // One saved query makes one panel, which the card counts as "1 widgets"; the label has no
  // singular form.
  auto dashboard = AddDashboard(alice, "one-panel", {AddSavedQuery(alice, "Q", "logs | limit 5")});

  std::string manager = Index(alice);
  EXPECT_NE(manager.find(">New dashboard</a>"), std::string::npos);
  EXPECT_NE(manager.find(">Import JSON</a>"), std::string::npos);
  EXPECT_NE(manager.find("<p class=\"eyebrow\">1 widgets</p>"), std::string::npos);
  EXPECT_NE(manager.find("class=\"starter-gallery\""), std::string::npos);
  EXPECT_NE(manager.find("action=\"/app/dashboard-starters/"), std::string::npos);
  // The link stands in for a starter's install form once a dashboard has that starter's slug, and
  // "one-panel" is no such slug.
  EXPECT_EQ(manager.find("Open dashboard"), std::string::npos);

  // Index would ask for rita's own organization, so the URL is built here with alice's.
  auto listed = Get("/app/dashboards/?organization=" + alice.organization_id, rita);
  ASSERT_EQ(listed.status, 200);
  const std::string& reader = listed.body;
  EXPECT_NE(reader.find("Dashboard one-panel"), std::string::npos);
  for (std::string_view hidden :
       {"New dashboard", "Import JSON", "starter-gallery", "Install starter", "csrf_token"}) {
    EXPECT_EQ(reader.find(hidden), std::string::npos) << hidden;
  }
  // Leaving out the link is not the only barrier: the form's own address refuses a reader as well.
  auto refused = Get("/app/dashboards/new/?organization=" + alice.organization_id, rita);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, testing::Problem("dashboard management denied", 403));

  auto page = Get("/app/dashboards/new/?organization=" + alice.organization_id, alice);
  EXPECT_EQ(page.status, 200);
  // With no name typed yet, the preview shows the fallback slug.
  EXPECT_NE(page.body.find("<span data-slug-preview>dashboard</span>"), std::string::npos);
  EXPECT_EQ(testing::FormValue(page.body, "csrf_token"),
            CSRF(alice, websec::kPurposeDashboardsManage));
}

TEST_F(DashboardsIndexTest, InstalledStartersOpenTheirDashboard) {
  Browser alice = SignIn("alice");
  std::string page = Index(alice);
  EXPECT_NE(page.find("No dashboards yet"), std::string::npos);
  // The grid is still rendered when it holds no cards.
  EXPECT_NE(page.find("<div class=\"dashboard-card-grid\">\n</div>"), std::string::npos);

  auto starters = observationprofile::Starters();
  ASSERT_FALSE(starters.empty());
  for (const auto& starter : starters) {
    EXPECT_NE(page.find("action=\"/app/dashboard-starters/" + starter.id + "/\""),
              std::string::npos);
  }
  // A dashboard with the starter's slug is enough to count as installed. It is added directly
  // here, without going through the install form.
  const std::string& slug = starters.front().bundle.dashboard.slug;
  AddDashboard(alice, slug);
  page = Index(alice);
  EXPECT_EQ(page.find("action=\"/app/dashboard-starters/" + starters.front().id + "/\""),
            std::string::npos);
  EXPECT_NE(page.find("<a class=\"button secondary\" href=\"/app/dashboards/" + slug +
                      "/?organization=" + alice.organization_id + "\">Open dashboard</a>"),
            std::string::npos);
}

}  // namespace
}  // namespace skelmir::httpserver
