/*
 * Drives the client's URL and credential checks, its batch and transition deliveries, and its
 * enroll and revoke calls, mostly against a local TLS server. The builders near the top supply one
 * fixed batch and one fixed transition, and the JSON helpers derive matching acknowledgements from
 * them, so a refusal case needs to alter just one detail. Server handlers capture test variables
 * by reference, and a test steers the next answer by changing such a variable between calls.
 * Afterwards the tests compare error texts, the requests the server recorded and, for the fixture
 * at the end, the number of connections opened.
 */
#include "agentclient/client.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agentclient/tls_server_testutil.h"
#include "base/crypto.h"
#include "model/canonical.h"

namespace skelmir::agentclient {
namespace {

using testing::CapturedRequest;
using testing::HttpAnswer;
using testing::KeptAnswer;
using testing::TlsServer;

// The source ID here is "web.01", which itself contains a dot, so deliveries run with a credential
// that cannot be split at its first inner dot.
const std::string kCredential = "skl1.web.01." + std::string(64, 'a');
const std::string kToken = "skle1." + std::string(64, 'b');

// Every field is fixed, so the digest and the encoding are the same on each call. The source ID
// matches the one in kCredential, and sequence 7 is the value that RefusedAnswers changes to 8 to
// get a mismatch.
model::Batch MakeBatch() {
  model::Batch b;
  b.version = 1;
  b.source_id = "web.01";
  b.stream_id = "caddy.access";
  b.sequence = 7;
  b.observed_at = base::Time::Date(2026, 3, 4, 5, 6, 7, 0);
  b.signal = "logs";
  model::Observation o;
  o.timestamp = base::Time::Date(2026, 3, 4, 5, 6, 0, 0);
  o.name = "caddy.http.request";
  o.body = "GET /";
  b.records.push_back(o);
  return b;
}

// Builds an acknowledgement that agrees with `b` except where the caller wants otherwise.
// `batch_digest` is passed in so that a test can damage it, while the separate `digest` is a
// filler of 64 characters. `extra` lands just before the closing brace and must bring its own
// leading comma, as in ",\"x\":1".
std::string AckJson(const model::Batch& b, std::string batch_digest, std::string extra = "") {
  return "{\"source_id\":\"" + b.source_id + "\",\"stream_id\":\"" + b.stream_id +
         "\",\"sequence\":" + std::to_string(b.sequence) + ",\"digest\":\"" +
         std::string(64, 'c') + "\",\"batch_digest\":\"" + batch_digest +
         "\",\"duplicate\":false" + extra + "}";
}

model::AlertTransition MakeTransition() {
  model::AlertTransition t;
  t.version = 1;
  t.rule_id = "errors";
  t.rule_revision = 3;
  t.agent_epoch = std::string(32, 'e');
  t.sequence = 4;
  t.stream_id = "caddy.access";
  t.batch_sequence = 7;
  t.segment_digest = std::string(64, 'c');
  t.window_start = base::Time::Date(2026, 3, 4, 5, 0, 0, 0);
  t.window_end = t.window_start;
  t.observed_at = t.window_start;
  t.state = "matched";
  return t;
}

// The revision is a parameter so that a test can acknowledge another one than was sent, while the
// digest still comes from `t` itself. With revision 2 for the transition of revision 3, the
// revision is therefore the sole difference. The result of Digest is dereferenced unchecked, so
// `t` must be a transition that has one.
std::string TransitionAckJson(const model::AlertTransition& t, int64_t revision) {
  return "{\"source_id\":\"web.01\",\"rule_id\":\"" + t.rule_id + "\",\"rule_revision\":" +
         std::to_string(revision) + ",\"agent_epoch\":\"" + t.agent_epoch +
         "\",\"sequence\":" + std::to_string(t.sequence) + ",\"digest\":\"" + *t.Digest() +
         "\",\"duplicate\":true}";
}

// Names the server's own CA file as the trust bundle. A client built without it falls back to
// SSL_CERT_FILE or the system's roots, which is what the last part of RefusedAnswers relies on.
Transport TrustServer(const TlsServer& server) { return Transport{.ca_file = server.ca_file()}; }

TEST(ClientFormsTest, Origins) {
  struct Case {
    std::string url;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"https://example.net", "https://example.net"},
      {"https://example.net:8443/", "https://example.net:8443"},
      {"HTTPS://example.net", "HTTPS://example.net"},
      {"http://example.net", ""},
      {"https://u@example.net", ""},
      {"https://example.net/api", ""},
      {"https://example.net/?a", ""},
      {"https://example.net/#f", ""},
      {"https://", ""},
      {"example.net", ""},
  };
  for (const Case& c : cases) {
    auto got = CheckOrigin(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), "server URL must be an absolute HTTPS origin");
    } else {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The accepted cases fix where the source ID ends: "skl1.a.b.c.<secret>" gives "a.b.c", so dots
// belong to the ID and the secret is what follows the last separator. The refused ones vary one
// part at a time: length, a tab or slash in the ID, a missing ID, a misplaced secret and another
// prefix.
TEST(ClientFormsTest, Credentials) {
  const std::string secret(64, 'a');
  struct Case {
    std::string credential;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"skl1.web-01." + secret, "web-01"},
      {"skl1.a.b.c." + secret, "a.b.c"},
      {std::string("skl1.w.") + std::string(40, 'a'), ""},  // 47 bytes
      {"skl1.web\t01." + secret, ""},
      {"skl1." + secret, ""},
      {"skl1.web-01.x" + secret + ".", ""},
      {"skl2.web-01." + secret, ""},
      {"skl1.we/b." + secret, ""},
  };
  for (const Case& c : cases) {
    auto got = SourceIdFromCredential(c.credential);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.credential;
      EXPECT_EQ(got.error().message(), "invalid source credential");
      // The URL is a valid origin, so it is the credential that makes New fail. This shows that
      // New applies the same check as SourceIdFromCredential.
      EXPECT_FALSE(Client::New("https://h", c.credential));
    } else {
      ASSERT_TRUE(got) << c.credential;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The reverse of the check in the loop: the credential is good and the plain HTTP scheme alone
  // causes the refusal.
  auto plain = Client::New("http://127.0.0.1:1", kCredential);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "server URL must be an absolute HTTPS origin");
}

TEST(ClientFormsTest, SafeCause) {
  // The literal is split because a hex escape takes in all hex digits that follow, so "\x7fc"
  // would be read as one escape. The newline and the DEL byte each become a space.
  EXPECT_EQ(SafeCause("a\nb\x7f" "c"), "a b c");
  // Nothing but blanks is left once the control characters are replaced, so a fixed text stands in
  // and the cause is never empty.
  EXPECT_EQ(SafeCause(" \r\n "), "transport error");
  EXPECT_EQ(SafeCause(std::string(300, 'x')), std::string(256, 'x'));
  // Characters, not bytes, are counted.
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xc3\xa4";
  // Each umlaut takes two bytes in UTF-8, so the 300 characters fill 600 bytes. The limit of 256
  // characters keeps 512 of them and cannot cut a character in half.
  EXPECT_EQ(SafeCause(umlauts), umlauts.substr(0, 512));
}

TEST(ClientSendTest, DeliversAndChecksAcknowledgement) {
  model::Batch batch = MakeBatch();
  std::string digest = *batch.Digest();
  TlsServer server([&](const CapturedRequest&) { return HttpAnswer(202, AckJson(batch, digest)); });
  // The trailing slash is deliberate: the target checked below must still begin with a single
  // slash.
  auto client = Client::New(server.origin() + "/", kCredential, TrustServer(server));
  ASSERT_TRUE(client) << client.error().message();
  auto ack = client->Send(base::Context::Background(), batch);
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(ack->batch_digest, digest);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const CapturedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v2/ingest/native");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer " + kCredential);
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("accept"), "application/json");
  EXPECT_EQ(r.body, *model::EncodeBatch(batch));
  // Adding the bool counts the headers with this prefix. The names are compared in lower case, as
  // they are in the lookups above. A header added to or dropped from the envelope changes the
  // expected 10.
  size_t envelope_headers = 0;
  for (const auto& [name, value] : r.headers) envelope_headers += name.starts_with("skelmir-");
  EXPECT_EQ(envelope_headers, 10u);

  // A batch the caller encoded already goes out as the same request.
  ack = client->SendEncoded(base::Context::Background(), batch, *model::EncodeBatch(batch), digest);
  ASSERT_TRUE(ack) << ack.error().message();
  auto both = server.requests();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].body, both[0].body);
  EXPECT_EQ(both[1].headers, both[0].headers);
}

