/*
 * Sends native batches to a running server over HTTP and checks the status, the problem body and
 * what reaches the publisher. The fixture registers the source web-01 and keeps its credential;
 * Frame turns a batch into a body with its envelope, and FramedRequest makes of both a request
 * that Do sends whole. Tests about the moment of an answer use a raw client with RequestHead
 * instead, so that they can hold the body back. Accepted batches move their stream on, so within a
 * test the order of requests and their sequence numbers matter.
 */
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "httpserver/httpserver_testutil.h"
#include "nativeprotocol/headers.h"

namespace skelmir::httpserver {
namespace {

using testing::FramedRequest;
using testing::Frame;
using testing::LogBatch;
using testing::Problem;
using testing::ServerTest;

// The raw text of a request, for tests that send part of it.
std::string RequestHead(const httpcore::ClientRequest& r, size_t content_length,
                        const std::string& extra = "") {
  // The length is a parameter because r.body is not written here: the head can announce a body
  // that follows late or not at all. Whatever is passed as extra must be whole header lines with
  // their own CRLF, or Content-Length would run into the same line.
  std::string text = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [n, v] : r.headers) text += n + ": " + v + "\r\n";
  return text + extra + "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

class IngestTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The credential belongs to web-01. A batch that names another source is refused with 422
    // under it, although the credential itself is valid.
    credential_ = AddSource("web-01");
  }
  std::string credential_;
};

TEST_F(IngestTest, FramedRedeliveryIsAcknowledgedAgainWithoutPublishing) {
  testing::Framed framed = Frame(LogBatch("web-01", "app.requests", 1));
  auto first = Do(FramedRequest(credential_, framed));
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");
  auto second = Do(FramedRequest(credential_, framed));
  ASSERT_EQ(second.status, 202) << second.body;
  std::string expected = first.body;
  // The two answers may differ in this flag alone. The 17 characters replaced are the quoted key
  // (11), the colon (1) and false (5). If the first answer lacked the text, find would give npos
  // and replace would throw, so the first flag is checked as well.
  expected.replace(expected.find("\"duplicate\":false"), 17, "\"duplicate\":true");
  EXPECT_EQ(second.body, expected);
  ASSERT_EQ(publisher_.published().size(), 1u);
  EXPECT_EQ(publisher_.published()[0], (std::pair<std::string, std::string>("org-test-1", "logs")));

  // The same envelope with a body one byte longer is not the acknowledged one.
  auto longer = FramedRequest(credential_, framed);
  // The batch is already acknowledged here, and the mismatch gets a 400 with its own title. The
  // same extra space on a batch that was not yet accepted gets 422 in the next test.
  longer.body += " ";
  auto res = Do(longer);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Problem("native batch body does not match envelope", 400));
}

