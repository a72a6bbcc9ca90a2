// The long-running commands as a user runs them: the built executable
// serving on a free loopback port, stopped with a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"
#include "cmd/commands_testutil.h"
#include "cmd/listen_address.h"
#include "cmd/periodic.h"
#include "cmd/server_testutil.h"
#include "config/config_testutil.h"
#include "httpcore/client.h"
#include "httpserver/httpserver_testutil.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "storage/store.h"

namespace skelmir::cmd {
namespace {

std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

constexpr char kCandidateMessage[] =
    "SKELMIR_VORN_CANDIDATE_LISTEN must be a loopback IP address with a nonzero port";

TEST(ListenAddressTest, LoopbackRule) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8093", "127.0.0.1"}, {"127.0.0.2:8093", "127.0.0.2"},
      {"[::1]:8093", "::1"},           {"localhost:8093", nullptr},
      {"0.0.0.0:8093", nullptr},       {"127.0.0.1:0", nullptr},
      {"10.0.0.1:8093", nullptr},      {"127.0.0.1", nullptr},
      {"[::2]:8093", nullptr},         {"127.0.0.1:65536", nullptr},
      {"[::ffff:127.0.0.1]:80", nullptr}, {"127.0.0.1:+80", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseLoopbackAddress(c.text, kCandidateMessage);
    if (c.host == nullptr) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), kCandidateMessage);
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, 8093);
    }
  }
  auto any = ParseListenAddress(":9000");
  ASSERT_TRUE(any);
  EXPECT_EQ(JoinHostPort(*any), "0.0.0.0:9000");
  EXPECT_EQ(JoinHostPort({.host = "::1", .port = 80}), "[::1]:80");
  EXPECT_FALSE(ParseListenAddress("127.0.0.1"));
  EXPECT_FALSE(ParseListenAddress("127.0.0.1:http"));
}

// A run that outlasts the period is followed at once by the next, which
// stands for all the ticks it missed; the runs after that keep to the ticks
// of the original rate, counted from the call, rather than running back to
// back or restarting the rate from the end of the overrun. The first run
// ends 0.2 periods past the second tick (waiting for the third would hold
// the next run 0.8 periods); the third run ends 0.8 periods past the fourth
// tick (a rate restarted there would put the fifth run 0.8 periods off the
// ticks). Waits never end early, so the lower bounds hold on any machine;
// the upper ones allow half a period for scheduling, measured from the run
// ends and the ticks.
TEST(RunEveryTest, OverrunCollapsesTicksAndCancelEndsTheLoop) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(200);
  // When each run before the last ends, in tenths of a period from the first
  // run's start; zero for a run that ends at once.
  constexpr int kEndTenths[] = {22, 0, 48, 0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<Clock::time_point> starts, ends;
  const Clock::time_point called = Clock::now();
  RunEvery(ctx, kPeriod.count() * base::kMillisecond, [&, c = cancel] {
    const size_t i = starts.size();
    starts.push_back(Clock::now());
    if (i >= std::size(kEndTenths)) {
      c();
    } else if (kEndTenths[i] > 0) {
      std::this_thread::sleep_until(starts[0] + kPeriod * kEndTenths[i] / 10);
    }
    ends.push_back(Clock::now());
  });
  ASSERT_EQ(starts.size(), 5u);
  // Runs are counted from 1 in the messages.
  for (size_t i : {1, 3}) EXPECT_LT(starts[i] - ends[i - 1], kPeriod / 2) << "run " << i + 1;
  for (size_t i : {2, 4}) {
    EXPECT_GE(starts[i] - called, static_cast<int>(i + 1) * kPeriod) << "run " << i + 1;
    EXPECT_LT((starts[i] - called) % kPeriod, kPeriod / 2) << "run " << i + 1;
  }
}

class CandidateTest : public CommandsTest {};

