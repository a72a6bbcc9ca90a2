/*
 * Sends requests to the agent endpoints and compares status and problem body with the exact texts
 * the handlers write. Each test first obtains a secret, an enrollment token from NewEnrollment or
 * a source credential from AddSource, and Bearing puts it in the Authorization header. The order
 * inside a test matters: a token is spent by its first successful use and a credential stops
 * working once revoked, so those refusals are checked last.
 */
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "httpserver/httpserver_testutil.h"

namespace skelmir::httpserver {
namespace {

using testing::Problem;
using testing::ServerTest;

httpcore::ClientRequest Bearing(std::string method, std::string target, const std::string& value,
                                std::string body = "") {
  return {std::move(method), std::move(target), {{"Authorization", "Bearer " + value}},
          std::move(body)};
}

class AgentTest : public ServerTest {
 protected:
  // Uses the server's own clock, which EnrollAgent also reads when it redeems the token. A failed
  // creation is recorded and "" returned, so the test goes on and fails at its own checks.
  std::string NewEnrollment(const std::string& source_id) {
    model::Scope scope{"org-test-1", "proj-test-1", "env-test-1", "svc-test-1"};
    auto token = store_->CreateEnrollment(base::Context(), source_id, scope, "user-test-1",
                                          base::kHour, server_->Now());
    EXPECT_TRUE(token.has_value()) << token.error().message();
    return token ? token->token : "";
  }
};

TEST_F(AgentTest, EnrollmentAnswersTheCredentialOnce) {
  std::string token = NewEnrollment("web-05");
  // One newline is enough to count as a body. The same token must still enroll below, which shows
  // that the 400 did not spend it.
  auto with_body = Do(Bearing("POST", "/api/v1/agent/enroll", token, "\n"));
  EXPECT_EQ(with_body.status, 400);
  EXPECT_EQ(with_body.body, Problem("enrollment request body must be empty", 400));

  auto enrolled = Do(Bearing("POST", "/api/v1/agent/enroll", token));
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  std::string source_id, credential;
  auto doc = base::JsonDocument::Parse(enrolled.body);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(base::ReadJsonObject(doc->root(), {{"source_id", base::JsonInto(&source_id)},
                                                 {"credential", base::JsonInto(&credential)}})
                  .has_value());
  // The first 14 bytes pin source_id as the first member, which the parsed read above cannot show.
  EXPECT_EQ(enrolled.body.substr(0, 14), "{\"source_id\":\"");
  EXPECT_EQ(source_id, "web-05");
  EXPECT_TRUE(store_->Authenticate(base::Context(), credential).has_value());

  // Three refusals with one answer: the spent token, a source credential with the wrong prefix,
  // and the bare prefix, which passes the prefix check and is left to the store.
  for (const std::string& value : {token, credential, std::string("skle1.")}) {
    auto again = Do(Bearing("POST", "/api/v1/agent/enroll", value));
    EXPECT_EQ(again.status, 401) << value;
    EXPECT_EQ(again.body, Problem("valid enrollment required", 401));
  }
}

TEST_F(AgentTest, RevocationKillsTheCredentialEverywhere) {
  std::string credential = AddSource("web-06");
  std::string token = NewEnrollment("web-07");
  auto with_token = Do(Bearing("DELETE", "/api/v1/agent/source", token));
  EXPECT_EQ(with_token.status, 401);
  EXPECT_EQ(with_token.body, Problem("source authentication required", 401));

  auto revoked = Do(Bearing("DELETE", "/api/v1/agent/source", credential));
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(revoked.headers.Get("Content-Type"), "");
  // A repeated revocation gets 401, not a second 204, because authentication comes first. For the
  // transition endpoint the "{}" body is not looked at for the same reason.
  for (const auto& request :
       {Bearing("DELETE", "/api/v1/agent/source", credential),
        Bearing("POST", "/api/v1/agent/alert-transition", credential, "{}"),
        Bearing("POST", "/api/v1/ingest/native", credential, "{}")}) {
    auto res = Do(request);
    EXPECT_EQ(res.status, 401) << request.target;
    EXPECT_EQ(res.body, Problem("source authentication required", 401));
  }
}

TEST_F(AgentTest, AlertTransitionsAreBoundedAndRefusalsMapped) {
  std::string credential = AddSource("web-08");
  auto body = [](const std::string& rule) {
    return "{\"version\":1,\"rule_id\":\"" + rule +
           "\",\"rule_revision\":2,\"agent_epoch\":\"0123456789abcdef0123456789abcdef\","
           "\"sequence\":3}";
  };
  // The store knows no such rule: refused as a whole.
  auto refused = Do(Bearing("POST", "/api/v1/agent/alert-transition", credential, body("rule-1")));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, Problem("source alert transition rejected", 422));

  std::string padded = body("rule-1");
  // Spaces before the closing brace keep the JSON valid, so only the length, one byte over 65536,
  // can cause the 400.
  padded.insert(padded.size() - 1, std::string(65537 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 65537u);
  auto large = Do(Bearing("POST", "/api/v1/agent/alert-transition", credential, padded));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, Problem("invalid source alert transition", 400));
  padded.erase(padded.size() - 2, 1);  // exactly the limit: read, then refused by the store
  EXPECT_EQ(Do(Bearing("POST", "/api/v1/agent/alert-transition", credential, padded)).status, 422);

  // An unknown member, two documents in a row and an empty body are all refused before the store
  // is asked, hence 400 and not 422.
  for (const char* bad : {"{\"version\":1,\"colour\":\"red\"}", "{}{}", ""}) {
    auto res = Do(Bearing("POST", "/api/v1/agent/alert-transition", credential, bad));
    EXPECT_EQ(res.status, 400) << bad;
  }
  // The body is well formed, so the 401 comes from the enrollment prefix alone.
  auto token = Do(Bearing("POST", "/api/v1/agent/alert-transition", "skle1." + std::string(64, 'a'),
                          body("rule-1")));
  EXPECT_EQ(token.status, 401);
}

}  // namespace
}  // namespace skelmir::httpserver