TEST_F(IngestTest, RefusalsAnswerTheirProblems) {
  testing::Framed framed = Frame(LogBatch("web-01", "app.requests", 1));
  // A valid credential of the wrong source: the request passes authentication and is refused with
  // 422 for its web-01 batch, not with 401.
  std::string other_credential = AddSource("web-02");
  using Edit = std::function<void(httpcore::ClientRequest&)>;
  // Changes a header that is present and adds none. A name that matches nothing, also by case,
  // leaves the request valid, and the case would then see a 202.
  auto set_header = [](httpcore::ClientRequest& r, const std::string& name, const std::string& v) {
    for (auto& [n, value] : r.headers) {
      if (n == name) value = v;
    }
  };
  // The edits start from one valid request for sequence 1 and spoil one thing in it. They rely on
  // the header order of FramedRequest: the first case erases the first header to drop
  // Authorization. The value 1048577 is 1048576 plus one, the smallest that exceeds that size, and
  // the undeclared member goes in before the last character so that the body stays a single JSON
  // object.
  struct Case {
    const char* name;
    Edit edit;
    int status;
    const char* title;
  } cases[] = {
      {"no credential", [](auto& r) { r.headers.erase(r.headers.begin()); }, 401,
       "source authentication required"},
      {"lower-case scheme", [&](auto& r) { set_header(r, "Authorization", "bearer " + credential_); },
       401, "source authentication required"},
      {"two spaces", [&](auto& r) { set_header(r, "Authorization", "Bearer  " + credential_); },
       401, "source authentication required"},
      {"unknown credential",
       [&](auto& r) { set_header(r, "Authorization", "Bearer skl1.web-01." + std::string(64, 'a')); },
       401, "source authentication required"},
      {"charset", [&](auto& r) { set_header(r, "Content-Type", "application/json; charset=utf-8"); },
       415, "native JSON content type required"},
      {"no content type",
       [&](auto& r) { std::erase_if(r.headers, [](auto& h) { return h.first == "Content-Type"; }); },
       415, "native JSON content type required"},
      {"text", [&](auto& r) { set_header(r, "Content-Type", "text/plain"); }, 415,
       "native JSON content type required"},
      {"missing header",
       [](auto& r) { std::erase_if(r.headers, [](auto& h) { return h.first == "Skelmir-Sequence"; }); },
       400, "invalid native batch envelope"},
      {"repeated header", [](auto& r) { r.headers.emplace_back("Skelmir-Sequence", "1"); }, 400,
       "invalid native batch envelope"},
      {"bad header", [&](auto& r) { set_header(r, "Skelmir-Sequence", "one"); }, 400,
       "invalid native batch envelope"},
      {"zero bytes", [&](auto& r) { set_header(r, "Skelmir-Encoded-Bytes", "0"); }, 400,
       "invalid native batch envelope"},
      {"over the limit", [&](auto& r) { set_header(r, "Skelmir-Encoded-Bytes", "1048577"); }, 400,
       "invalid native batch envelope"},
      {"sequence gap", [&](auto& r) { set_header(r, "Skelmir-Sequence", "3"); }, 422, "batch rejected"},
      {"body off its envelope", [](auto& r) { r.body += " "; }, 422, "batch rejected"},
      {"undeclared member",
       [](auto& r) { r.body.insert(r.body.size() - 1, ",\"extra\":1"); }, 400, "invalid native batch"},
      {"second value", [](auto& r) { r.body += "{}"; }, 400, "invalid native batch"},
      {"another source",
       [&](auto& r) { set_header(r, "Authorization", "Bearer " + other_credential); }, 422,
       "batch rejected"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since an edit changes the request in place and would otherwise
    // carry over into the next case.
    auto request = FramedRequest(credential_, framed);
    c.edit(request);
    auto res = Do(request);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.body, Problem(c.title, c.status)) << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/problem+json") << c.name;
  }
  // Capitals in the media type are fine.
  auto upper = FramedRequest(credential_, framed);
  // Index 1 has to be Content-Type. This is the same batch the refused cases used, so the 202 and
  // the single publication also show that no refusal published it or used up its sequence.
  upper.headers[1].second = "Application/JSON";
  EXPECT_EQ(Do(upper).status, 202);
  EXPECT_EQ(publisher_.published().size(), 1u);

  // A revoked credential is refused.
  ASSERT_TRUE(store_->RevokeSource(base::Context(), "web-01").has_value());
  // Sequence 2 is the next one the stream expects, so the 401 comes from the credential and not
  // from a gap.
  auto revoked = Do(FramedRequest(credential_, Frame(LogBatch("web-01", "app.requests", 2))));
  EXPECT_EQ(revoked.status, 401);
}

TEST_F(IngestTest, EnvelopeRefusedByTheStreamIsAnsweredBeforeTheBody) {
  ASSERT_EQ(Do(FramedRequest(credential_, Frame(LogBatch("web-01", "s", 1)))).status, 202);
  ASSERT_EQ(Do(FramedRequest(credential_, Frame(LogBatch("web-01", "s", 2)))).status, 202);
  // The head of the stream is 2 at this point: 1 lies behind it, and 4 would skip 3. Being older
  // than the head is what separates 1 from a redelivery of the latest batch, which is
  // acknowledged.
  for (uint64_t sequence : {1, 4}) {  // older than the head, and a gap
    testing::Framed framed = Frame(LogBatch("web-01", "s", sequence));
    auto client = httpcore::Client::Connect(port());
    ASSERT_TRUE(client.has_value());
    // The head only: the body is never sent.
    ASSERT_TRUE(client->SendRaw(RequestHead(FramedRequest(credential_, framed), framed.body.size()))
                    .has_value());
    // The head announced the full length of the body. A server that waited for those bytes before
    // judging the envelope would leave this read without an answer.
    auto res = client->Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 422) << sequence;
    EXPECT_EQ(res->body, Problem("batch rejected", 422));
  }
}

TEST_F(IngestTest, OneByteOverTheLimitIsRefusedWhileReading) {
  Options options = testing::ValidOptions();
  options.max_body_bytes = 1024;
  Restart(options);
  auto client = httpcore::Client::Connect(port());
  ASSERT_TRUE(client.has_value());
  // Chunked, no Content-Length; the stream is left unfinished.
  std::string head = "POST /api/v1/ingest/native HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                     credential_ + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: 401 is 4 * 256 + 1 = 1025, one byte above the limit of 1024.
  // With no closing zero chunk the body has no end, so the refusal has to come during reading.
  ASSERT_TRUE(client->SendRaw(head + "401\r\n" + std::string(1025, ' ') + "\r\n").has_value());
  auto res = client->Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, Problem("invalid native batch", 400));
  // The rest of the chunked body was never sent, so there is no point on this connection where a
  // next request could begin.
  EXPECT_TRUE(client->PeerClosed());
}