TEST_F(CandidateTest, FixedAnswersAndHeaders) {
  const uint16_t port = FreePort();
  BackgroundSkelmir candidate(dir_.path(), {},
                              {{"SKELMIR_VORN_CANDIDATE_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(candidate.WaitListening(port));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // as sent on the wire
    const char* length;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n", "3"},
      {"HEAD", "/healthz", 200, "", "3"},
      {"GET", "/readyz", 200, "ready\n", "6"},
      {"HEAD", "/readyz", 200, "", "6"},
      {"GET", "/", 200, "Dovrane Skelmir candidate\n", "26"},
      {"HEAD", "/", 200, "", "26"},
      {"GET", "/index.html", 404, "404 page not found\n", "19"},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto client = httpcore::Client::Connect(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SendRaw(std::string(c.method) + " " + c.target +
                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    auto res = client->Read(std::string(c.method) == "HEAD");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->headers.Get("Content-Length"), c.length);
    EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res->headers.Get("Content-Security-Policy"),
              "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(res->headers.Get("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(res->headers.Get("Permissions-Policy"), "camera=(), geolocation=(), microphone=()");
    EXPECT_EQ(res->headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res->headers.Get("X-Content-Type-Options"), "nosniff");
  }
  candidate.Signal(SIGTERM);
  Outcome o = candidate.Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

TEST_F(CandidateTest, RefusesBadEnvironmentAndArguments) {
  for (const char* value : {"localhost:8093", "0.0.0.0:8093", "127.0.0.1:0", "192.168.1.1:80"}) {
    EXPECT_EQ(Failure(Skelmir({}, "", {{"SKELMIR_VORN_CANDIDATE_LISTEN", value}})),
              kCandidateMessage)
        << value;
  }
  EXPECT_EQ(Failure(Skelmir({"vorn-candidate", "-x"})), "vorn-candidate accepts no arguments");
}

class ServerCommandTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    port_ = FreePort();
    std::string text = ServerJsonOnPort(data_, port_);
    // Room for the scans of the tests that ingest.
    const std::string budget = R"("max_scanned_bytes":1000000,"max_memory_bytes":1000000)";
    text.replace(text.find(budget), budget.size(),
                 R"("max_scanned_bytes":1000000000,"max_memory_bytes":100000000)");
    config::WriteTestFile(config_, text);
  }
  std::unique_ptr<BackgroundSkelmir> StartServer() {
    auto server = std::make_unique<BackgroundSkelmir>(
        dir_.path(), std::vector<std::string>{"server", "-config=" + config_});
    EXPECT_TRUE(server->WaitListening(port_)) << server->Wait(1).err;
    return server;
  }
  // Stops the server with SIGTERM and checks the clean end.
  void StopCleanly(BackgroundSkelmir& server) {
    server.Signal(SIGTERM);
    Outcome o = server.Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(LastLine(o.err).ends_with(" skelmir server stopped")) << o.err;
  }
  std::string Ok(std::vector<std::string> words, std::vector<std::string> flags) {
    Outcome o = Admin(std::move(words), std::move(flags));
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }

  // An operator, an organization's structure and an enrollment token for
  // source "web-1".
  void PrepareSource() {
    Outcome boot = BootstrapOperator(dir_.Path("operator.password"));
    ASSERT_EQ(boot.status, 0) << boot.err;
    user_id_ = Member(boot.out, "user_id");
    org_id_ = Member(boot.out, "personal_organization_id");
    actor_ = "-actor-user-id=" + user_id_;
    org_ = "-organization-id=" + org_id_;
    const std::string project =
        "-project-id=" + Member(Ok({"admin", "project", "create"},
                                   {actor_, org_, "-slug=web", "-name=Web"}),
                                "project_id");
    const std::string env =
        "-environment-id=" + Member(Ok({"admin", "environment", "create"},
                                       {actor_, org_, project, "-slug=prod", "-name=Prod"}),
                                    "environment_id");
    const std::string service =
        "-service-id=" + Member(Ok({"admin", "service", "create"},
                                   {actor_, org_, project, env, "-slug=shop", "-name=Shop"}),
                                "service_id");
    const std::string token_file = dir_.Path("enroll.json");
    Ok({"admin", "enrollment", "create"},
       {actor_, org_, project, env, service, "-source-id=web-1", "-output-file=" + token_file});
    token_ = Member(ReadFile(token_file), "enrollment_token");
  }
  // Redeems the token at the running server; the source credential.
  std::string Enroll() {
    auto enrolled = httpcore::Fetch(
        port_, {.method = "POST",
                .target = "/api/v1/agent/enroll",
                .headers = {{"Authorization", "Bearer " + token_}}});
    EXPECT_TRUE(enrolled);
    if (!enrolled) return "";
    EXPECT_EQ(enrolled->status, 201) << enrolled->body;
    return Member(enrolled->body, "credential");
  }
  // Polls `skelmir query` until the log count is `want` (within a bound wide
  // enough for a loaded machine); the last count seen.
  int64_t AwaitLogCount(int64_t want) {
    int64_t count = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      Outcome q = Skelmir({"query", "-config=" + config_, actor_, org_}, "logs | summarize count()");
      EXPECT_EQ(q.status, 0) << q.err;
      // One row with one count: [["N"]].
      const std::string rows = Member(q.out, "rows");
      auto parsed = base::ParseInt64(rows.size() > 6 ? rows.substr(3, rows.size() - 6) : "");
      count = parsed ? *parsed : -1;
      if (count == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
  }

  std::string user_id_;
  std::string org_id_;
  std::string actor_;  // the flags naming them
  std::string org_;
  std::string token_;
  uint16_t port_ = 0;
};

TEST_F(ServerCommandTest, ServesRefusesASecondServerAndStopsCleaningUp) {
  auto server = StartServer();
  auto health = httpcore::Fetch(port_, {.method = "GET", .target = "/healthz"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  // A kept-alive idle connection does not hold up the stop.
  auto idle = httpcore::Client::Connect(port_);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Do({.method = "GET", .target = "/healthz"}));

  EXPECT_EQ(Failure(Skelmir({"server", "-config=" + config_})),
            "Skelmir data directory is active in another process");
  // Operator commands still run beside the server; migrate does not.
  EXPECT_EQ(Failure(Skelmir({"migrate", "-config=" + config_})),
            "Skelmir data directory is active in another process");
  StopCleanly(*server);
  EXPECT_TRUE(idle->PeerClosed());
  // Everything was released: migrate now runs.
  Outcome migrated = Skelmir({"migrate", "-config=" + config_});
  EXPECT_EQ(migrated.status, 0) << migrated.err;
}

// With a web_push section the server builds the sender and notifier, serves
// the push subscription API (which answers 404 without it) and still stops
// cleanly with the notifier job running.
TEST_F(ServerCommandTest, ServesWithWebPushConfigured) {
  const httpcore::ClientRequest subscribe{.method = "POST",
                                          .target = "/api/v1/push/subscription",
                                          .headers = {{"Origin", "https://obs.example.com"}}};
  {
    auto server = StartServer();
    auto absent = httpcore::Fetch(port_, subscribe);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->status, 404) << absent->body;
    StopCleanly(*server);
  }
  const std::string key_file = dir_.Path("push.key");
  Outcome key = Skelmir({"admin", "web-push", "generate-key", "-output-file=" + key_file});
  ASSERT_EQ(key.status, 0) << key.err;
  std::string text = ReadFile(config_);
  text.insert(text.rfind('}'), R"(,"web_push":{"private_key_file":")" + key_file +
                                   R"(","subject":"mailto:ops@example.com","queue_capacity":16,)"
                                   R"("request_timeout":"5s"})");
  config::WriteTestFile(config_, text);

  auto server = StartServer();
  auto health = httpcore::Fetch(port_, {.method = "GET", .target = "/healthz"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The API is now live: an anonymous same-origin request is refused for
  // want of a session rather than for want of Web Push.
  auto anonymous = httpcore::Fetch(port_, subscribe);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401) << anonymous->body;
  StopCleanly(*server);
}

TEST_F(ServerCommandTest, StopWaitsForARequestInProgress) {
  auto server = StartServer();
  auto client = httpcore::Client::Connect(port_);
  ASSERT_TRUE(client);
  const std::string body = R"({"identifier":"nobody","password":"not the password"})";
  ASSERT_TRUE(client->SendRaw("POST /api/v1/session HTTP/1.1\r\nHost: x\r\n"
                              "Origin: https://obs.example.com\r\nExpect: 100-continue\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  // The interim answer shows the request has reached its handler.
  auto interim = client->Read();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);
  server->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server->Running());
  // The request still gets its answer; then the server ends cleanly.
  ASSERT_TRUE(client->SendRaw(body.substr(10)));
  auto answer = client->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401) << answer->body;
  Outcome o = server->Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(LastLine(o.err).ends_with(" skelmir server stopped")) << o.err;
}

TEST_F(ServerCommandTest, PortInUseFailsWithTheListenMessage) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const std::string failure = Failure(Skelmir({"server", "-config=" + config_}));
  ::close(fd);
  EXPECT_EQ(failure, "listen: listen tcp 127.0.0.1:" + std::to_string(port_) +
                         ": Address already in use");
  Outcome migrated = Skelmir({"migrate", "-config=" + config_});
  EXPECT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(migrated.out, "ok\n");
}

