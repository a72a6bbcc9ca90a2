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
  EXPECT_EQ(enrolled.body.substr(0, 14), "{\"source_id\":\"");
  EXPECT_EQ(source_id, "web-05");
  EXPECT_TRUE(store_->Authenticate(base::Context(), credential).has_value());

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
  for (const auto& request :
       {Bearing("DELETE", "/api/v1/agent/source", credential),
        Bearing("POST", "/api/v1/agent/alert-transition", credential, "{}"),
        Bearing("POST", "/api/v1/ingest/native", credential, "{}")}) {
    auto res = Do(request);
    EXPECT_EQ(res.status, 401) << request.target;
    EXPECT_EQ(res.body, Problem("source authentication required", 401));
  }
}

TEST_F(AgentTest, AlertTransitions) {
  std::string credential = AddSource("web-08");
  std::vector<std::string> recorded;
  Options options = testing::ValidOptions();
  options.record_alert_transition = [&](const base::Context&, std::string_view,
                                        const model::AlertTransition& t,
                                        base::Time) -> base::Result<SourceAlertTransitionAck> {
    if (t.rule_id == "refused") return base::Fail("source alert transition sequence gap");
    recorded.push_back(t.rule_id);
    SourceAlertTransitionAck ack;
    ack.source_id = "web-08";
    ack.rule_id = t.rule_id;
    ack.rule_revision = t.rule_revision;
    ack.agent_epoch = t.agent_epoch;
    ack.sequence = t.sequence;
    ack.digest = std::string(64, 'd');
    ack.duplicate = recorded.size() > 1;
    return ack;
  };
  Restart(options);
  auto body = [](const std::string& rule) {
    return "{\"version\":1,\"rule_id\":\"" + rule +
           "\",\"rule_revision\":2,\"agent_epoch\":\"0123456789abcdef0123456789abcdef\","
           "\"sequence\":3}";
  };
  auto ok = Do(Bearing("POST", "/api/v1/agent/alert-transition", credential, body("rule-1")));
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.body, "{\"source_id\":\"web-08\",\"rule_id\":\"rule-1\",\"rule_revision\":2,"
                     "\"agent_epoch\":\"0123456789abcdef0123456789abcdef\",\"sequence\":3,"
                     "\"digest\":\"" + std::string(64, 'd') + "\",\"duplicate\":false}\n");

  std::string padded = body("rule-1");
  padded.insert(padded.size() - 1, std::string(65537 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 65537u);
  auto large = Do(Bearing("POST", "/api/v1/agent/alert-transition", credential, padded));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, Problem("invalid source alert transition", 400));
  padded.erase(padded.size() - 2, 1);
  EXPECT_EQ(Do(Bearing("POST", "/api/v1/agent/alert-transition", credential, padded)).status, 202);

  auto unknown = Do(Bearing("POST", "/api/v1/agent/alert-transition", credential,
                            "{\"version\":1,\"colour\":\"red\"}"));
  EXPECT_EQ(unknown.status, 400);
  auto refused = Do(Bearing("POST", "/api/v1/agent/alert-transition", credential, body("refused")));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, Problem("source alert transition rejected", 422));
}

}  // namespace
}  // namespace skelmir::httpserver