// Each answer is wrong in one respect, and the message tells which check caught it. A complete
// acknowledgement under status 200 is still refused, a digest in capitals does not match, and
// neither does one that lacks its first two characters. In the last case the 70000 spaces exceed
// the 65536 bytes that are read, so only blanks reach the parser.
TEST(ClientSendTest, RefusedAnswers) {
  model::Batch batch = MakeBatch();
  std::string digest = *batch.Digest();
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  model::Batch other = batch;
  other.sequence = 8;
  struct Case {
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {HttpAnswer(200, AckJson(batch, digest)), "ingestion returned HTTP 200"},
      {HttpAnswer(307, "", "Location: https://elsewhere/\r\n"),
       "ingestion request failed (redirect refused)"},
      {HttpAnswer(202, AckJson(batch, digest, ",\"x\":1")), "invalid ingestion acknowledgement"},
      {HttpAnswer(202, AckJson(batch, digest) + "{}"), "ingestion acknowledgement has trailing data"},
      {HttpAnswer(202, AckJson(batch, upper)), "ingestion acknowledgement does not match batch"},
      {HttpAnswer(202, AckJson(other, digest)), "ingestion acknowledgement does not match batch"},
      {HttpAnswer(202, AckJson(batch, digest.substr(2))),
       "ingestion acknowledgement does not match batch"},
      // The value ends after the first 64 KiB: never read, so invalid.
      {HttpAnswer(202, std::string(70000, ' ') + AckJson(batch, digest)),
       "invalid ingestion acknowledgement"},
  };
  size_t i = 0;
  // The handler reads the loop's own `i`, so the answer served and the message expected come from
  // the same case. This holds because each Send finishes before `i` moves on.
  TlsServer server([&](const CapturedRequest&) { return cases[i].answer; });
  auto client = Client::New(server.origin(), kCredential, TrustServer(server));
  ASSERT_TRUE(client);
  for (; i < std::size(cases); ++i) {
    auto ack = client->Send(base::Context::Background(), batch);
    ASSERT_FALSE(ack) << i;
    EXPECT_EQ(ack.error().message(), cases[i].want) << i;
  }
  // A server without a trusted certificate fails as transport, with a cause.
  auto untrusted = Client::New(server.origin(), kCredential);
  ASSERT_TRUE(untrusted);
  // The loop left `i` one past the last case. Resetting it keeps the handler's index valid should
  // a request get through after all.
  i = 0;
  auto ack = untrusted->Send(base::Context::Background(), batch);
  ASSERT_FALSE(ack);
  // Only the start is compared, since the cause in the brackets is the transport's own text and
  // can vary. The message must still fit on one line.
  EXPECT_TRUE(ack.error().message().starts_with("ingestion request failed (")) << ack.error().message();
  EXPECT_EQ(ack.error().message().find('\n'), std::string::npos);
}