TEST_F(ServerCommandTest, IngestedBatchesAreQueryableWhileServing) {
  PrepareSource();
  auto server = StartServer();
  const std::string credential = Enroll();
  ASSERT_FALSE(credential.empty());
  for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
    auto framed = httpserver::testing::Frame(
        httpserver::testing::LogBatch("web-1", "app.log", sequence, 4));
    auto ack = httpcore::Fetch(port_, httpserver::testing::FramedRequest(credential, framed));
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->status, 202) << ack->body;
  }
  // The projector job makes them queryable within a couple of seconds.
  EXPECT_EQ(AwaitLogCount(12), 12);
  StopCleanly(*server);
}

// OTLP logs posted to the running server are found by `skelmir query`, and
// the query API answers the operator, once its one-time password is
// changed, with them and with a native batch's records.
TEST_F(ServerCommandTest, OtlpLogsAndTheQueryApiWhileServing) {
  PrepareSource();
  auto server = StartServer();
  const std::string credential = Enroll();
  ASSERT_FALSE(credential.empty());

  namespace logs_collector = ::opentelemetry::proto::collector::logs::v1;
  logs_collector::ExportLogsServiceRequest otlp;
  auto* record = otlp.add_resource_logs()->add_scope_logs()->add_log_records();
  record->set_time_unix_nano(*base::RealClock().Now().UnixNano() - 1'000'000'000);
  record->set_event_name("checkout.completed");
  record->mutable_body()->set_string_value("paid");
  auto posted = httpcore::Fetch(port_, {.method = "POST",
                                        .target = "/v1/logs",
                                        .headers = {{"Authorization", "Bearer " + credential},
                                                    {"Content-Type", "application/x-protobuf"}},
                                        .body = otlp.SerializeAsString()});
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200) << posted->body;
  EXPECT_EQ(AwaitLogCount(1), 1);
  auto native = httpcore::Fetch(
      port_, httpserver::testing::FramedRequest(
                 credential, httpserver::testing::Frame(
                                 httpserver::testing::LogBatch("web-1", "app.log", 1, 2))));
  ASSERT_TRUE(native);
  ASSERT_EQ(native->status, 202) << native->body;
  EXPECT_EQ(AwaitLogCount(3), 3);

  const std::string origin = "https://obs.example.com";
  auto login = [&](const std::string& password) {
    auto res = httpcore::Fetch(port_, {.method = "POST",
                                       .target = "/api/v1/session",
                                       .headers = {{"Origin", origin}},
                                       .body = "{\"identifier\":\"operator\",\"password\":\"" + password + "\"}"});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    std::string cookie = res->headers.Get("Set-Cookie");
    return std::make_pair(cookie.substr(0, cookie.find(';')), res->body);
  };
  auto run_query = [&](const std::string& cookie) {
    auto res = httpcore::Fetch(port_, {.method = "POST",
                                       .target = "/api/v1/query",
                                       .headers = {{"Origin", origin}, {"Cookie", cookie}},
                                       .body = "{\"query\":\"logs | limit 10\",\"organization_id\":\"" +
                                               org_id_ + "\"}"});
    EXPECT_TRUE(res);
    return res ? *res : httpcore::ClientResponse{};
  };
  std::string one_time = ReadFile(dir_.Path("operator.password"));
  one_time.pop_back();  // the newline
  auto [first_cookie, first_body] = login(one_time);
  EXPECT_EQ(Member(first_body, "password_change_required"), "true") << first_body;
  EXPECT_EQ(run_query(first_cookie).status, 403);
  auto changed = httpcore::Fetch(
      port_, {.method = "POST",
              .target = "/api/v1/account/password",
              .headers = {{"Origin", origin},
                          {"Cookie", first_cookie},
                          {"X-CSRF-Token", Member(first_body, "password_change_csrf")}},
              .body = "{\"current_password\":\"" + one_time +
                      "\",\"new_password\":\"a long and fresh passphrase\"}"});
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->status, 204) << changed->body;

  auto [cookie, body] = login("a long and fresh passphrase");
  auto answer = run_query(cookie);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("checkout.completed"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("app.request"), std::string::npos) << answer.body;
  StopCleanly(*server);
}

