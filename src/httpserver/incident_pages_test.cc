/*
 * Drives the incident inbox, its offline snapshot, the alert-rule form and the incident transition
 * form with page requests, and checks the answers against the stored state. The fixture gives the
 * server a fake clock and signs in alice_, whose organization the tests work in. Incidents come
 * from saving a query and a rule for a name and running the store's evaluation against a stub
 * engine, so no log data is needed. The form helpers build complete valid bodies, which the
 * refusal tests then bend in one place, so that a refusal can be traced to that change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/p256.h"
#include "base/url_query.h"
#include "httpserver/page_testutil.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::FormBody;
using testing::kOrigin;
using testing::Problem;

// The search resumes one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa". The page tests pass whole attributes as needles, which cannot overlap
// themselves.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool Contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Every saved query of the organization matches `rows` rows.
class RowsEngine final : public storage::AlertQueryEngine {
 public:
  explicit RowsEngine(int64_t rows) : rows_(rows) {}
  base::Result<query::Result> Query(const base::Context&, const query::AST&, const query::Scope&,
                                    const query::Budget&, base::Time) override {
    query::Result result;
    // The rows are default-constructed, so only their number can influence a rule. rows_ must not
    // be negative, since the cast to size_t would turn it into an enormous size.
    result.rows.resize(static_cast<size_t>(rows_));
    return result;
  }

 private:
  int64_t rows_;
};

// Fixture for the page tests. Helpers that write to the store name alice_ as the acting user, so
// they can be called only after SetUp has signed her in.
class IncidentPagesTest : public testing::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // The clock starts at the real time and then moves only when a test advances it. Tests can
    // therefore compare times on a page with clock_.Now() exactly.
    clock_.Set(base::RealClock().Now().UTC());
    Options options = testing::ValidOptions();
    options.clock = &clock_;
    // The restart comes before the sign-in, so that alice_ gets her session from the server that
    // runs on clock_.
    Restart(options);
    alice_ = SignIn("alice");
  }

  // The organization is the sole query key. ReadRefusals shows that a second key, or the same key
  // twice, is answered with 400.
  std::string Inbox(const Browser& b) { return "/app/incidents/?organization=" + b.organization_id; }
  std::string Offline(const Browser& b) {
    return "/app/incidents/offline/?organization=" + b.organization_id;
  }

  // Saves the query in the given organization but records alice_ as its author, even when the
  // organization is another user's. On failure the test is marked failed and an empty identifier
  // is returned, so the caller goes on running.
  std::string SaveQuery(const std::string& organization_id, const std::string& name) {
    storage::SavedQueryInput in;
    in.organization_id = organization_id;
    in.name = name;
    in.query = "logs | limit 10";
    in.actor_user_id = alice_.user_id;
    in.max_rows = 1000;
    auto saved = store_->SaveQuery(base::Context(), in, clock_.Now());
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return saved ? saved->id : "";
  }

  // Opens one firing incident per name (the incident is titled after its
  // rule) and returns their identifiers in the order of the names.
  std::vector<std::string> OpenIncidents(const std::string& organization_id,
                                         const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      storage::AlertRuleInput in;
      in.organization_id = organization_id;
      in.name = name;
      in.saved_query_id = SaveQuery(organization_id, name);
      in.severity = "critical";
      // With one match and one consecutive evaluation required, a single pass over an engine that
      // returns one row is enough to open the incident.
      in.minimum_matches = 1;
      in.required_consecutive = 1;
      in.evaluation_interval = 15 * base::kSecond;
      in.enabled = true;
      in.actor_user_id = alice_.user_id;
      EXPECT_TRUE(store_->SaveAlertRule(base::Context(), in, clock_.Now()).has_value());
    }
    RowsEngine engine(1);
    // One pass may evaluate only part of the due rules, so passes repeat until as many evaluations
    // as names have been counted. An empty pass ends the loop, which would otherwise spin forever
    // on the standing clock; the size check below then reports the shortfall.
    for (size_t evaluated = 0; evaluated < names.size();) {
      auto pass = store_->EvaluateDueAlertRules(base::Context(), engine, {}, clock_.Now());
      EXPECT_FALSE(pass.error.has_value());
      if (pass.evaluations.empty()) break;
      evaluated += pass.evaluations.size();
    }
    auto open = store_->Incidents(base::Context(), organization_id, true, 1000);
    EXPECT_TRUE(open.has_value());
    std::vector<std::string> ids;
    // The outer loop runs over the names, which gives the result their order whatever order the
    // store lists incidents in. Names must be distinct: the same name given twice would match both
    // incidents each time and yield four identifiers instead of two.
    for (const std::string& name : names) {
      for (const storage::Incident& incident : *open) {
        if (incident.title == name) ids.push_back(incident.id);
      }
    }
    // An ASSERT macro needs a function returning void, so a mismatch is recorded here and the list
    // is returned all the same. A test that indexes the list can assert its size first, as
    // InboxForAManager does.
    EXPECT_EQ(ids.size(), names.size());
    return ids;
  }

  // Returns a copy of the incident as it is at the moment of the call, so a test has to call it
  // again after a transition. An unknown identifier fails the test and yields a default incident.
  storage::Incident Find(const std::string& organization_id, const std::string& id) {
    auto all = store_->Incidents(base::Context(), organization_id, true, 1000);
    EXPECT_TRUE(all.has_value());
    for (const auto& incident : *all) {
      if (incident.id == id) return incident;
    }
    ADD_FAILURE() << "no incident " << id;
    return {};
  }

  // Bob joins `owner`'s organization with `role`.
  Browser Join(const Browser& owner, const std::string& name, const std::string& role) {
    // SignIn gives the user a session and an organization of their own. Membership of the owner's
    // organization then takes two steps, accepting the invitation and receiving a grant for the
    // role.
    Browser b = SignIn(name);
    base::Context ctx;
    auto invitation = identity_->organizations().Invite(ctx, owner.organization_id,
                                                        name + "@example.com", owner.user_id,
                                                        base::kHour);
    EXPECT_TRUE(invitation.has_value());
    EXPECT_TRUE(identity_->organizations().AcceptInvitation(ctx, invitation->token, b.user_id));
    access::Grant grant{"user", b.user_id, role, {owner.organization_id, "", "", ""}, owner.user_id};
    EXPECT_TRUE(identity_->access().Grant(ctx, grant).has_value());
    // Only the local Browser is redirected here. From now on Inbox and the form helpers address
    // the owner's organization while the session remains the new user's.
    b.organization_id = owner.organization_id;
    return b;
  }

  // Builds a rule form that is accepted as it stands, then applies the changes. A change to a
  // field already there replaces its value, so {"minimum_matches", "0"} overwrites "3"; any other
  // name is appended. The token is computed from the browser, so changing organization_id leaves
  // the token as it was.
  std::string RuleForm(const Browser& b, const std::string& saved_query_id,
                       std::vector<std::pair<std::string, std::string>> changes = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"organization_id", b.organization_id},
        {"csrf_token", CSRF(b, websec::kPurposeIncidentsManage)},
        {"name", "Checkout errors"},
        {"description", "Server errors on checkout."},
        {"saved_query_id", saved_query_id},
        {"severity", "critical"},
        {"minimum_matches", "3"},
        {"required_consecutive", "2"},
        {"evaluation_interval", "5m"},
    };
    for (auto& [name, value] : changes) {
      bool found = false;
      for (auto& [have, old] : fields) {
        if (have == name) {
          old = value;
          found = true;
        }
      }
      // This is how the "extra field" case gets its tenth field: "enabled" is not among the nine
      // defaults, so it is added at the end.
      if (!found) fields.push_back({name, value});
    }
    return FormBody(fields);
  }

  // The silence field is sent even when it is empty, because a form without it is refused as
  // malformed. Actions other than "silence" need the empty value.
  std::string TransitionForm(const Browser& b, const std::string& action,
                             const std::string& silence) {
    return FormBody({{"organization_id", b.organization_id},
                     {"csrf_token", CSRF(b, websec::kPurposeIncidentsManage)},
                     {"action", action},
                     {"silence_duration", silence}});
  }

  // SetUp hands the server this object's address, so advancing it moves the server's time and the
  // test's together.
  base::FakeClock clock_;
  Browser alice_;
};

// Sets up one firing, one resolved and one silenced incident, so that a single page shows which
// controls depend on the state. The counts below all follow from these three.
TEST_F(IncidentPagesTest, InboxForAManager) {
  auto ids = OpenIncidents(alice_.organization_id, {"Disk full <db>", "Latency", "Errors"});
  ASSERT_EQ(ids.size(), 3u);
  // The transitions go straight to the store, which keeps the forms out of this test. "resolve"
  // passes no end time, while "silence" needs one.
  ASSERT_TRUE(store_->TransitionIncident(base::Context(), alice_.organization_id, ids[1], "resolve",
                                         alice_.user_id, std::nullopt, clock_.Now()));
  ASSERT_TRUE(store_->TransitionIncident(base::Context(), alice_.organization_id, ids[2], "silence",
                                         alice_.user_id, clock_.Now().Add(base::kHour),
                                         clock_.Now()));

  auto res = Get(Inbox(alice_), alice_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = res.body;
  const std::string org = alice_.organization_id;
  EXPECT_TRUE(Contains(html, "<title>Incident inbox — Dovrane Skelmir</title>"));
  EXPECT_TRUE(Contains(html, "<link rel=\"canonical\" href=\"https://observe.example.com/app/incidents/\">"));
  // A silenced incident still counts as open: the firing and the silenced one make 2, and the
  // resolved one is left out.
  EXPECT_TRUE(Contains(html, "<main id=\"main\" data-open-incident-count=\"2\">"));
  // The ampersand between the two query keys must be escaped because the address stands inside an
  // HTML attribute.
  EXPECT_TRUE(Contains(html, "data-events-url=\"/app/events?organization=" + org + "&amp;view=incidents\""));
  EXPECT_TRUE(Contains(html, "data-cache-inbox data-offline-source=\"/app/incidents/offline/?organization=" +
                                 org + "\" data-offline-target=\"/app/incidents/?organization=" + org + "\""));
  EXPECT_TRUE(Contains(html, "<p data-cache-status role=\"status\" aria-live=\"polite\">Offline saving "
                             "requires service-worker support.</p>"));
  EXPECT_TRUE(Contains(html, "Welcome, User alice. Rules use bounded saved queries;"));
  EXPECT_FALSE(Contains(html, "data-push-toggle")) << "push is not configured";

  // Cards: escaped titles, silence end, and actions only on open incidents.
  EXPECT_TRUE(Contains(html, "<h3>Disk full &lt;db&gt;</h3>"));
  EXPECT_EQ(Count(html, "class=\"incident-card\""), 3u);
  EXPECT_EQ(Count(html, "data-state=\"resolved\""), 1u);
  EXPECT_EQ(Count(html, "<dt>Silenced until</dt><dd>" + clock_.Now().Add(base::kHour).FormatPage()), 1u);
  // Only the two open incidents carry a group of actions, although all three have cards.
  EXPECT_EQ(Count(html, "aria-label=\"Actions for "), 2u);
  EXPECT_FALSE(Contains(html, "action=\"/app/incidents/" + ids[1] + "/\""));
  // An open incident has three forms that post to its own address, for acknowledge, silence and
  // resolve.
  EXPECT_EQ(Count(html, "action=\"/app/incidents/" + ids[0] + "/\""), 3u);
  // Acknowledge and resolve carry an empty hidden duration, while silence offers a list to choose
  // from. Two such forms on each of two open incidents make 4.
  EXPECT_EQ(Count(html, "name=\"silence_duration\" value=\"\""), 4u);
  EXPECT_TRUE(Contains(html, "<option value=\"168h\">7 days</option>"));
  const std::string token = CSRF(alice_, websec::kPurposeIncidentsManage);
  // Three forms on each of two open incidents make six, and the rule form is the seventh. They
  // share one token because both kinds of form use the same purpose.
  EXPECT_EQ(Count(html, "name=\"csrf_token\" value=\"" + token + "\""), 7u) << "six actions and the rule form";

  // Rules, and the rule form offering the saved queries.
  EXPECT_TRUE(Contains(html, "<dt>Interval</dt><dd>15s</dd>\n<dt>Status</dt><dd>Enabled</dd>"));
  // The needle stops after the time, without the closing tag, so the page may add more text behind
  // it.
  EXPECT_TRUE(Contains(html, "<dt>Last evaluated</dt><dd>" + clock_.Now().FormatPage()));
  EXPECT_TRUE(Contains(html, "<option value=\"\">Choose a saved query</option>"));
  EXPECT_TRUE(Contains(html, "<option value=\"warning\" selected>Warning</option>"));
  EXPECT_TRUE(Contains(html, "<option value=\"1m\" selected>1 minute</option>"));
  EXPECT_TRUE(Contains(html, ">Create alert rule</button>"));
  EXPECT_FALSE(Contains(html, "disabled>Create alert rule"));

  // HEAD answers the same headers without a body.
  auto head = Get(Inbox(alice_), alice_, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

// With no saved query there is nothing a rule could evaluate, so the form is shown but its button
// is disabled. InboxForAManager checks the opposite case.
TEST_F(IncidentPagesTest, EmptyInboxDisablesTheRuleForm) {
  auto res = Get(Inbox(alice_), alice_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(Contains(res.body, "<p>No incidents have been opened.</p>"));
  EXPECT_TRUE(Contains(res.body, "<p>No alert rules yet.</p>"));
  EXPECT_TRUE(Contains(res.body, "<button type=\"submit\" disabled>Create alert rule</button>"));
  EXPECT_TRUE(Contains(res.body, "data-open-incident-count=\"0\""));
}

// A viewer sees the incidents but none of the means to change them. Hiding the controls is not
// enough, so the test also posts a form that the page never offered.
TEST_F(IncidentPagesTest, ReadersSeeNoControls) {
  OpenIncidents(alice_.organization_id, {"Errors"});
  Browser viewer = Join(alice_, "bob", "organization.viewer");
  auto res = Get(Inbox(viewer), viewer);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Count(res.body, "class=\"incident-card\""), 1u);
  EXPECT_FALSE(Contains(res.body, "<form"));
  EXPECT_FALSE(Contains(res.body, "csrf"));
  EXPECT_FALSE(Contains(res.body, "Create an alert rule"));

  // The same reader is refused the forms.
  auto form = PostForm("/app/incidents/x/", viewer, TransitionForm(viewer, "acknowledge", ""));
  // The form carries a valid token for the viewer, so the refusal comes from the role. No incident
  // "x" exists, yet the answer is not the 422 for unknown incidents, which shows that the role is
  // checked before the incident is looked up.
  EXPECT_EQ(form.body, Problem("incident management denied", 403));
  EXPECT_EQ(form.status, 403);
}

TEST_F(IncidentPagesTest, PushControlWhenConfigured) {
  // The server keeps a pointer to this local object, so it must stay alive until the last Restart
  // has replaced those options.
  struct NullDispatcher final : PushDispatcher {
    bool Enqueue(std::string_view) override { return true; }
  } dispatcher;
  Options options = testing::ValidOptions();
  options.clock = &clock_;
  // The key is a computed P-256 point, from a 32-byte input of 31 zero bytes and a final 7,
  // encoded as base64url. The page is expected to repeat the same string.
  options.push_public_key = base::Base64UrlEncode(*base::P256PublicPoint(std::string(31, '\0') + "\x07"));
  options.push_dispatcher = &dispatcher;
  Restart(options);
  // alice_ does not sign in again after the restart, so this request also relies on her session
  // outliving it.
  auto res = Get(Inbox(alice_), alice_);
  ASSERT_EQ(res.status, 200) << res.body;
  // The button carries a token for the push purpose, which is separate from the one in the
  // incident forms.
  EXPECT_TRUE(Contains(res.body, "data-push-toggle data-push-public-key=\"" + options.push_public_key +
                                     "\" data-push-organization=\"" + alice_.organization_id +
                                     "\" data-push-csrf=\"" + CSRF(alice_, websec::kPurposePushManage) +
                                     "\">Enable private incident nudges</button>"));
  EXPECT_TRUE(Contains(res.body, "Push requires service-worker and notification support."));
  // Takes the dispatcher out of use before it goes out of scope.
  Restart(testing::ValidOptions());
}

// Runs the same refusals against the inbox and the offline page, which must agree. The shape of
// the query is judged first and gives 400; access to the organization comes next and gives 403.
TEST_F(IncidentPagesTest, ReadRefusals) {
  Browser stranger = SignIn("carol");
  Browser signed_out;
  struct Case {
    std::string name;
    std::string query;
    const Browser* browser;
    int status;
    std::string title;
  };
  const std::string org = alice_.organization_id;
  // The last two rows share one answer: an organization that is malformed looks the same to the
  // caller as one that belongs to somebody else.
  const Case cases[] = {
      {"no query", "", &alice_, 400, "incident organization is required"},
      {"empty organization", "?organization=", &alice_, 400, "incident organization is required"},
      {"organization twice", "?organization=" + org + "&organization=" + org, &alice_, 400,
       "incident organization is required"},
      {"second key", "?organization=" + org + "&view=x", &alice_, 400,
       "incident organization is required"},
      {"bad escape", "?organization=%zz", &alice_, 400, "incident organization is required"},
      {"another user's organization", "?organization=" + org, &stranger, 403, "incident access denied"},
      {"malformed organization", "?organization=..", &alice_, 403, "incident access denied"},
  };
  for (const char* path : {"/app/incidents/", "/app/incidents/offline/"}) {
    for (const Case& c : cases) {
      auto res = Get(path + c.query, *c.browser);
      EXPECT_EQ(res.status, c.status) << path << " " << c.name;
      EXPECT_EQ(res.body, Problem(c.title, c.status)) << path << " " << c.name;
    }
    // Without a session a well-formed request is redirected to the login page instead of receiving
    // a problem body.
    auto res = Get(path + std::string("?organization=") + org, signed_out);
    EXPECT_EQ(res.status, 303) << path;
    EXPECT_EQ(res.headers.Get("Location"), "/login/") << path;
  }
}

// The snapshot is kept by the browser and can be read without the server, so it must hold nothing
// that could act on an incident or identify the user's records.
TEST_F(IncidentPagesTest, OfflineSnapshotHoldsNoSecretsOrIdentifiers) {
  auto ids = OpenIncidents(alice_.organization_id, {"Errors", "Resolved one"});
  ASSERT_TRUE(store_->TransitionIncident(base::Context(), alice_.organization_id, ids[1], "resolve",
                                         alice_.user_id, std::nullopt, clock_.Now()));
  auto res = Get(Offline(alice_), alice_);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string& html = res.body;
  EXPECT_TRUE(Contains(html, "<title>Saved incident inbox — Dovrane Skelmir</title>"));
  EXPECT_TRUE(Contains(html, "<main id=\"main\" data-open-incident-count=\"1\">"));
  EXPECT_TRUE(Contains(html, "<a href=\"/app/\">Overview</a>"));
  EXPECT_TRUE(Contains(html, "Captured " + clock_.Now().FormatPage() +
                                 ". Response actions are intentionally unavailable offline."));
  EXPECT_TRUE(Contains(html, "<p class=\"eyebrow\">Offline snapshot · User alice — Personal</p>"));
  EXPECT_TRUE(Contains(html, "<h3>Errors</h3>"));
  // Unlike the inbox, the snapshot leaves resolved incidents out altogether.
  EXPECT_FALSE(Contains(html, "Resolved one"));
  EXPECT_TRUE(Contains(html, "This copy stays on this browser."));
  EXPECT_TRUE(Contains(html, "<a class=\"button\" href=\"/app/\">Reconnect and refresh</a>"));

  EXPECT_FALSE(Contains(html, "<form"));
  // The list mixes exact values with fragments. "query_" and "rule_" catch any identifier that
  // begins that way, and "logs | limit" catches the text of the saved queries.
  for (const std::string& secret :
       {alice_.session_token, CSRF(alice_, websec::kPurposeIncidentsManage),
        CSRF(alice_, websec::kPurposePushManage), alice_.user_id, ids[0],
        std::string("logs | limit"), std::string("csrf"), std::string("query_"),
        std::string("rule_")}) {
    EXPECT_FALSE(Contains(html, secret)) << secret;
  }
  // The organization appears only in the site header's links.
  EXPECT_EQ(Count(html, alice_.organization_id), 5u);

  auto empty = Get(Offline(alice_), alice_);
  // Resolving the last open incident leaves nothing to list, and the snapshot must then say so.
  ASSERT_TRUE(store_->TransitionIncident(base::Context(), alice_.organization_id, ids[0], "resolve",
                                         alice_.user_id, std::nullopt, clock_.Now()));
  empty = Get(Offline(alice_), alice_);
  EXPECT_TRUE(Contains(empty.body, "No open incidents were present in this snapshot."));
}

// Opens 101 incidents, one more than a page lists, and resolves one. That leaves exactly 100 open,
// so the cut has to fall on the resolved one.
TEST_F(IncidentPagesTest, InboxAndSnapshotListAtMostOneHundred) {
  std::vector<std::string> names;
  for (int i = 0; i < 101; ++i) names.push_back("Rule " + std::to_string(i));
  auto ids = OpenIncidents(alice_.organization_id, names);
  ASSERT_EQ(ids.size(), 101u);
  // After this minute the resolved incident is the one changed last. Sorting by time of change
  // alone would put it on the page, and the zero count below would fail.
  clock_.Advance(base::kMinute);
  ASSERT_TRUE(store_->TransitionIncident(base::Context(), alice_.organization_id, ids[0], "resolve",
                                         alice_.user_id, std::nullopt, clock_.Now()));
  auto inbox = Get(Inbox(alice_), alice_);
  ASSERT_EQ(inbox.status, 200);
  EXPECT_EQ(Count(inbox.body, "class=\"incident-card\""), 100u);
  EXPECT_EQ(Count(inbox.body, "data-state=\"resolved\""), 0u) << "resolved ones come last";
  EXPECT_TRUE(Contains(inbox.body, "data-open-incident-count=\"100\""));
  auto offline = Get(Offline(alice_), alice_);
  EXPECT_EQ(Count(offline.body, "class=\"incident-card\""), 100u);
}

// Posts a valid form and follows the rule into the store and back to the page. The interval is
// sent as "5m", stored as five minutes and displayed as "5m0s".
TEST_F(IncidentPagesTest, CreateAlertRule) {
  std::string query_id = SaveQuery(alice_.organization_id, "Checkout");
  auto res = PostForm("/app/alert-rules/", alice_, RuleForm(alice_, query_id));
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.headers.Get("Location"), "/app/incidents/?organization=" + alice_.organization_id);
  auto rules = store_->AlertRules(base::Context(), alice_.organization_id);
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  const storage::AlertRule& rule = rules->front();
  EXPECT_EQ(rule.name, "Checkout errors");
  EXPECT_EQ(rule.saved_query_id, query_id);
  EXPECT_EQ(rule.severity, "critical");
  EXPECT_EQ(rule.minimum_matches, 3);
  EXPECT_EQ(rule.required_consecutive, 2);
  EXPECT_EQ(rule.evaluation_interval, 5 * base::kMinute);
  // The form has no field for this: a new rule starts enabled, and a form that sends "enabled" is
  // refused.
  EXPECT_TRUE(rule.enabled);
  // The author comes from the session, since the form does not name a user.
  EXPECT_EQ(rule.created_by, alice_.user_id);
  EXPECT_TRUE(publisher_.published().empty()) << "a new rule announces nothing";

  auto inbox = Get(Inbox(alice_), alice_);
  EXPECT_TRUE(Contains(inbox.body, "<dt>Interval</dt><dd>5m0s</dd>"));
}

// Separates three kinds of refusal: a malformed form or wrong token gives 403 "valid incident form
// required", a missing right gives 403 "incident management denied", and a well-formed rule with
// unacceptable values gives 422.
TEST_F(IncidentPagesTest, AlertRuleRefusals) {
  std::string query_id = SaveQuery(alice_.organization_id, "Checkout");
  Browser other = SignIn("dave");
  // This query exists but belongs to another organization, so the case that uses it fails on
  // ownership and not on an unknown identifier.
  std::string other_query = SaveQuery(other.organization_id, "Elsewhere");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> changes;
    int status;
    std::string title;
  };
  // 9223372036854775808 is 2 to the power 63, one more than a signed 64-bit integer can hold. An
  // empty name counts as a malformed form and gives 403, not the 422 of a bad value.
  const Case cases[] = {
      {"fractional matches", {{"minimum_matches", "1.5"}}, 422, "alert rule rejected"},
      {"matches beyond 64 bits", {{"minimum_matches", "9223372036854775808"}}, 422,
       "alert rule rejected"},
      {"unoffered interval", {{"evaluation_interval", "2m"}}, 422, "alert rule rejected"},
      {"zero matches", {{"minimum_matches", "0"}}, 422, "alert rule rejected"},
      {"eleven consecutive", {{"required_consecutive", "11"}}, 422, "alert rule rejected"},
      {"line break in description", {{"description", "two\nlines"}}, 422, "alert rule rejected"},
      {"unknown severity", {{"severity", "fatal"}}, 422, "alert rule rejected"},
      {"another organization's query", {{"saved_query_id", other_query}}, 422,
       "alert rule rejected"},
      {"extra field", {{"enabled", "true"}}, 403, "valid incident form required"},
      {"empty name", {{"name", ""}}, 403, "valid incident form required"},
      {"wrong token", {{"csrf_token", CSRF(alice_, websec::kPurposePushManage)}}, 403,
       "valid incident form required"},
      {"organization not managed", {{"organization_id", other.organization_id}}, 403,
       "incident management denied"},
  };
  for (const Case& c : cases) {
    auto res = PostForm("/app/alert-rules/", alice_, RuleForm(alice_, query_id, c.changes));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.name;
  }
  // A signed "+" sign is a decimal integer too.
  auto signed_matches = PostForm("/app/alert-rules/", alice_,
                                 RuleForm(alice_, query_id, {{"minimum_matches", "+1"}}));
  EXPECT_EQ(signed_matches.status, 303) << signed_matches.body;

  // Origin and session checks come before any field.
  const std::string body = RuleForm(alice_, query_id);
  // The body is valid in this request and the two after it; only the headers or the missing
  // session can cause the refusal.
  auto cross_site = PostForm("/app/alert-rules/", alice_, body, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross_site.body, Problem("valid incident form required", 403));
  auto null_origin =
      PostForm("/app/alert-rules/", alice_, body, {{"Origin", "null"}, {"Sec-Fetch-Site", ""}});
  EXPECT_EQ(null_origin.body, Problem("valid incident form required", 403));
  auto signed_out = PostForm("/app/alert-rules/", Browser{}, body);
  EXPECT_EQ(signed_out.body, Problem("valid incident form required", 403));
  // A token that matches a cookie the server does not know: no principal.
  Browser forged;
  forged.session_token = std::string(43, 'A');
  forged.cookie = std::string(kSessionCookieName) + "=" + forged.session_token;
  forged.organization_id = alice_.organization_id;
  // RuleForm computes the token from the forged session, so the token check passes. The request
  // fails later, when no user is found for the session, hence 401 and not 403.
  auto unknown = PostForm("/app/alert-rules/", forged, RuleForm(forged, query_id));
  EXPECT_EQ(unknown.body, Problem("authentication required", 401));

  auto rules = store_->AlertRules(base::Context(), alice_.organization_id);
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->size(), 1u) << "only the signed form created a rule";
}

// Applies each accepted action to an incident of its own, then sends refused forms and checks that
// they neither announce anything nor touch another organization's incident.
TEST_F(IncidentPagesTest, Transitions) {
  auto ids = OpenIncidents(alice_.organization_id, {"A", "B", "C"});
  ASSERT_EQ(ids.size(), 3u);
  auto post = [&](const std::string& id, const std::string& body) {
    return PostForm("/app/incidents/" + id + "/", alice_, body);
  };

  auto acked = post(ids[0], TransitionForm(alice_, "acknowledge", ""));
  ASSERT_EQ(acked.status, 303) << acked.body;
  EXPECT_EQ(acked.headers.Get("Location"), "/app/incidents/?organization=" + alice_.organization_id);
  EXPECT_EQ(Find(alice_.organization_id, ids[0]).state, "acknowledged");
  // One accepted transition announces one refresh, made up of the organization and the topic
  // "incidents".
  EXPECT_EQ(publisher_.published(),
            (std::vector<std::pair<std::string, std::string>>{{alice_.organization_id, "incidents"}}));

  auto silenced = post(ids[1], TransitionForm(alice_, "silence", "168h"));
  ASSERT_EQ(silenced.status, 303) << silenced.body;
  storage::Incident incident = Find(alice_.organization_id, ids[1]);
  EXPECT_EQ(incident.state, "silenced");
  ASSERT_TRUE(incident.silenced_until.has_value());
  // The end is counted from the server's clock, which stands still here, so 168 hours can be
  // compared exactly.
  EXPECT_TRUE(incident.silenced_until->Equal(clock_.Now().Add(168 * base::kHour)));

  ASSERT_EQ(post(ids[2], TransitionForm(alice_, "resolve", "")).status, 303);
  EXPECT_EQ(publisher_.published().size(), 3u);

  Browser other = SignIn("erin");
  // Opening incidents through the store announces nothing to the publisher, so the count stays at
  // 3.
  auto foreign = OpenIncidents(other.organization_id, {"Theirs"});
  struct Case {
    std::string name;
    std::string id;
    std::string body;
    int status;
    std::string title;
  };
  // The duration must be one that is offered for "silence" and empty for other actions. Unknown
  // and foreign incidents get the same 422. An omitted duration or an empty action is a malformed
  // form and gives 403.
  const Case cases[] = {
      {"silence for an unoffered time", ids[0], TransitionForm(alice_, "silence", "2h"), 422,
       "incident transition rejected"},
      {"silence without a time", ids[0], TransitionForm(alice_, "silence", ""), 422,
       "incident transition rejected"},
      {"acknowledge with a time", ids[0], TransitionForm(alice_, "acknowledge", "1h"), 422,
       "incident transition rejected"},
      {"unknown action", ids[0], TransitionForm(alice_, "escalate", ""), 422,
       "incident transition rejected"},
      {"resolved incident", ids[2], TransitionForm(alice_, "acknowledge", ""), 422,
       "incident transition rejected"},
      {"unknown incident", "incident_nope", TransitionForm(alice_, "resolve", ""), 422,
       "incident transition rejected"},
      {"another organization's incident", foreign[0], TransitionForm(alice_, "resolve", ""), 422,
       "incident transition rejected"},
      {"silence_duration omitted", ids[0],
       FormBody({{"organization_id", alice_.organization_id},
                 {"csrf_token", CSRF(alice_, websec::kPurposeIncidentsManage)},
                 {"action", "resolve"}}),
       403, "valid incident form required"},
      {"action empty", ids[0], TransitionForm(alice_, "", ""), 403, "valid incident form required"},
  };
  for (const Case& c : cases) {
    auto res = post(c.id, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.name;
  }
  EXPECT_EQ(publisher_.published().size(), 3u) << "refused transitions announce nothing";
  // alice_ posted "resolve" for this incident, so "firing" shows that the refusal left it
  // unchanged.
  EXPECT_EQ(Find(other.organization_id, foreign[0]).state, "firing");
}

}  // namespace
}  // namespace skelmir::httpserver