TEST(ClientTransitionTest, DeliversAndChecksAcknowledgement) {
  model::AlertTransition t = MakeTransition();
  auto ack_json = [&](int64_t revision) { return TransitionAckJson(t, revision); };
  // After the first answer: each refusal, and whether it marks the
  // transition as refused for good (dropped) rather than to be retried.
  struct Refusal {
    std::string answer;
    std::string message;
    bool refused;
  };
  // The sent transition has revision 3, so acknowledging revision 2 is a mismatch. Among the
  // statuses here only 409 and 422 mark the transition as refused; 401, 408, 429 and 503 leave it
  // to be retried, as do the mismatch and the redirect.
  const std::vector<Refusal> refusals = {
      {HttpAnswer(202, ack_json(2)), "source alert transition acknowledgement does not match transition", false},
      {HttpAnswer(409, "{}"), "source alert transition returned HTTP 409", true},
      {HttpAnswer(422, "{}"), "source alert transition returned HTTP 422", true},
      {HttpAnswer(401, "{}"), "source alert transition returned HTTP 401", false},
      {HttpAnswer(408, "{}"), "source alert transition returned HTTP 408", false},
      {HttpAnswer(429, "{}"), "source alert transition returned HTTP 429", false},
      {HttpAnswer(503, "{}"), "source alert transition returned HTTP 503", false},
      {HttpAnswer(302, "", "Location: /x\r\n"), "source alert transition request failed", false},
  };
  std::string answer = HttpAnswer(202, ack_json(3));
  // Returns a copy of whatever `answer` holds at that moment, so the loop below switches answers
  // by assigning to it between sends.
  TlsServer server([&](const CapturedRequest&) { return answer; });
  auto client = Client::New(server.origin(), kCredential, TrustServer(server));
  ASSERT_TRUE(client);
  auto ok = client->SendAlertTransition(base::Context::Background(), t);
  ASSERT_TRUE(ok) << ok.error().message();
  // An acknowledgement marked as a duplicate counts as a successful delivery, so sending a
  // transition again after a lost answer does not end in an error.
  EXPECT_TRUE(ok->duplicate);
  for (const Refusal& r : refusals) {
    answer = r.answer;
    auto got = client->SendAlertTransition(base::Context::Background(), t);
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().message(), r.message);
    EXPECT_EQ(got.error().Is(agent::ErrTransitionRefused), r.refused) << r.message;
  }
  auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "/api/v1/agent/alert-transition");
  EXPECT_EQ(requests[0].body, *model::EncodeAlertTransition(t));
}