// A rule saved by another process beside the running server is evaluated by
// the server's alert job, and the incident it opens is seen by other
// processes while the server still runs.
TEST_F(ServerCommandTest, AlertJobOpensAnIncidentSeenByOtherProcesses) {
  PrepareSource();
  auto server = StartServer();
  const std::string credential = Enroll();
  ASSERT_FALSE(credential.empty());
  auto framed = httpserver::testing::Frame(httpserver::testing::LogBatch("web-1", "app.log", 1, 4));
  auto ack = httpcore::Fetch(port_, httpserver::testing::FramedRequest(credential, framed));
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->status, 202) << ack->body;
  ASSERT_EQ(AwaitLogCount(4), 4);

  // An alert rule saved through the store beside the server: the alert job
  // evaluates it within one period and opens an incident.
  std::string rule_id;
  {
    auto store = storage::Store::Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    const base::Context ctx;
    const base::Time now = base::RealClock().Now().UTC();
    auto saved = (*store)->SaveQuery(ctx,
                                     {.organization_id = org_id_,
                                      .name = "Requests",
                                      .query = "logs | limit 100",
                                      .actor_user_id = user_id_,
                                      .max_rows = 1000},
                                     now);
    ASSERT_TRUE(saved) << saved.error().message();
    auto rule = (*store)->SaveAlertRule(ctx,
                                        {.organization_id = org_id_,
                                         .name = "Any request",
                                         .saved_query_id = saved->id,
                                         .severity = "critical",
                                         .minimum_matches = 1,
                                         .required_consecutive = 1,
                                         .evaluation_interval = 15 * base::kSecond,
                                         .enabled = true,
                                         .actor_user_id = user_id_},
                                        now);
    ASSERT_TRUE(rule) << rule.error().message();
    rule_id = rule->id;
    ASSERT_TRUE((*store)->Close());
  }
  // The job runs every few seconds; on a loaded machine a pass can take far
  // longer, so the wait ends when the incident shows, within a wide bound.
  std::vector<storage::Incident> incidents;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (incidents.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A fresh handle each time, as an operator command would read.
    auto store = storage::Store::Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    auto listed = (*store)->Incidents(base::Context(), org_id_, true, 10);
    ASSERT_TRUE(listed) << listed.error().message();
    incidents = *listed;
    ASSERT_TRUE((*store)->Close());
  }
  ASSERT_EQ(incidents.size(), 1u) << ReadFile(dir_.path() + "/.server.stderr");
  EXPECT_EQ(incidents[0].rule_id, rule_id);
  EXPECT_EQ(incidents[0].state, "firing");
  StopCleanly(*server);
}

