// The long-running commands as a user runs them: the built executable
// serving on a free loopback port, stopped with a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "cmd/commands_testutil.h"
#include "cmd/listen_address.h"
#include "cmd/periodic.h"
#include "cmd/server_testutil.h"
#include "config/config_testutil.h"
#include "httpcore/client.h"
#include "httpserver/httpserver_testutil.h"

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

TEST(RunEveryTest, OverrunCollapsesTicksAndCancelEndsTheLoop) {
  using Clock = std::chrono::steady_clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<Clock::time_point> starts;
  std::thread stopper;
  RunEvery(ctx, 50 * base::kMillisecond, [&, c = cancel] {
    starts.push_back(Clock::now());
    // The first run misses several ticks; the second follows at once.
    if (starts.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(180));
    if (starts.size() == 3) c();
  });
  ASSERT_EQ(starts.size(), 3u);
  const auto first_gap = starts[1] - starts[0];
  EXPECT_GE(first_gap, std::chrono::milliseconds(180));
  EXPECT_LT(first_gap, std::chrono::milliseconds(230));
  // Back on the original rate: the third run waits for the tick at 200 ms.
  EXPECT_GE(starts[2] - starts[0], std::chrono::milliseconds(195));
  EXPECT_LT(starts[2] - starts[0], std::chrono::milliseconds(300));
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
    config::WriteTestFile(config_, config::ValidServerJson(data_));
    std::string text = config::ValidServerJson(data_);
    const std::string from = "127.0.0.1:8080";
    text.replace(text.find(from), from.size(), "127.0.0.1:" + std::to_string(port_));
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
  Outcome boot = Admin({"admin", "bootstrap"},
                       {"-username=operator", "-email=op@example.com", "-display-name=Operator",
                        "-generate-password-file=" + dir_.Path("operator.password")});
  ASSERT_EQ(boot.status, 0) << boot.err;
  const std::string actor = "-actor-user-id=" + Member(boot.out, "user_id");
  const std::string org = "-organization-id=" + Member(boot.out, "personal_organization_id");
  const std::string project =
      "-project-id=" + Member(Ok({"admin", "project", "create"},
                                 {actor, org, "-slug=web", "-name=Web"}),
                              "project_id");
  const std::string env =
      "-environment-id=" + Member(Ok({"admin", "environment", "create"},
                                     {actor, org, project, "-slug=prod", "-name=Prod"}),
                                  "environment_id");
  const std::string service =
      "-service-id=" + Member(Ok({"admin", "service", "create"},
                                 {actor, org, project, env, "-slug=shop", "-name=Shop"}),
                              "service_id");
  const std::string token_file = dir_.Path("enroll.json");
  Ok({"admin", "enrollment", "create"},
     {actor, org, project, env, service, "-source-id=web-1", "-output-file=" + token_file});
  const std::string token = Member(ReadFile(token_file), "enrollment_token");

  auto server = StartServer();
  auto enrolled = httpcore::Fetch(
      port_, {.method = "POST",
              .target = "/api/v1/agent/enroll",
              .headers = {{"Authorization", "Bearer " + token}}});
  ASSERT_TRUE(enrolled);
  ASSERT_EQ(enrolled->status, 201) << enrolled->body;
  const std::string credential = Member(enrolled->body, "credential");
  ASSERT_FALSE(credential.empty()) << enrolled->body;
  for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
    auto framed = httpserver::testing::Frame(
        httpserver::testing::LogBatch("web-1", "app.log", sequence, 4));
    auto ack = httpcore::Fetch(port_, httpserver::testing::FramedRequest(credential, framed));
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->status, 202) << ack->body;
  }
  // The projector job makes them queryable within a couple of seconds.
  std::string rows;
  for (int attempt = 0; attempt < 100; ++attempt) {
    Outcome q = Skelmir({"query", "-config=" + config_, actor, org}, "logs | summarize count()");
    ASSERT_EQ(q.status, 0) << q.err;
    rows = Member(q.out, "rows");
    if (rows == R"([["12"]])") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rows, R"([["12"]])");
  StopCleanly(*server);
}

}  // namespace
}  // namespace skelmir::cmd