TEST(ClientEnrollTest, EnrollAndRevoke) {
  std::string credential = "skl1.web-02." + std::string(64, 'f');
  // Served strictly in this order, one for each request: four enrollments, then two revocations.
  // The third pairs source "web-03" with a credential for "web-02" and must fail as an invalid
  // credential. The fourth has a stray "1" after the object and no credential, and the trailing
  // data is what gets reported.
  std::vector<std::string> answers = {
      HttpAnswer(201, "{\"source_id\":\"web-02\",\"credential\":\"" + credential + "\"}"),
      HttpAnswer(200, "{}"),
      HttpAnswer(201, "{\"source_id\":\"web-03\",\"credential\":\"" + credential + "\"}"),
      HttpAnswer(201, "{\"source_id\":\"web-02\"} 1"),
      HttpAnswer(204, ""),
      HttpAnswer(200, ""),
  };
  size_t i = 0;
  TlsServer server([&](const CapturedRequest&) { return answers[i++]; });
  Transport transport = TrustServer(server);
  auto ctx = base::Context::Background();
  auto enrolled = Enroll(ctx, server.origin(), kToken, transport);
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->source_id, "web-02");
  EXPECT_EQ(enrolled->credential, credential);
  for (const char* want : {"enrollment returned HTTP 200", "invalid source credential",
                           "enrollment response has trailing data"}) {
    auto got = Enroll(ctx, server.origin(), kToken, transport);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }
  // Revocation succeeds on 204 alone; the same call answered with 200 is an error just below.
  EXPECT_TRUE(RevokeSource(ctx, server.origin(), credential, transport));
  auto refused = RevokeSource(ctx, server.origin(), credential, transport);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "source revocation returned HTTP 200");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/agent/enroll");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[4].method, "DELETE");
  EXPECT_EQ(requests[4].target, "/api/v1/agent/source");
  EXPECT_EQ(requests[4].headers.at("authorization"), "Bearer " + credential);
  // The revocation sets no Accept header, and libcurl would add its own default. Exchange
  // suppresses that with an empty "Accept:" line, so the server must see none.
  EXPECT_EQ(requests[4].headers.count("accept"), 0u);

  // Dropping the first character breaks the "skle1." prefix. The list of answers is used up by
  // now, so the token has to be refused before a request goes out.
  auto bad_token = Enroll(ctx, server.origin(), kToken.substr(1), transport);
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().message(), "invalid enrollment token");
}

// The server answers every request on a connection it keeps open.
class ClientConnectionTest : public ::testing::Test {
 protected:
  // Chooses by target, so one server can serve both kinds of delivery. It only reads constant
  // members, which lets handlers for several connections call it at once.
  std::string Answer(const CapturedRequest& r) {
    if (r.target == "/api/v1/agent/alert-transition") {
      return KeptAnswer(202, TransitionAckJson(transition_, transition_.rule_revision));
    }
    return KeptAnswer(202, AckJson(batch_, digest_));
  }
  base::Result<storage::Ack> Send(Client& client) {
    return client.Send(base::Context::Background(), batch_);
  }

  const model::Batch batch_ = MakeBatch();
  // Computed from `batch_`, which must stay declared above it because members are initialised in
  // declaration order.
  const std::string digest_ = *batch_.Digest();
  const model::AlertTransition transition_ = MakeTransition();
};

// Batches and transitions go over the same connection: four requests, one of them refused, and
// still a connection count of 1.
TEST_F(ClientConnectionTest, RequestsShareOneConnection) {
  bool refuse = false;
  TlsServer server([&](const CapturedRequest& r) {
    // std::exchange clears the flag as it reads it, so exactly one request is refused and the
    // following Send is answered normally.
    return std::exchange(refuse, false) ? KeptAnswer(503, "{}") : Answer(r);
  });
  auto client = Client::New(server.origin(), kCredential, TrustServer(server));
  ASSERT_TRUE(client);
  ASSERT_TRUE(Send(*client));
  ASSERT_TRUE(client->SendAlertTransition(base::Context::Background(), transition_));
  // A refusal read whole leaves the connection as it was.
  refuse = true;
  auto refused = Send(*client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ingestion returned HTTP 503");
  ASSERT_TRUE(Send(*client));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 1);
}