// A sender that keeps every batch until it is acknowledged, against a
// server killed with SIGKILL at random moments: after each restart (and
// its recovery) every acknowledged batch is counted exactly once.
// SKELMIR_KILL_CYCLES sets the number of kills (default 6).
TEST_F(ServerCommandTest, AcknowledgedBatchesSurviveKillNine) {
  const char* cycles_text = std::getenv("SKELMIR_KILL_CYCLES");
  const int cycles = cycles_text != nullptr ? std::max(1, std::atoi(cycles_text)) : 6;
  constexpr int kRecords = 50;
  PrepareSource();
  std::string credential;
  uint64_t next_sequence = 1;
  std::optional<httpserver::testing::Framed> pending;
  std::atomic<int64_t> acknowledged{0};
  std::mt19937 random(12345);
  // Sends the pending batch (framing the next one when none is pending)
  // until the server acknowledges it; false once the server is gone.
  auto deliver_one = [&]() -> bool {
    if (!pending) {
      pending = httpserver::testing::Frame(
          httpserver::testing::LogBatch("web-1", "app.log", next_sequence, kRecords));
    }
    while (true) {
      auto ack = httpcore::Fetch(port_, httpserver::testing::FramedRequest(credential, *pending));
      if (!ack) return false;
      if (ack->status == 503) continue;
      EXPECT_EQ(ack->status, 202) << ack->body;
      EXPECT_EQ(Member(ack->body, "sequence"), std::to_string(next_sequence));
      if (ack->status != 202) return false;
      acknowledged += kRecords;
      ++next_sequence;
      pending.reset();
      return true;
    }
  };
  for (int cycle = 0;; ++cycle) {
    auto server = StartServer();
    if (credential.empty()) credential = Enroll();
    ASSERT_FALSE(credential.empty());
    if (cycle > 0) {
      // The batch in flight at the kill goes first: admitted once, or
      // answered as the replay it is.
      if (pending) {
        ASSERT_TRUE(deliver_one()) << "cycle " << cycle;
      }
      ASSERT_EQ(AwaitLogCount(acknowledged.load()), acknowledged.load()) << "cycle " << cycle;
    }
    if (cycle == cycles) {
      StopCleanly(*server);
      break;
    }
    const int64_t before = acknowledged.load();
    std::thread sender([&] {
      while (deliver_one()) {
      }
    });
    // Kill at a random moment after this run acknowledged something, so
    // that a slow start cannot make a cycle prove nothing.
    const auto acked_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (acknowledged.load() == before && std::chrono::steady_clock::now() < acked_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(acknowledged.load(), before) << "cycle " << cycle << " acknowledged nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    server->Signal(SIGKILL);
    sender.join();
    server->Wait();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(acknowledged.load(), cycles * kRecords);
}

// A raw loopback connection that sends `bytes` and then neither sends nor
// reads anything more; closed when destroyed.
class StalledConnection {
 public:
  StalledConnection(uint16_t port, const std::string& bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~StalledConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledConnection(const StalledConnection&) = delete;
  StalledConnection& operator=(const StalledConnection&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Room for a few hundred connections on both ends (the server inherits it).
void RaiseDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2048 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
}

// Connections that announce a body and never finish it, on the endpoints
// that read a body before any sign-in, delay nobody: health checks, a page
// and an authenticated ingest answer at once, and the stop still ends
// cleanly while they stay open.
TEST_F(ServerCommandTest, StalledBodiesDelayNoOtherRequestAndStopStillDrains) {
  RaiseDescriptorLimit();
  PrepareSource();
  auto server = StartServer();
  const std::string credential = Enroll();
  ASSERT_FALSE(credential.empty());

  const std::string json = "Content-Type: application/json\r\nOrigin: https://obs.example.com\r\n";
  const std::vector<std::string> heads = {
      "POST /api/v1/query/parse HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 100\r\n\r\n{",
      "POST /api/v1/session HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 100\r\n\r\n",
      "POST /login/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\ncsrf",
      "POST /api/v1/agent/enroll HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer skle1.x\r\n"
      "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
  };
  std::vector<std::unique_ptr<StalledConnection>> stalled;
  for (int i = 0; i < 256; ++i) {
    stalled.push_back(std::make_unique<StalledConnection>(port_, heads[i % heads.size()]));
    ASSERT_TRUE(stalled.back()->ok()) << i;
  }

  // A request held up by the stalled ones would wait for their 30 s read
  // timeout; the bound leaves a loaded machine room below it.
  auto timed = [this](const httpcore::ClientRequest& request) {
    auto started = std::chrono::steady_clock::now();
    auto res = httpcore::Fetch(port_, request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << request.target;
    return res;
  };
  for (int round = 0; round < 3; ++round) {
    auto health = timed({.method = "GET", .target = "/healthz"});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto page = timed({.method = "GET", .target = "/login/"});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto framed = httpserver::testing::Frame(
        httpserver::testing::LogBatch("web-1", "app.log", static_cast<uint64_t>(round + 1), 4));
    auto ack = timed(httpserver::testing::FramedRequest(credential, framed));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, 202) << ack->body;
  }
  // The stalled bodies get 5 s to finish, then are closed; waiting for them
  // and then the 20 s drain as well would take 25 s.
  auto started = std::chrono::steady_clock::now();
  StopCleanly(*server);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Wrong-password sign-ins flooding in on an escaped spelling of the sign-in
// path are sign-ins like any other: they wait for the threads that derive
// passwords, and health checks and authenticated ingest beside them answer
// at once. (On the main pool, 96 concurrent derivations would hold every
// health check and ingest batch for many seconds.)
TEST_F(ServerCommandTest, SignInFloodOnAnEscapedPathDelaysNoOtherRequest) {
  RaiseDescriptorLimit();
  PrepareSource();
  auto server = StartServer();
  const std::string credential = Enroll();
  ASSERT_FALSE(credential.empty());

  auto sign_in = [](const std::string& target) {
    return httpcore::ClientRequest{
        .method = "POST",
        .target = target,
        .headers = {{"Origin", "https://obs.example.com"}, {"Content-Type", "application/json"}},
        .body = R"({"identifier":"nobody","password":"not the password"})"};
  };
  for (const char* target : {"/api/v1/session", "/api/v1/%73ession"}) {
    auto refused = httpcore::Fetch(port_, sign_in(target));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << target << ": " << refused->body;
  }

  constexpr int kSenders = 96;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  const auto flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      while (!stop.load() && std::chrono::steady_clock::now() < flood_end) {
        auto res = httpcore::Fetch(port_, sign_in("/api/v1/%73ession"));
        if (!res || res->status != 401) ++wrong;
        ++answered;
      }
    });
  }
  // Every sender has a sign-in in the server before the measures begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The status of each answer (0 for none), checked once the flood ends.
  auto timed = [this](const httpcore::ClientRequest& request) {
    auto started = std::chrono::steady_clock::now();
    auto res = httpcore::Fetch(port_, request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
        << request.target;
    return res ? res->status : 0;
  };
  std::vector<int> health, ingest;
  for (int round = 0; round < 3; ++round) {
    health.push_back(timed({.method = "GET", .target = "/healthz"}));
    auto framed = httpserver::testing::Frame(
        httpserver::testing::LogBatch("web-1", "app.log", static_cast<uint64_t>(round + 1), 4));
    ingest.push_back(timed(httpserver::testing::FramedRequest(credential, framed)));
  }
  stop = true;
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(health, std::vector<int>(3, 200));
  EXPECT_EQ(ingest, std::vector<int>(3, 202));
  EXPECT_EQ(wrong.load(), 0) << "of " << answered.load();
  StopCleanly(*server);
}

// Framings a strict server refuses are answered 400; an absolute-form
// target naming the server itself is served as its path.
TEST_F(ServerCommandTest, AmbiguousFramingsAreRefused) {
  auto server = StartServer();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"coding list", "POST /api/v1/query/parse HTTP/1.1\r\nHost: x\r\n"
                      "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"identity coding", "POST /api/v1/query/parse HTTP/1.1\r\nHost: x\r\n"
                          "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"two Host lines", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"folded line", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n  b\r\n\r\n", 400},
      {"foreign authority", "GET http://elsewhere.example/healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400},
      {"own authority", "GET http://" + host + "/healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = httpcore::Client::Connect(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SendRaw(c.request));
    auto res = client->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 400) {
      EXPECT_TRUE(client->PeerClosed());
    } else {
      EXPECT_EQ(res->body, "ok\n");
    }
  }
  StopCleanly(*server);
}

// A field of a process's /proc status ("VmRSS", "VmHWM") in bytes; -1 when
// it cannot be read.
int64_t ProcStatusBytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      auto kib = base::ParseInt64(base::TrimSpace(line.substr(field.size() + 1, line.size() - field.size() - 4)));
      return kib ? *kib * 1024 : -1;
    }
  }
  return -1;
}

