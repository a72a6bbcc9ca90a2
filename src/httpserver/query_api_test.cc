/*
 * Sends requests to the parse, explain and execute endpoints of a test server and compares
 * statuses and bodies. SetUp provisions Alice and Bob, signs both in and puts a fake in place of
 * query execution; the fake records the scope it was given and fails as failure_ tells it. Explain
 * does not go through the fake, so its answers come from the real planner. Requests act on Alice's
 * organization, where Bob has no access until a test grants it.
 */
#include <gtest/gtest.h>

#include "httpserver/httpserver_testutil.h"
#include "query/errors.h"
#include "query/parse.h"

namespace skelmir::httpserver {
namespace {

using testing::kOrigin;
using testing::kPassword;
using testing::Problem;
using testing::ServerTest;

class QueryApiTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Options options = testing::ValidOptions();
    // Captures the fixture by pointer, so a test can change failure_ between requests without a
    // restart.
    options.run_query = [this](const base::Context&, const query::AST& ast, const query::Scope& scope,
                               const query::Budget&, base::Time now) -> base::Result<query::Result> {
      EXPECT_FALSE(now.IsZero());
      // Recorded before the failure branch, so a failing run leaves its scope behind as well.
      last_scope_ = scope;
      if (!failure_.empty()) {
        // The errors are wrapped on purpose: the handler has to find the cause with Is, and a
        // plain comparison of messages would not match.
        if (failure_ == "sensitive") return base::Fail(base::Wrap("run", query::ErrSensitivePermission));
        if (failure_ == "budget") return base::Fail(base::Wrap("scan", query::ErrBudgetExceeded));
        if (failure_ == "type") return base::Fail(base::Wrap("filter", query::ErrValueType));
        // A failure_ value without a branch of its own, such as "store", gives an error the
        // handler does not know.
        return base::Fail("disk I/O error");
      }
      query::Result result;
      result.explain.ast = ast;
      return result;
    };
    Restart(options);
    auto alice = identity_->ProvisionUser(base::Context(), "alice", "alice@example.com", "Alice",
                                          kPassword, false);
    ASSERT_TRUE(alice.has_value()) << alice.error().message();
    organization_ = alice->organization.id;
    auto bob = identity_->ProvisionUser(base::Context(), "bob", "bob@example.com", "Bob", kPassword,
                                        false);
    ASSERT_TRUE(bob.has_value());
    alice_id_ = alice->user.id;
    bob_id_ = bob->user.id;
    cookie_ = SignIn("alice");
    bob_cookie_ = SignIn("bob");
  }

  // Returns the name=value part of the cookie, the form a Cookie header needs: "a=b; Path=/"
  // becomes "a=b". Without a semicolon, find returns npos and the whole line is kept.
  std::string SignIn(const std::string& name) {
    auto res = Do({"POST", "/api/v1/session", {{"Origin", kOrigin}},
                   "{\"identifier\":\"" + name + "\",\"password\":\"" + kPassword + "\"}"});
    EXPECT_EQ(res.status, 200);
    std::string line = res.headers.Get("Set-Cookie");
    return line.substr(0, line.find(';'));
  }

  // An empty cookie sends no Cookie header at all, which makes the caller anonymous.
  httpcore::ClientResponse Post(const std::string& target, const std::string& body,
                                const std::string& cookie, const std::string& origin = kOrigin) {
    httpcore::ClientRequest r{"POST", target, {{"Origin", origin}}, body};
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    return Do(r);
  }

  // The members are pasted in right after the organization id, so they must be empty or begin with
  // a comma: ,"query":"logs" gives {"organization_id":"...","query":"logs"}.
  std::string Scoped(const std::string& members) {
    return "{\"organization_id\":\"" + organization_ + "\"" + members + "}";
  }

  std::string organization_;
  std::string alice_id_;
  std::string bob_id_;
  std::string cookie_;
  std::string bob_cookie_;
  // Empty lets the fake succeed.
  std::string failure_;
  // Written only when a query executes through the fake; parse and explain leave it as it was.
  query::Scope last_scope_;
};

