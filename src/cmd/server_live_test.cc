// The server command with live-update streams open: a stop ends them and
// still drains cleanly.
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "cmd/commands_testutil.h"
#include "cmd/server_testutil.h"
#include "config/config_testutil.h"
#include "httpcore/client.h"
#include "identity/services.h"

namespace skelmir::cmd {
namespace {

constexpr char kPassword[] = "correct horse battery staple";

class ServerLiveTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    port_ = FreePort();
    config::WriteTestFile(config_, ServerJsonOnPort(data_, port_));
  }

  uint16_t port_ = 0;
};

TEST_F(ServerLiveTest, StopEndsOpenStreamsAndDrainsCleanly) {
  BackgroundSkelmir server(dir_.path(), {"server", "-config=" + config_});
  ASSERT_TRUE(server.WaitListening(port_)) << server.Wait(1).err;

  // A user with a personal organization, made beside the running server
  // as an operator command would, then signed in.
  std::string organization_id;
  {
    auto identity = identity::Services::Open(data_);
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    auto user = (*identity)->ProvisionUser(base::Context(), "alice", "alice@example.com", "Alice",
                                           kPassword, false);
    ASSERT_TRUE(user.has_value()) << user.error().message();
    organization_id = user->organization.id;
    ASSERT_TRUE((*identity)->Close().has_value());
  }
  auto session = httpcore::Fetch(
      port_, {.method = "POST",
              .target = "/api/v1/session",
              .headers = {{"Origin", "https://obs.example.com"}},
              .body = std::string(R"({"identifier":"alice","password":")") + kPassword + "\"}"});
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ(session->status, 200) << session->body;
  std::string cookie = session->headers.Get("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));

  // Two open streams.
  std::vector<httpcore::Client> streams;
  for (const char* view : {"overview", "incidents"}) {
    auto stream = httpcore::Client::Connect(port_);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(stream
                    ->SendRaw("GET /app/events?organization=" + organization_id + "&view=" + view +
                              " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n")
                    .has_value());
    auto head = stream->ReadHead();
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(head->status, 200);
    ASSERT_EQ(stream->ReadUntil("\n\n").value_or(""), "event: ready\ndata: {}\n\n");
    streams.push_back(std::move(*stream));
  }
  // And a request in flight: its body is half sent.
  auto in_flight = httpcore::Client::Connect(port_);
  ASSERT_TRUE(in_flight.has_value());
  const std::string body = R"({"identifier":"nobody","password":"not the password"})";
  ASSERT_TRUE(in_flight
                  ->SendRaw("POST /api/v1/session HTTP/1.1\r\nHost: x\r\n"
                            "Origin: https://obs.example.com\r\nExpect: 100-continue\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10))
                  .has_value());
  // The interim answer shows the request has reached its handler.
  auto interim = in_flight->Read();
  ASSERT_TRUE(interim.has_value());
  ASSERT_EQ(interim->status, 100);

  // Waiting for the streams would take the whole 20 s drain; the bound
  // leaves a loaded machine room below it.
  auto stopped = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  for (httpcore::Client& stream : streams) EXPECT_TRUE(stream.PeerClosed(15000));
  ASSERT_TRUE(in_flight->SendRaw(body.substr(10)).has_value());
  auto answer = in_flight->Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401) << answer->body;
  Outcome o = server.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(15));
  EXPECT_EQ(o.status, 0) << o.err;
  std::string err = o.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  EXPECT_TRUE(err.substr(err.rfind('\n') + 1).ends_with(" skelmir server stopped")) << o.err;
}

}  // namespace
}  // namespace skelmir::cmd