// Covers both moments at which a kept connection can turn out to be dead: before the next request
// starts, and just as it arrives. Either way the caller sees a success and the server a second
// connection.
TEST_F(ClientConnectionTest, PeerClosingTheConnectionDoesNotFailADelivery) {
  struct Case {
    const char* name;
    bool close_idle;          // the front closes idle connections between requests
    bool close_on_next = false;  // the server closes as the next request arrives
  };
  const Case cases[] = {
      {.name = "closed while idle", .close_idle = true},
      {.name = "closed as the request arrived", .close_idle = false, .close_on_next = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seen = 0;
    TlsServer server([&](const CapturedRequest& r) {
      ++seen;
      // The first request gets an answer so that the connection is kept. The second arrival is
      // dropped without a byte, and the repeat on a new connection raises `seen` to 3 and is
      // answered.
      return c.close_on_next && seen == 2 ? std::string(testing::kCloseWithoutAnswer) : Answer(r);
    });
    auto client = Client::New(server.origin(), kCredential, TrustServer(server));
    ASSERT_TRUE(client);
    ASSERT_TRUE(Send(*client));
    if (c.close_idle) server.CloseConnections();
    auto again = Send(*client);
    ASSERT_TRUE(again) << again.error().message();
    // Two is expected in both cases, so the arrival that was dropped without an answer is not
    // counted as a request.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 2);
  }
}

// In each case the first Send opens a connection, the second fails on it, and the third must open
// another, hence the count of 2. For the long body, 65536 of the 70000 bytes are read and 4464 are
// left over, which would otherwise be taken for the start of the next answer.
TEST_F(ClientConnectionTest, FailedExchangeClosesTheConnection) {
  struct Case {
    std::string answer;
    std::string want;  // the failure's message begins with this
    bool stall = false;  // the server answers only after the request's deadline
  };
  const Case cases[] = {
      // The redirect is read whole; its connection would be usable.
      {KeptAnswer(307, "", "Location: https://elsewhere/\r\n"),
       "ingestion request failed (redirect refused)"},
      // The rest of the body would be read as the next answer.
      {KeptAnswer(202, std::string(70000, ' ')), "invalid ingestion acknowledgement"},
      {KeptAnswer(202, AckJson(batch_, digest_)), "ingestion request failed (", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    int seen = 0;
    TlsServer server([&](const CapturedRequest& r) {
      if (++seen != 2) return Answer(r);
      if (c.stall) std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return c.answer;
    });
    auto client = Client::New(server.origin(), kCredential, TrustServer(server));
    ASSERT_TRUE(client);
    ASSERT_TRUE(Send(*client));
    base::Context ctx;
    base::CancelFunc cancel;
    // The deadline of 150 ms lies well before the handler's 400 ms, so the request times out while
    // the server still waits. The other cases keep the default context and have no deadline.
    if (c.stall) std::tie(ctx, cancel) = base::WithTimeout(ctx, 150 * base::kMillisecond);
    auto failed = client->Send(ctx, batch_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(c.want)) << failed.error().message();
    auto again = Send(*client);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST_F(ClientConnectionTest, ConcurrentRequestsEachKeepAConnection) {
  // Equal to ConnectionPool::kMaxIdle. With more threads than that, a connection returned to a
  // full pool is closed and later replaced, and the bound checked at the end might no longer hold.
  constexpr int kThreads = 4;
  constexpr int kSendsEach = 5;
  TlsServer server([&](const CapturedRequest& r) { return Answer(r); });
  auto client = Client::New(server.origin(), kCredential, TrustServer(server));
  ASSERT_TRUE(client);
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Workers only count successes in the atomic. The comparison with 4 * 5 = 20 waits until all
      // threads are joined.
      for (int i = 0; i < kSendsEach; ++i) delivered += Send(*client).has_value();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(delivered, kThreads * kSendsEach);
  // Connections are reused: never more than requests in flight at once.
  EXPECT_LE(server.connections(), kThreads);
}

}  // namespace
}  // namespace skelmir::agentclient