TEST_F(QueryApiTest, ParseIsOpenAndReturnsTheCanonicalTree) {
  const std::string text = "logs | where name == \"caddy.http.request\" | window 6h | limit 25";
  // The quotes are escaped once more for JSON, so the server decodes exactly the string in text.
  // The foreign origin and the missing cookie show that parse checks neither.
  auto res = Post("/api/v1/query/parse", "{\"query\":\"" +
                                             std::string("logs | where name == \\\"caddy.http.request\\\" | window 6h | limit 25") +
                                             "\"}",
                  "", "https://elsewhere.example");
  ASSERT_EQ(res.status, 200) << res.body;
  auto expected = query::Parse(text, 1000);
  ASSERT_TRUE(expected.has_value());
  // The response ends with a newline that ToJson does not add.
  EXPECT_EQ(res.body, expected->ToJson() + "\n");
  // The tree submitted back validates and comes back unchanged.
  auto again = Post("/api/v1/query/parse", "{\"ast\":" + expected->ToJson() + "}", "");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, res.body);

  std::string bad_window = expected->ToJson();
  // Breaks the value but keeps the JSON well formed, so the body passes the decode and fails as a
  // tree with 422. It needs the tree to spell the window as "6h": if find missed, replace would
  // throw.
  bad_window.replace(bad_window.find("\"6h\""), 4, "\"6 hours\"");
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* title;
  } cases[] = {
      {"both", "{\"query\":\"logs\",\"ast\":" + expected->ToJson() + "}", 422, "query rejected"},
      {"neither", "{\"organization_id\":\"x\"}", 422, "query rejected"},
      {"bad window", "{\"ast\":" + bad_window + "}", 422, "query rejected"},
      {"too many rows", "{\"query\":\"logs | limit 1001\"}", 422, "query rejected"},
      {"syntax", "{\"query\":\"logs | frobnicate\"}", 422, "query rejected"},
      {"extra member", "{\"query\":\"logs\",\"format\":\"csv\"}", 400, "invalid query request"},
      {"over the limit", "{\"query\":\"logs\"}" + std::string(16384, ' '), 400, "invalid query request"},
  };
  // The 400 rows fail while the body is decoded, the 422 rows in ParseAST.
  for (const Case& c : cases) {
    auto r = Post("/api/v1/query/parse", c.body, "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, Problem(c.title, c.status)) << c.name;
  }
  // Exactly at the limit is fine.
  std::string at_limit = "{\"query\":\"logs\"}";
  // The object takes 16 bytes, so 16368 blanks bring the body to exactly 16384. The case over the
  // limit above adds 16384 blanks and reaches 16400.
  at_limit += std::string(16384 - at_limit.size(), ' ');
  EXPECT_EQ(Post("/api/v1/query/parse", at_limit, "").status, 200);
}

// Each row breaks one thing and keeps the rest valid. The cross-site row, for example, has a good
// cookie and body, so only the origin can refuse it. Both endpoints must answer alike, since they
// share AuthorizeQuery.
TEST_F(QueryApiTest, ExplainAndExecuteCheckCallerAndScopeInOrder) {
  const std::string query = ",\"query\":\"logs | limit 5\"";
  for (const char* target : {"/api/v1/query/explain", "/api/v1/query"}) {
    struct Case {
      const char* name;
      std::string body;
      std::string cookie;
      std::string origin;
      int status;
      const char* title;
    } cases[] = {
        {"cross-site", Scoped(query), cookie_, "https://evil.example", 403, "same-origin request required"},
        {"anonymous", Scoped(query), "", kOrigin, 401, "authentication required"},
        {"malformed", "{", cookie_, kOrigin, 400, "invalid query request"},
        {"neither", Scoped(""), cookie_, kOrigin, 422, "query rejected"},
        {"environment without project", Scoped(query + ",\"environment_id\":\"env-00001\""), cookie_,
         kOrigin, 400, "invalid resource scope"},
        {"unknown project", Scoped(query + ",\"project_id\":\"proj-00001\""), cookie_, kOrigin, 400,
         "invalid resource scope"},
        {"another organization", Scoped(query), bob_cookie_, kOrigin, 403, "resource access denied"},
    };
    for (const Case& c : cases) {
      auto r = Post(target, c.body, c.cookie, c.origin);
      EXPECT_EQ(r.status, c.status) << target << " " << c.name << ": " << r.body;
      EXPECT_EQ(r.body, Problem(c.title, c.status)) << target << " " << c.name;
    }
    auto ok = Post(target, Scoped(query), cookie_);
    EXPECT_EQ(ok.status, 200) << target << ": " << ok.body;
  }
  // The loop ends with the execute endpoint, so this scope comes from its last successful request;
  // the refused ones never got as far as the fake.
  EXPECT_EQ(last_scope_.organization_id, organization_);
  EXPECT_TRUE(last_scope_.sensitive);  // the owner may read sensitive fields
}