TEST_F(IngestTest, BusySlotsAnswer503WhileAgentEndpointsStillWork) {
  Options options = testing::ValidOptions();
  // With a single slot, one unfinished upload is enough to make the server busy.
  options.max_concurrent_ingest = 1;
  Restart(options);
  testing::Framed held = Frame(LogBatch("web-01", "held", 1));
  auto holder = httpcore::Client::Connect(port());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder
                  ->SendRaw(RequestHead(FramedRequest(credential_, held), held.body.size(),
                                        "Expect: 100-continue\r\n"))
                  .has_value());
  // The interim answer comes when the handler starts reading: the slot is held.
  auto interim = holder->Read();
  ASSERT_TRUE(interim.has_value());
  ASSERT_EQ(interim->status, 100);
  // Ten bytes leave the body incomplete, so the handler goes on waiting and keeps the slot for the
  // checks below.
  ASSERT_TRUE(holder->SendRaw(held.body.substr(0, 10)).has_value());

  auto busy = Do(FramedRequest(credential_, Frame(LogBatch("web-01", "other", 1))));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
  EXPECT_EQ(busy.body, Problem("ingestion capacity temporarily unavailable", 503));
  // The body is no batch and there is no envelope, yet the answer is 503: the slot is asked for
  // before the content is judged.
  auto v1 = Do({"POST", "/api/v1/ingest/native", {{"Authorization", "Bearer " + credential_}}, "{}"});
  EXPECT_EQ(v1.status, 503);

  // Enrollment and revocation take no slot.
  model::Scope scope{"org-test-1", "proj-test-1", "env-test-1", "svc-test-1"};
  auto token = store_->CreateEnrollment(base::Context(), "web-03", scope, "user-test-1",
                                        base::kHour, server_->Now());
  ASSERT_TRUE(token.has_value()) << token.error().message();
  auto enrolled = Do({"POST", "/api/v1/agent/enroll", {{"Authorization", "Bearer " + token->token}}, ""});
  EXPECT_EQ(enrolled.status, 201) << enrolled.body;
  // A source of its own is revoked, because the web-01 credential is still needed for the held
  // upload and the last request.
  std::string spare = AddSource("web-04");
  auto revoked = Do({"DELETE", "/api/v1/agent/source", {{"Authorization", "Bearer " + spare}}, ""});
  EXPECT_EQ(revoked.status, 204);

  // The remaining bytes complete the body. Reading the answer before the next request matters,
  // since that request needs the slot this one gives back.
  ASSERT_TRUE(holder->SendRaw(held.body.substr(10)).has_value());
  auto done = holder->Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 202) << done->body;
  EXPECT_EQ(Do(FramedRequest(credential_, Frame(LogBatch("web-01", "other", 1)))).status, 202);
}

TEST_F(IngestTest, VersionOneBatches) {
  // Only the body of the frame is sent, with no envelope headers and no content type. That is
  // accepted here, whereas a request that has the other envelope headers but lacks one is refused
  // with 400.
  auto post = [&](const std::string& credential, const model::Batch& batch) {
    return Do({"POST", "/api/v1/ingest/native", {{"Authorization", "Bearer " + credential}},
               Frame(batch).body});
  };
  model::Batch batch = LogBatch("web-01", "v1", 1);
  auto first = post(credential_, batch);
  ASSERT_EQ(first.status, 202) << first.body;
  // A repeat is acknowledged as a duplicate and still publishes.
  auto repeat = post(credential_, batch);
  EXPECT_EQ(repeat.status, 202);
  EXPECT_NE(repeat.body.find("\"duplicate\":true"), std::string::npos);
  EXPECT_EQ(publisher_.published().size(), 2u);
  // Another source's batch.
  auto other = post(credential_, LogBatch("web-09", "v1", 1));
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body, Problem("batch rejected", 422));
}

TEST_F(IngestTest, StoreFailureAsksTheSenderToRetry) {
  // With the store closed neither request can be settled. Both must get 503 with Retry-After, not
  // a refusal such as 401 that would tell the sender to give up.
  ASSERT_TRUE(store_->Close().has_value());
  for (const auto& request :
       {FramedRequest(credential_, Frame(LogBatch("web-01", "s", 1))),
        httpcore::ClientRequest{"POST", "/api/v1/agent/alert-transition",
                                {{"Authorization", "Bearer " + credential_}}, "{}"}}) {
    auto res = Do(request);
    EXPECT_EQ(res.status, 503) << request.target;
    EXPECT_EQ(res.headers.Get("Retry-After"), "1");
  }
}

}  // namespace
}  // namespace skelmir::httpserver