// Starts the process's peak resident size (VmHWM) afresh from its current
// one.
bool ResetPeakResident(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// A length-delimited protobuf field.
std::string Delimited(int field, const std::string& payload) {
  std::string out(1, static_cast<char>(field << 3 | 2));
  for (uint64_t n = payload.size(); ; n >>= 7) {
    out += static_cast<char>(n >= 0x80 ? (n & 0x7f) | 0x80 : n);
    if (n < 0x80) break;
  }
  return out + payload;
}

// An OTLP logs or traces request of one resource and one scope filled with
// empty records (two bytes each) up to about `bytes`.
std::string EmptyRecordsRequest(size_t bytes) {
  std::string records;
  while (records.size() + 2 + 16 <= bytes) records += std::string("\x12\x00", 2);
  return Delimited(1, Delimited(2, records));
}

// A native batch whose records are empty objects, up to about `bytes`.
std::string EmptyRecordsBatch(size_t bytes) {
  std::string out =
      R"({"version":1,"source_id":"web-1","stream_id":"app.log","sequence":1,)"
      R"("observed_at":"2024-05-01T10:00:00Z","signal":"logs","records":[{})";
  while (out.size() + 3 + 2 <= bytes) out += ",{}";
  return out + "]}";
}

// Hostile ingest bodies (OTLP requests of empty spans or log records, a
// native batch of empty records, each as large as the body limit allows)
// arrive eight at once. Each burst may take the server's memory no
// further than a small multiple of what it received, and once the bursts
// are over its resident memory returns close to where it was.
TEST_F(ServerCommandTest, HostileIngestBurstsCostMemoryInProportionAndGiveItBack) {
#ifdef __SANITIZE_THREAD__
  // The thread checker's shadow memory and its own allocator grow with every
  // access, so resident memory says nothing about the server's own use.
  GTEST_SKIP() << "measures resident memory; needs a build without the thread checker";
#endif
  PrepareSource();
  // The sanitizer's quarantine would keep every freed block on purpose.
  BackgroundSkelmir server(dir_.path(), {"server", "-config=" + config_},
                           {{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}});
  ASSERT_TRUE(server.WaitListening(port_)) << server.Wait(1).err;
  const std::string credential = Enroll();
  ASSERT_FALSE(credential.empty());
  constexpr int kConcurrent = 8;
  constexpr size_t kBodyBytes = 1 << 20;  // the configured body limit
  struct Burst {
    const char* target;
    const char* type;
    std::string body;
    int status;
    int64_t bound;  // peak growth over bytes received
  } bursts[] = {
      // Protobuf is decoded one record at a time: the bodies themselves.
      {"/v1/traces", "application/x-protobuf", EmptyRecordsRequest(kBodyBytes), 400, 6},
      {"/v1/logs", "application/x-protobuf", EmptyRecordsRequest(kBodyBytes), 400, 6},
      // JSON is parsed into a document of about fifteen times the text.
      {"/api/v1/ingest/native", "application/json", EmptyRecordsBatch(kBodyBytes), 422, 30},
  };
  const int64_t idle = ProcStatusBytes(server.pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  for (int round = 0; round < 2; ++round) {
    for (const Burst& burst : bursts) {
      const int64_t before = ProcStatusBytes(server.pid(), "VmRSS");
      ASSERT_TRUE(ResetPeakResident(server.pid()));
      std::vector<std::thread> senders;
      std::atomic<int> answered{0};
      for (int i = 0; i < kConcurrent; ++i) {
        senders.emplace_back([&] {
          auto res = httpcore::Fetch(port_, {.method = "POST",
                                             .target = burst.target,
                                             .headers = {{"Authorization", "Bearer " + credential},
                                                         {"Content-Type", burst.type}},
                                             .body = burst.body});
          EXPECT_TRUE(res);
          if (!res) return;
          EXPECT_EQ(res->status, burst.status) << burst.target << " " << res->body;
          ++answered;
        });
      }
      for (auto& t : senders) t.join();
      ASSERT_EQ(answered.load(), kConcurrent);
      const int64_t peak = ProcStatusBytes(server.pid(), "VmHWM");
      const int64_t received = kConcurrent * static_cast<int64_t>(burst.body.size());
      // Decoding empty records used to take about a hundred times the body.
      EXPECT_LT(peak - before, burst.bound * received)
          << burst.target << ": " << (peak - before) << " bytes for " << received;
    }
  }
  // Back near idle: polled, as the last answer may leave before the memory.
  int64_t now = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    now = ProcStatusBytes(server.pid(), "VmRSS");
    if (now <= idle + 16 * static_cast<int64_t>(kBodyBytes)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(now, idle + 16 * static_cast<int64_t>(kBodyBytes)) << "idle " << idle;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().status, 0);
}

// Records with many small attributes hold far more memory than their
// projected text: a query that keeps 4,000 of them needs tens of
// megabytes, although their rows scan as under five. With a 16 MB memory
// budget such a query is refused with the budget error, while a listing
// that reads only its first rows still answers.
TEST_F(ServerCommandTest, QueryMemoryBudgetCountsWhatTheQueryHolds) {
  PrepareSource();
  auto server = StartServer();
  const std::string credential = Enroll();
  ASSERT_FALSE(credential.empty());
  constexpr int kBatches = 4;
  constexpr int kRecords = 1000;
  for (int b = 1; b <= kBatches; ++b) {
    model::Batch batch = httpserver::testing::LogBatch("web-1", "app.log", b, kRecords);
    for (auto& record : batch.records) {
      for (int a = 0; a < 60; ++a) record.attributes[base::Sprintf("k%02d", a)] = "v";
    }
    auto ack = httpcore::Fetch(
        port_, httpserver::testing::FramedRequest(credential, httpserver::testing::Frame(batch)));
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->status, 202) << ack->body;
  }
  ASSERT_EQ(AwaitLogCount(kBatches * kRecords), kBatches * kRecords);
  StopCleanly(*server);

  std::string text = ReadFile(config_);
  const std::string budget = R"("max_memory_bytes":100000000)";
  ASSERT_NE(text.find(budget), std::string::npos);
  text.replace(text.find(budget), budget.size(), R"("max_memory_bytes":16000000)");
  const std::string tight = dir_.Path("tight.json");
  config::WriteTestFile(tight, text);
  auto query = [&](const std::string& q) {
    return Skelmir({"query", "-config=" + tight, actor_, org_}, q);
  };
  Outcome sorted = query("logs | sort name | limit 10");
  EXPECT_NE(sorted.status, 0) << sorted.out;
  EXPECT_NE(sorted.err.find("query execution budget exceeded"), std::string::npos) << sorted.err;
  Outcome listing = query("logs | limit 10");
  EXPECT_EQ(listing.status, 0) << listing.err;
}

}  // namespace
}  // namespace skelmir::cmd
