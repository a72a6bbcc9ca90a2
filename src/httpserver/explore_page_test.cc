/*
 * Tests the Explore page over HTTP, and after that the two formatters for a run's cost directly.
 * ExplorePageTest starts the server with a stub in place of the query runner: the stub records the
 * parsed query and its scope, then answers with failure_ or result_. A test sets those fields,
 * posts a text through Run and compares the page with what was recorded; an empty ran_ shows that
 * a request was refused before any query ran. ExploreStoreTest works without the stub, so there
 * the store answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpserver/explore.h"
#include "httpserver/page_testutil.h"
#include "query/errors.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

using testing::Browser;
using testing::FormBody;
using testing::Problem;

// Written out again because the page keeps its own copy in an unnamed namespace; the two have to
// change together.
constexpr char kExpiredForm[] =
    "This query form expired or could not be verified. Please try again.";

bool Contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The text the editor holds, with the escaping of the page.
std::string EditorText(const std::string& html) {
  size_t open = html.find("<textarea id=\"explore-query\"");
  // A text no query equals, so a page without an editor fails the comparison with a readable
  // message.
  if (open == std::string::npos) return "<no editor>";
  // Skips the ">" of the tag and the newline after it, which browsers drop at the start of a
  // textarea and which is not part of the query.
  size_t start = html.find(">\n", open) + 2;
  return html.substr(start, html.find("</textarea>", start) - start);
}

// The live-update URL the page subscribes to, as written in the attribute.
std::string EventsURL(const std::string& html) {
  size_t at = html.find("data-events-url=\"");
  if (at == std::string::npos) return "";
  // 17 is the length of the marker searched for above, its opening quote included. The value is
  // returned as written in the page, so "&" still reads "&amp;".
  at += 17;
  return html.substr(at, html.find('"', at) - at);
}

class ExplorePageTest : public testing::PageTest {
 protected:
  // A new user who joins alice's organization, with `role` when not empty.
  Browser Member(const std::string& name, const std::string& role) {
    // ASSERT macros need a function returning void, so failures here are recorded with EXPECT and
    // the browser is returned even when the invitation failed.
    Browser member = SignIn(name);
    base::Context ctx;
    auto invitation = identity_->organizations().Invite(ctx, alice_.organization_id,
                                                        name + "@example.com", alice_.user_id,
                                                        base::kHour);
    EXPECT_TRUE(invitation.has_value());
    if (!invitation) return member;
    EXPECT_TRUE(identity_->organizations().AcceptInvitation(ctx, invitation->token, member.user_id));
    if (!role.empty()) {
      // The three empty scope parts make the grant cover the whole organization.
      access::Grant grant{"user", member.user_id, role, {alice_.organization_id, "", "", ""},
                          alice_.user_id};
      EXPECT_TRUE(identity_->access().Grant(ctx, grant).has_value());
    }
    return member;
  }

  void SetUp() override {
    PageTest::SetUp();
    Options options = testing::ValidOptions();
    // The stub reads failure_ and result_ when it is called, so a test can change them between
    // requests without a restart. The query is recorded before the failure check, so failed runs
    // count in ran_ too.
    options.run_query = [this](const base::Context&, const query::AST& ast,
                               const query::Scope& scope, const query::Budget&,
                               base::Time) -> base::Result<query::Result> {
      ran_.push_back(ast);
      last_scope_ = scope;
      if (failure_) return base::Fail(*failure_);
      return result_;
    };
    Restart(options);
    // After Restart, so that alice signs in on the server that has the stub.
    alice_ = SignIn("alice");
  }

  // Names alice's organization whoever sends the request, so other users' browsers aim at hers.
  std::string Page() const { return "/app/explore/?organization=" + alice_.organization_id; }

  // The token is valid here, so the outcome depends on the text and on what the stub answers.
  httpcore::ClientResponse Run(const std::string& text) {
    return PostForm(Page(), alice_,
                    FormBody({{"csrf_token", CSRF(alice_, websec::kPurposeQueryExecute)},
                              {"query", text}}));
  }

  Browser alice_;
  std::vector<query::AST> ran_;
  query::Scope last_scope_;
  std::optional<base::Error> failure_;
  query::Result result_;
};

TEST_F(ExplorePageTest, PageShowsTheDefaultQueryAndListensToItsSignal) {
  auto res = Get(Page(), alice_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Contains(res.body, "<title>Explore — Dovrane Skelmir</title>"));
  EXPECT_TRUE(Contains(res.body, "Welcome, User alice."));
  EXPECT_EQ(EditorText(res.body), "logs | window 1h | limit 50");
  EXPECT_EQ(EventsURL(res.body),
            "/app/events?organization=" + alice_.organization_id + "&amp;view=explore.logs");
  EXPECT_EQ(testing::FormValue(res.body, "csrf_token"),
            CSRF(alice_, websec::kPurposeQueryExecute));
  EXPECT_FALSE(Contains(res.body, "Query results"));
  EXPECT_FALSE(Contains(res.body, "form-error"));
  // Showing the page must not run the default query.
  EXPECT_TRUE(ran_.empty());
  // Four quick queries and the editor, every one posting back to this page.
  const std::string action = "action=\"/app/explore/?organization=" + alice_.organization_id + "\"";
  size_t forms = 0;
  // Steps on by one character after each hit, so each occurrence is counted once.
  for (size_t at = res.body.find(action); at != std::string::npos;
       at = res.body.find(action, at + 1)) {
    ++forms;
  }
  EXPECT_EQ(forms, 5u);
  for (const char* quick : {"logs | window 1h | limit 50", "metrics | window 1h | limit 50",
                            "traces | window 1h | limit 50", "deployments | window 24h | limit 50"}) {
    EXPECT_TRUE(Contains(res.body, std::string("name=\"query\" value=\"") + quick + "\""))
        << quick;
  }

  // HEAD announces the length of the GET page but sends no body.
  auto head = Get(Page(), alice_, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), res.headers.Get("Content-Length"));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ExplorePageTest, PermissionsOfMembers) {
  // A viewer may run queries but lacks the sensitive permission, so the run goes ahead with a
  // narrower scope instead of being refused.
  Browser viewer = Member("victor", "organization.viewer");
  auto res = PostForm(Page(), viewer,
                      FormBody({{"csrf_token", CSRF(viewer, websec::kPurposeQueryExecute)},
                                {"query", "logs | window 1h | limit 50"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(ran_.size(), 1u);
  // Without telemetry.sensitive the query runs with sensitive fields closed.
  EXPECT_FALSE(last_scope_.sensitive);
  EXPECT_TRUE(Contains(res.body, "Welcome, User victor."));

  // Member without a grant: the membership check passes and the permission check refuses, hence a
  // different title from the one an outsider gets in the next test.
  Browser member = Member("mallory", "");
  auto page = Get(Page(), member);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, Problem("telemetry query access denied", 403));
}

TEST_F(ExplorePageTest, RefusesRequestsBeforeTheView) {
  Browser bob = SignIn("bob");
  struct Case {
    std::string target;
    const Browser* browser;
    int status;
    std::string title;
  };
  const std::string org = alice_.organization_id;
  // The first four rows break the rule of exactly one non-empty organization and no other key:
  // missing, empty, repeated, and with a second key. The last two pass that rule and fail on
  // membership, with the same answer for a foreign organization as for an unknown one.
  const Case cases[] = {
      {"/app/explore/", &alice_, 400, "organization is required"},
      {"/app/explore/?organization=", &alice_, 400, "organization is required"},
      {"/app/explore/?organization=" + org + "&organization=" + org, &alice_, 400,
       "organization is required"},
      {"/app/explore/?organization=" + org + "&window=1h", &alice_, 400,
       "organization is required"},
      {"/app/explore/?organization=" + org, &bob, 403, "organization access denied"},
      {"/app/explore/?organization=org-unknown", &alice_, 403, "organization access denied"},
  };
  for (const Case& c : cases) {
    auto res = Get(c.target, *c.browser);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.target;
  }
}

TEST_F(ExplorePageTest, SignedOutRequestsGoToSignIn) {
  // Carries no session. The URL still names a real organization, so the redirect can only come
  // from the missing sign-in.
  Browser signed_out;
  auto page = Get(Page(), signed_out);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.headers.Get("Location"), "/login/");
  // The form is not looked at: even a body that cannot be read redirects.
  auto form = PostForm(Page(), signed_out, "not a form",
                       {{"Content-Type", "multipart/form-data"}});
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.headers.Get("Location"), "/login/");
}

TEST_F(ExplorePageTest, UnverifiedFormsKeepTheDefaultQuery) {
  const std::string token = CSRF(alice_, websec::kPurposeQueryExecute);
  const std::string typed = "metrics | window 6h | limit 10";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // True when the body cannot be read as the form, so the typed text is lost and the default
    // query shows. Otherwise the typed text stays.
    bool editor_default;
  };
  // The first three rows fail while the form is read; the 20,480 spaces alone fill the size limit,
  // and the other fields push the body past it. The last three are read well and fail afterwards,
  // one for its token and two for their request headers although the token is right.
  const Case cases[] = {
      {"extra field", FormBody({{"csrf_token", token}, {"query", typed}, {"x", "1"}}), {}, true},
      {"wrong content type", FormBody({{"csrf_token", token}, {"query", typed}}),
       {{"Content-Type", "text/plain"}}, true},
      {"oversized body",
       FormBody({{"csrf_token", token}, {"query", typed + std::string(20480, ' ')}}), {}, true},
      {"token of another purpose",
       FormBody({{"csrf_token", CSRF(alice_, websec::kPurposeDashboardsManage)}, {"query", typed}}),
       {}, false},
      {"cross-site", FormBody({{"csrf_token", token}, {"query", typed}}),
       {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"opaque origin, no fetch-site", FormBody({{"csrf_token", token}, {"query", typed}}),
       {{"Origin", "null"}, {"Sec-Fetch-Site", ""}}, false},
  };
  // The six cases get the same status and sentence, so the answer does not tell which check
  // refused.
  for (const Case& c : cases) {
    auto res = PostForm(Page(), alice_, c.body, c.headers);
    EXPECT_EQ(res.status, 403) << c.name;
    EXPECT_TRUE(Contains(res.body, std::string("role=\"alert\">") + kExpiredForm)) << c.name;
    EXPECT_EQ(EditorText(res.body), c.editor_default ? "logs | window 1h | limit 50" : typed)
        << c.name;
    EXPECT_FALSE(Contains(res.body, "Query results")) << c.name;
  }
  EXPECT_TRUE(ran_.empty());
}

TEST_F(ExplorePageTest, QueryThatDoesNotParseIsShownAgain) {
  auto res = Run("logs | frobnicate <b>");
  EXPECT_EQ(res.status, 422);
  EXPECT_TRUE(Contains(res.body,
                       "The query could not be parsed. Check its stages, values, window, and "
                       "limit."));
  // Typed markup comes back escaped, so it shows as text in the editor and does not become a tag.
  EXPECT_EQ(EditorText(res.body), "logs | frobnicate &lt;b&gt;");
  EXPECT_TRUE(EventsURL(res.body).ends_with("view=explore.logs"));
  // The text is refused at the parse, before the runner is called.
  EXPECT_TRUE(ran_.empty());
}

TEST_F(ExplorePageTest, RunShowsTheResultAndItsCost) {
  // The second row has no duration, which the table must show as a dash and not as an empty cell.
  result_.columns = {{"route", "string", ""}, {"duration", "float", "ms"}};
  result_.rows = {{{"/a", "12.5"}}, {{"/b", std::nullopt}}};
  // Chosen to show the formatting: 1536 bytes read "1.5 KiB", and 2,500,000 ns lie exactly between
  // two milliseconds and round up to "3ms".
  result_.stats = {.scanned_rows = 40,
                   .matched_rows = 2,
                   .scanned_bytes = 1536,
                   .duration_ns = 2'500'000,
                   .truncated = true,
                   .approximate = true};
  auto res = Run("metrics | window 6h | limit 10");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(ran_.size(), 1u);
  EXPECT_EQ(ran_[0].signal, "metrics");
  EXPECT_EQ(last_scope_.organization_id, alice_.organization_id);
  // The query covers the whole organization, not one project.
  EXPECT_TRUE(last_scope_.project_id.empty());
  EXPECT_TRUE(last_scope_.sensitive);  // the organization's owner
  EXPECT_TRUE(EventsURL(res.body).ends_with("&amp;view=explore.metrics"));
  EXPECT_EQ(EditorText(res.body), "metrics | window 6h | limit 10");
  for (const char* shown :
       {"<dt>Scanned rows</dt><dd>40</dd>", "<dt>Matched rows</dt><dd>2</dd>",
        "<dt>Scanned bytes</dt><dd>1.5 KiB</dd>", "<dt>Execution</dt><dd>3ms</dd>",
        "<strong>Result limit reached.</strong>", "<strong>Approximate result.</strong>",
        "<caption>Authorized query results</caption>", "<td>/a</td>", "<td>—</td>"}) {
    EXPECT_TRUE(Contains(res.body, shown)) << shown;
  }

  // A default result has no rows and neither flag set, so the empty text has to appear and both
  // notes have to go.
  result_ = query::Result{};
  auto empty = Run("logs | window 1h | limit 5");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(Contains(empty.body, "No observations matched this query."));
  EXPECT_FALSE(Contains(empty.body, "Result limit reached."));
  EXPECT_FALSE(Contains(empty.body, "Approximate result."));
}

TEST_F(ExplorePageTest, QueryFailuresKeepTheText) {
  struct Case {
    base::Error error;
    int status;
    const char* sentence;
  };
  // The first three rows wrap a known error under a prefix, so the page has to look through the
  // wrapping to pick its sentence. The last matches none of them and gets the general 503.
  const Case cases[] = {
      {base::Wrap("plan", query::ErrSensitivePermission), 403,
       "This query requires permission to read sensitive fields."},
      {base::Wrap("scan", query::ErrBudgetExceeded), 422,
       "This query exceeded its execution budget. Narrow the time window, fields, or result "
       "limit."},
      {base::Wrap("filter", query::ErrValueType), 422,
       "A query value did not match the selected field type."},
      {base::Error::New("disk I/O error"), 503,
       "The bounded query is temporarily unavailable. Your query text remains here to retry."},
  };
  for (const Case& c : cases) {
    failure_ = c.error;
    auto res = Run("traces | window 1h | limit 20");
    EXPECT_EQ(res.status, c.status) << c.sentence;
    EXPECT_TRUE(Contains(res.body, c.sentence)) << c.sentence;
    // The error's own text, such as "disk I/O error", must not reach the page.
    EXPECT_FALSE(Contains(res.body, c.error.message())) << c.sentence;
    EXPECT_EQ(EditorText(res.body), "traces | window 1h | limit 20");
    EXPECT_FALSE(Contains(res.body, "Query results"));
  }
}

// The store itself answers: an organization with no evidence yet.
class ExploreStoreTest : public testing::PageTest {};

TEST_F(ExploreStoreTest, RunsOnTheStore) {
  // A new organization holds no evidence, so a query that succeeds on the store returns no rows.
  Browser carol = SignIn("carol");
  auto res = PostForm("/app/explore/?organization=" + carol.organization_id, carol,
                      FormBody({{"csrf_token", CSRF(carol, websec::kPurposeQueryExecute)},
                                {"query", "deployments | window 24h | limit 50"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(Contains(res.body, "<h2 id=\"results-title\">Query results</h2>"));
  EXPECT_TRUE(Contains(res.body, "No observations matched this query."));
  EXPECT_TRUE(EventsURL(res.body).ends_with("view=explore.deployments"));
}

TEST(FormatQueryBytesTest, UsesBinaryUnitsWithOneDecimal) {
  const int64_t kMiB = int64_t{1} << 20;
  const int64_t kTiB = int64_t{1} << 40;
  // One byte below a MiB stays in KiB and prints "1024.0 KiB", because the unit is chosen before
  // the rounding. From 2^50 bytes on, the count keeps growing in TiB, the largest unit.
  const struct {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {kMiB - 1, "1024.0 KiB"},  {kMiB, "1.0 MiB"},
      {kMiB << 10, "1.0 GiB"}, {kTiB, "1.0 TiB"},     {kTiB << 10, "1024.0 TiB"},
      {kTiB << 12, "4096.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatQueryBytes(c.bytes), c.want) << c.bytes;
}

TEST(FormatQueryDurationTest, RoundsByMagnitude) {
  // The pairs sit on both sides of each limit. 340,400 rounds down to 340µs, 1,500 is a half and
  // goes up to 2µs, and 12,345,600,000 is 12,345.6 ms and becomes 12.346s. The last value is a
  // whole number of milliseconds, so rounding leaves it as it is.
  const struct {
    base::Duration ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "2µs"},
      {340'400, "340µs"},
      {999'499, "999µs"},
      {999'500, "1ms"},  // rounded to the microsecond: 999.5µs becomes 1000µs
      {1'200'000, "1ms"},
      {2'500'000, "3ms"},
      {12'345'600'000, "12.346s"},
      {base::kHour, "1h0m0s"},
      {base::kHour + 2 * base::kMinute + 3'500'000'000, "1h2m3.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatQueryDuration(c.ns), c.want) << c.ns;
}

}  // namespace
}  // namespace skelmir::httpserver