TEST_F(QueryApiTest, ExecutionErrorsAreRecognisedThroughWrapping) {
  struct Case {
    const char* failure;
    int status;
    const char* title;
  } cases[] = {
      {"sensitive", 403, "sensitive-field permission required"},
      {"budget", 422, "query execution budget exceeded"},
      {"type", 422, "query field type mismatch"},
      {"store", 503, "query execution unavailable"},
  };
  for (const Case& c : cases) {
    // Takes effect with the next request, as the fake reads it on each run.
    failure_ = c.failure;
    auto r = Post("/api/v1/query", Scoped(",\"query\":\"logs\""), cookie_);
    EXPECT_EQ(r.status, c.status) << c.failure;
    EXPECT_EQ(r.body, Problem(c.title, c.status)) << c.failure;
  }
}

}  // namespace
}  // namespace skelmir::httpserver

namespace skelmir::httpserver {
namespace {

TEST_F(QueryApiTest, ExecuteRunsOnTheStoreByDefault) {
  // Starts again without the fake, so execution goes to the store. The cookie from SetUp is used
  // again and has to outlive the restart.
  Restart(testing::ValidOptions());
  auto res = Post("/api/v1/query", Scoped(",\"query\":\"logs | limit 5\""), cookie_);
  ASSERT_EQ(res.status, 200) << res.body;
  // Compares only the head of the body; the plan and rows after it are not pinned down.
  EXPECT_TRUE(res.body.starts_with("{\"version\":1,\"explain\":{")) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace skelmir::httpserver

namespace skelmir::httpserver {
namespace {

TEST_F(QueryApiTest, SensitiveFieldsNeedTheirOwnPermission) {
  // Bob joins Alice's organization as a viewer: telemetry.query without
  // telemetry.sensitive.
  base::Context ctx;
  auto invitation = identity_->organizations().Invite(ctx, organization_, "bob@example.com",
                                                      alice_id_, base::kHour);
  ASSERT_TRUE(invitation.has_value()) << invitation.error().message();
  ASSERT_TRUE(identity_->organizations().AcceptInvitation(ctx, invitation->token, bob_id_).has_value());
  // Joining and holding a role are separate steps here. The grant names the organization alone,
  // which is also the scope that the requests below send.
  access::Grant grant{"user", bob_id_, "organization.viewer", {organization_, "", "", ""}, alice_id_};
  auto bound = identity_->access().Grant(ctx, grant);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();

  // One body serves both callers, so the permission alone makes the difference.
  const std::string sensitive = Scoped(",\"query\":\"logs | where body == \\\"x\\\"\"");
  auto explain = Post("/api/v1/query/explain", sensitive, bob_cookie_);
  EXPECT_EQ(explain.status, 403) << explain.body;
  // This title shows that Bob passed AuthorizeQuery and was refused by the planner; without the
  // query permission it would be "resource access denied".
  EXPECT_EQ(explain.body, Problem("sensitive-field permission required", 403));
  // The owner may read the same field.
  EXPECT_EQ(Post("/api/v1/query/explain", sensitive, cookie_).status, 200);
  // Ordinary fields run for the viewer, without the sensitive flag.
  auto ordinary = Post("/api/v1/query", Scoped(",\"query\":\"logs | limit 5\""), bob_cookie_);
  EXPECT_EQ(ordinary.status, 200) << ordinary.body;
  EXPECT_FALSE(last_scope_.sensitive);
}

}  // namespace
}  // namespace skelmir::httpserver
