/*
 * Posts OTLP protobuf messages to a running server and follows each batch through the HTTP answer,
 * the published refresh, the stream sequence and a query. The builders make small valid messages
 * stamped just before the present, the fixture enrolls one source and wraps a message in a
 * request, and the tests then bend that request or its bytes. Effects are read through publisher_
 * and store_, which a refused request must leave as they were. Changed options are applied by
 * Restart. The probe of the logs stream adds a batch of its own, so where a test calls it matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "base/clock.h"
#include "httpserver/httpserver_testutil.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "query/parse.h"
#include "testutil/gzip.h"

namespace skelmir::httpserver {
namespace {

using testutil::Gzip;
using testing::Problem;
using testing::ServerTest;
namespace logs_collector = ::opentelemetry::proto::collector::logs::v1;
namespace metrics_collector = ::opentelemetry::proto::collector::metrics::v1;
namespace trace_collector = ::opentelemetry::proto::collector::trace::v1;

// Real time is needed because the store refuses records stamped far from the present; the builders
// below subtract a second or two so that nothing lies in the future.
uint64_t NowNanos() { return *base::RealClock().Now().UnixNano(); }

// One log record named `event` with a body padded to `body_bytes`.
std::string LogsBody(const std::string& event, size_t body_bytes = 5) {
  logs_collector::ExportLogsServiceRequest request;
  auto* resource_logs = request.add_resource_logs();
  auto* kv = resource_logs->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("checkout");
  auto* record = resource_logs->add_scope_logs()->add_log_records();
  // The time is a fixed-width field in OTLP, so a later clock reading never changes the size of
  // the message; the test that pads a body to an exact size relies on that.
  record->set_time_unix_nano(NowNanos() - 1'000'000'000);
  record->set_event_name(event);
  record->mutable_body()->set_string_value(std::string(body_bytes, 'b'));
  return request.SerializeAsString();
}

std::string TracesBody() {
  trace_collector::ExportTraceServiceRequest request;
  auto* span = request.add_resource_spans()->add_scope_spans()->add_spans();
  // OTLP trace IDs are 16 bytes and span IDs 8, and IDs of zeros alone are invalid, hence the
  // nonzero filler bytes.
  span->set_trace_id(std::string(16, '\x01'));
  span->set_span_id(std::string(8, '\x02'));
  span->set_name("GET /cart");
  // The clock is read again for the end time, so the span lasts one second plus the moment between
  // the two readings.
  span->set_start_time_unix_nano(NowNanos() - 2'000'000'000);
  span->set_end_time_unix_nano(NowNanos() - 1'000'000'000);
  return request.SerializeAsString();
}

std::string MetricsBody() {
  metrics_collector::ExportMetricsServiceRequest request;
  auto* metric = request.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("queue.depth");
  auto* point = metric->mutable_gauge()->add_data_points();
  point->set_time_unix_nano(NowNanos() - 1'000'000'000);
  point->set_as_int(7);
  return request.SerializeAsString();
}

// Gives each test a server with one enrolled source; the notices its batches publish name the
// organization "org-test-1".
class OtlpIngestTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    credential_ = AddSource("web-01");
  }

  // Builds the request without sending it, so that a test can still edit headers, body or target
  // first.
  httpcore::ClientRequest Post(const std::string& signal, std::string body,
                               const std::string& encoding = "") {
    httpcore::ClientRequest r{
        "POST",
        "/v1/" + signal,
        {{"Authorization", "Bearer " + credential_}, {"Content-Type", "application/x-protobuf"}},
        std::move(body)};
    // Left out rather than sent empty, so the default request covers a missing Content-Encoding.
    if (!encoding.empty()) r.headers.emplace_back("Content-Encoding", encoding);
    return r;
  }

  // Stores one observation as the next batch of the source's OTLP logs
  // stream and returns the sequence it was given (0 on failure).
  uint64_t ProbeLogsSequence() {
    // Goes straight to the store with the credential, stream and signal of a logs post, so the
    // sequence is one more than the number of logs batches stored before. The probe uses that
    // sequence up: after two posts it returns 3, and a second probe would get 4.
    model::Observation probe;
    probe.timestamp = base::RealClock().Now().UTC().Add(-base::kSecond);
    probe.name = "probe";
    auto ack = store_->IngestAuto(base::Context(), credential_, "otlp-logs", "logs", {probe},
                                  base::RealClock().Now().UTC());
    // The error is read only when the check fails; an ack that holds a value has none to read.
    EXPECT_TRUE(ack.has_value()) << ack.error().message();
    return ack ? ack->sequence : 0;
  }

  // Set in SetUp; Post sends it as the bearer token and ProbeLogsSequence hands it to the store.
  std::string credential_;
};

TEST_F(OtlpIngestTest, EachSignalLandsInItsStreamAndIsQueryable) {
  for (auto [signal, body] :
       {std::pair<std::string, std::string>{"logs", LogsBody("checkout.completed")},
        {"traces", TracesBody()},
        {"metrics", MetricsBody()}}) {
    auto res = Do(Post(signal, body));
    ASSERT_EQ(res.status, 200) << signal << ": " << res.body;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/x-protobuf");
    // The success message has no field set and so serializes to zero bytes; the answer still
    // carries its protobuf type and an explicit length.
    EXPECT_EQ(res.headers.Get("Content-Length"), "0");
    EXPECT_EQ(res.body, "");
  }
  // A second logs batch, to show that the logs stream counts on by itself and is not moved by the
  // traces and metrics posts in between.
  EXPECT_EQ(Do(Post("logs", LogsBody("checkout.retried"))).status, 200);
  // One notice for each accepted batch, in the order of the posts; the second "logs" is not merged
  // with the first.
  EXPECT_EQ(publisher_.published(),
            (std::vector<std::pair<std::string, std::string>>{{"org-test-1", "logs"},
                                                              {"org-test-1", "traces"},
                                                              {"org-test-1", "metrics"},
                                                              {"org-test-1", "logs"}}));

  // Two posts made the logs stream's head 2, so the next batch is 3.
  EXPECT_EQ(ProbeLogsSequence(), 3u);

  (void)store_->ProjectPending(base::Context());
  // The query text has no limit of its own; 100 is the row maximum handed to the parser.
  auto ast = query::Parse("logs", 100);
  ASSERT_TRUE(ast.has_value()) << ast.error().message();
  // Empty project, environment and service leave the scope at the whole organization, and the
  // final true admits sensitive fields.
  query::Scope scope{"org-test-1", "", "", "", true};
  auto result = store_->Query(base::Context(), *ast, scope, testing::ValidOptions().query_budget,
                              base::RealClock().Now().UTC());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(result->ToJson().find("checkout.completed"), std::string::npos) << result->ToJson();
}

// Each case starts from the same valid logs request and applies its edit, so the status can be put
// down to that edit. An empty body is refused even though zero bytes are a valid encoding of an
// empty message, and the truncated case drops just the last four bytes, part of the gzip trailer,
// so all the data is there but the stream is not complete.
TEST_F(OtlpIngestTest, RequestsAnswerTheirStatus) {
  std::string valid = LogsBody("checkout.completed");
  std::string gzip = Gzip(valid);
  // Two members: the record split in the middle reads as one stream.
  std::string two_members = Gzip(valid.substr(0, 10)) + Gzip(valid.substr(10));
  std::string corrupt = gzip;
  // XOR with a nonzero value is sure to change the byte, whatever Gzip put there.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  using Edit = std::function<void(httpcore::ClientRequest&)>;
  // Replaces a header instead of adding a second one; an empty value only removes it, which is how
  // the cases without a credential or content type are made. Names are compared exactly, so they
  // must be spelled as Post spells them.
  auto header = [](const std::string& name, const std::string& value) -> Edit {
    return [=](httpcore::ClientRequest& r) {
      for (auto it = r.headers.begin(); it != r.headers.end();) {
        // erase returns the element after the removed one, so the iterator advances only when
        // nothing was erased.
        it = it->first == name ? r.headers.erase(it) : it + 1;
      }
      if (!value.empty()) r.headers.emplace_back(name, value);
    };
  };
  // The edits capture by copy because they run from the case table, after the call that made them
  // has returned.
  auto body = [](std::string b) -> Edit { return [=](httpcore::ClientRequest& r) { r.body = b; }; };
  auto both = [](Edit a, Edit b) -> Edit {
    return [=](httpcore::ClientRequest& r) {
      a(r);
      b(r);
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    int status;
    const char* title;  // nullptr for 200
  } cases[] = {
      {"identity", header("Content-Encoding", "identity"), 200, nullptr},
      {"mixed-case type", header("Content-Type", "Application/X-Protobuf"), 200, nullptr},
      {"gzip in capitals with a blank", both(header("Content-Encoding", "GZIP "), body(gzip)), 200,
       nullptr},
      {"multi-member gzip", both(header("Content-Encoding", "gzip"), body(two_members)), 200,
       nullptr},
      {"no credential", header("Authorization", ""), 401, "source authentication required"},
      {"enrollment token", header("Authorization", "Bearer skle1." + std::string(64, 'a')), 401,
       "source authentication required"},
      {"unknown credential", header("Authorization", "Bearer skl1.web-01." + std::string(64, 'a')),
       401, "source authentication required"},
      {"charset parameter", header("Content-Type", "application/x-protobuf; charset=utf-8"), 415,
       "OTLP protobuf content type required"},
      {"JSON", header("Content-Type", "application/json"), 415,
       "OTLP protobuf content type required"},
      {"no content type", header("Content-Type", ""), 415, "OTLP protobuf content type required"},
      {"brotli", header("Content-Encoding", "br"), 415, "unsupported OTLP content encoding"},
      {"empty gzip body", both(header("Content-Encoding", "gzip"), body("")), 400,
       "invalid OTLP request body"},
      {"corrupt gzip", both(header("Content-Encoding", "gzip"), body(corrupt)), 400,
       "invalid OTLP request body"},
      {"truncated gzip",
       both(header("Content-Encoding", "gzip"), body(gzip.substr(0, gzip.size() - 4))), 400,
       "invalid OTLP request body"},
      {"gzip with trailing bytes", both(header("Content-Encoding", "gzip"), body(gzip + "xx")), 400,
       "invalid OTLP request body"},
      {"empty body", body(""), 400, "invalid OTLP protobuf payload"},
      {"not protobuf", body("{\"resourceLogs\":[]}"), 400, "invalid OTLP protobuf payload"},
      {"logs sent as traces", [](auto& r) { r.target = "/v1/traces"; }, 400,
       "invalid OTLP protobuf payload"},
  };
  for (const Case& c : cases) {
    // A fresh request for each case keeps one edit from leaking into the next.
    auto request = Post("logs", valid);
    c.edit(request);
    auto res = Do(request);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // The whole problem body is compared, which tells apart refusals that share a status, such as
    // the two kinds of 415.
    if (c.title != nullptr) {
      EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.name;
    }
  }
}

// A message written as several occurrences is one message only when each
// occurrence is complete: a resource cut inside its attribute text "abcd"
// after "ab", with "cd" as a second occurrence after the records, is
// malformed, as is a scope whose name is cut likewise; nothing of them is
// stored. Parted between two fields, the resource is one resource.
TEST_F(OtlpIngestTest, OccurrencesCutInsideAFieldAreMalformed) {
  // Writes one length-delimited protobuf field by hand: a tag byte, a length byte, the payload.
  // Field 1 gives tag 0x0a and field 2 gives 0x12; the number must stay below 16 for the tag to
  // fit in one byte.
  auto field = [](int number, const std::string& payload) {
    // Every payload here is shorter than 128 bytes.
    return std::string{static_cast<char>(number << 3 | 2), static_cast<char>(payload.size())} +
           payload;
  };
  ::opentelemetry::proto::logs::v1::LogRecord record;
  record.set_time_unix_nano(NowNanos() - 1'000'000'000);
  record.set_event_name("checkout.completed");
  // The content of one scope entry: a record in field 2 and no scope description. It still needs
  // field(2, ...) around it to become part of a resource entry.
  const std::string scope = field(2, record.SerializeAsString());
  auto resource = [](const std::string& key, const std::string& value) {
    ::opentelemetry::proto::resource::v1::Resource r;
    auto* kv = r.add_attributes();
    kv->set_key(key);
    kv->mutable_value()->set_string_value(value);
    return r.SerializeAsString();
  };
  const std::string team = resource("team", "abcd");
  // The resource takes 16 bytes and "abcd" starts at offset 12, so the cut keeps 14. The length
  // prefixes are untouched and still promise all four letters.
  const std::string team_cut = team.substr(0, team.find("abcd") + 2);
  // Joined end to end, the two resource payloads would make the complete resource again, so a
  // decoder that concatenates occurrences before parsing would wrongly accept this body.
  const std::string cut_resource = field(1, field(1, team_cut) + field(2, scope) + field(1, "cd"));
  // The name announces seven bytes but only "libr" follows; "ary" comes as a second occurrence
  // after the record. The explicit size 6 counts the tag, the length and four letters.
  const std::string cut_scope =
      field(1, field(2, field(1, std::string("\x0a\x07libr", 6)) +
                            field(2, record.SerializeAsString()) + field(1, "ary")));
  for (const std::string& body : {cut_resource, cut_scope}) {
    auto res = Do(Post("logs", body));
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.body, Problem("invalid OTLP protobuf payload", 400));
  }
  // A refresh is published only after the store has taken a batch, so a decoding failure must
  // publish nothing.
  EXPECT_TRUE(publisher_.published().empty());
  // Nothing was stored: the stream's first batch is still to come.
  EXPECT_EQ(ProbeLogsSequence(), 1u);

  // Both occurrences are complete messages here, so merging them gives one resource with two
  // attributes and the request is accepted.
  const std::string parted =
      field(1, field(1, team) + field(2, scope) + field(1, resource("host.name", "web-01")));
  auto res = Do(Post("logs", parted));
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(OtlpIngestTest, ChunkedGzipBodyAsExportersSendIt) {
  std::string gzip = Gzip(LogsBody("checkout.completed"));
  // Chunk sizes are written in hexadecimal without a prefix.
  auto hex = [](size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  // The cut falls inside the gzip stream, so the server has to inflate across a chunk border.
  std::string first = gzip.substr(0, gzip.size() / 2), second = gzip.substr(gzip.size() / 2);
  // Written out by hand to control the framing: size, CRLF, data, CRLF for each chunk, then a zero
  // chunk to end the body. The halves are std::string, so zero bytes in the gzip data survive the
  // joining.
  std::string request = "POST /v1/logs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        credential_ +
                        "\r\nContent-Type: application/x-protobuf\r\nContent-Encoding: gzip\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n" +
                        hex(first.size()) + "\r\n" + first + "\r\n" + hex(second.size()) + "\r\n" +
                        second + "\r\n0\r\n\r\n";
  auto client = httpcore::Client::Connect(port());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->SendRaw(request).has_value());
  auto res = client->Read();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->headers.Get("Content-Length"), "0");
}

// The payload decodes, so the refusal comes from the store and answers 422 instead of 400.
TEST_F(OtlpIngestTest, StoreRefusalAnswers422) {
  logs_collector::ExportLogsServiceRequest request;
  auto* record = request.add_resource_logs()->add_scope_logs()->add_log_records();
  record->set_time_unix_nano(946684800'000000000ULL);  // 2000-01-01, far outside the window
  auto res = Do(Post("logs", request.SerializeAsString()));
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(res.body, Problem("OTLP batch rejected", 422));
  // The handler returns on the store's error before it reaches the publishing step.
  EXPECT_TRUE(publisher_.published().empty());
}

TEST_F(OtlpIngestTest, BodiesAreBoundedBeforeAndAfterInflation) {
  constexpr int64_t kLimit = 4096;
  Options options = testing::ValidOptions();
  options.max_body_bytes = kLimit;
  // The source enrolled in SetUp must outlive the restart, since the posts below still use its
  // credential.
  Restart(options);

  // A valid request of exactly the limit once inflated is taken.
  size_t pad = 5;
  std::string exact = LogsBody("sized", pad);
  for (int i = 0; i < 4 && exact.size() != kLimit; ++i) {
    // From 61 bytes the first round sets pad to 4040, but five nested length prefixes each grow
    // from one byte to two, giving 4101; the second round takes 5 off and lands on 4096. When the
    // body is too long the unsigned difference wraps, and the addition wraps back to a smaller
    // pad.
    pad += kLimit - exact.size();  // length prefixes grow with the body
    exact = LogsBody("sized", pad);
  }
  ASSERT_EQ(exact.size(), static_cast<size_t>(kLimit));
  // Sent both ways, since the limit applies to the bytes received as well as to the inflated ones.
  EXPECT_EQ(Do(Post("logs", Gzip(exact), "gzip")).status, 200);
  EXPECT_EQ(Do(Post("logs", exact)).status, 200);

  // One byte over once inflated, while the compressed form stays far below the limit, so only the
  // inflated bound can refuse it.
  auto too_large = Do(Post("logs", Gzip(std::string(kLimit + 1, '\0')), "gzip"));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, Problem("OTLP request body exceeds limit", 413));

  // A bomb: members of 16 MiB of zeros each, 1 GiB in all from about a
  // megabyte, is cut at the limit.
  options.max_body_bytes = 2 << 20;
  Restart(options);
  std::string member = Gzip(std::string(16 << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < 64; ++i) bomb += member;
  // Makes sure the compressed body passes the bound on received bytes; otherwise the 413 would say
  // nothing about inflation.
  ASSERT_LT(bomb.size(), static_cast<size_t>(2 << 20));
  auto cut = Do(Post("logs", bomb, "gzip"));
  EXPECT_EQ(cut.status, 413);
  EXPECT_EQ(cut.body, Problem("OTLP request body exceeds limit", 413));

  // A raw body past the limit is refused and its connection closed.
  Restart(testing::ValidOptions());
  // The test holds its own client so that it can look at the connection after the answer.
  auto client = httpcore::Client::Connect(port());
  ASSERT_TRUE(client.has_value());
  // 1048577 bytes, so this needs the limit in ValidOptions to be no more than 1 MiB.
  auto raw = client->Do(Post("logs", std::string((1 << 20) + 1, 'x')));
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->status, 413);
  EXPECT_TRUE(client->PeerClosed());
}

}  // namespace
}  // namespace skelmir::httpserver
