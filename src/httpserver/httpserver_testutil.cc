/*
 * Builds the service under test and the requests sent to it. LogBatch makes a batch, Frame encodes
 * it and derives its envelope, and FramedRequest turns both into an ingest request that
 * ServerTest::Do can send with a credential from AddSource. The fixture opens the store and
 * identity services once per test, while Restart can swap the server and listener over the same
 * data. Teardown runs in the reverse order, because the server works on raw pointers to both.
 */
#include "httpserver/httpserver_testutil.h"

#include "base/clock.h"
#include "model/canonical.h"
#include "nativeprotocol/headers.h"

namespace skelmir::httpserver::testing {

Options ValidOptions() {
  Options o;
  o.public_origin = kOrigin;
  o.max_body_bytes = 1 << 20;
  o.max_concurrent_ingest = 8;
  o.max_query_rows = 1000;
  o.query_budget = {base::kSecond, 1000, 1 << 30, 1 << 30};
  o.session_lifetime = 12 * base::kHour;
  return o;
}

// The title is inserted as it stands, so it must need no JSON escaping. The closing newline is
// part of the expected body.
std::string Problem(const std::string& title, int status) {
  return "{\"title\":\"" + title + "\",\"status\":" + std::to_string(status) + "}\n";
}

model::Batch LogBatch(const std::string& source, const std::string& stream, uint64_t sequence,
                      int records) {
  base::Time now = base::RealClock().Now().UTC();
  model::Batch b;
  b.version = 1;
  b.source_id = source;
  b.stream_id = stream;
  b.sequence = sequence;
  b.observed_at = now;
  b.signal = "logs";
  for (int i = 0; i < records; ++i) {
    model::Observation o;
    // Records run backwards in time: with two, they lie 1 and 2 seconds before observed_at, so
    // none is later than the batch's own time.
    o.timestamp = now.Add(-(i + 1) * base::kSecond);
    o.name = "app.request";
    o.body = "hello " + std::to_string(i);
    o.attributes = {{"http.route", "/items"}};
    b.records.push_back(std::move(o));
  }
  return b;
}

Framed Frame(const model::Batch& batch) {
  Framed f;
  auto body = model::EncodeBatch(batch);
  // EXPECT and not ASSERT, since ASSERT can return only from a void function; a failed encoding
  // goes on with an empty body.
  EXPECT_TRUE(body.has_value());
  f.body = body.value_or("");
  // Derived from the encoded bytes, so a test that alters the body afterwards no longer has a
  // matching envelope.
  auto envelope = batch.Envelope(f.body);
  EXPECT_TRUE(envelope.has_value()) << envelope.error().message();
  if (envelope) f.envelope = *envelope;
  return f;
}

httpcore::ClientRequest FramedRequest(const std::string& credential, const Framed& framed) {
  httpcore::ClientRequest r;
  r.method = "POST";
  r.target = "/api/v2/ingest/native";
  r.headers = {{"Authorization", "Bearer " + credential}, {"Content-Type", "application/json"}};
  // SetHeaders fills a HeaderMap, while the client request holds name and value pairs, so the
  // lines are copied over one by one.
  nativeprotocol::HeaderMap headers;
  nativeprotocol::SetHeaders(headers, framed.envelope);
  for (const auto& [name, value] : headers.lines()) r.headers.emplace_back(name, value);
  r.body = framed.body;
  return r;
}

void ServerTest::SetUp() {
  auto store = storage::Store::Open(dir_.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  store_ = std::move(*store);
  auto identity = identity::Services::Open(dir_.path());
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  identity_ = std::move(*identity);
  Restart(ValidOptions());
}

// The listener stops first so that no request is running when the server goes, and the stores
// close last. The null checks cover a SetUp that stopped halfway.
void ServerTest::TearDown() {
  if (listener_) { EXPECT_TRUE(listener_->Shutdown(5 * base::kSecond).has_value()); }
  listener_.reset();
  server_.reset();
  if (identity_) { EXPECT_TRUE(identity_->Close().has_value()); }
  if (store_) { EXPECT_TRUE(store_->Close().has_value()); }
}

// The old listener must be down before server_ is replaced, as its handler belongs to the old
// server. Store, identity and recorded publications carry over to the new one.
void ServerTest::Restart(Options options) {
  if (listener_) { ASSERT_TRUE(listener_->Shutdown(5 * base::kSecond).has_value()); }
  listener_.reset();
  if (options.refresh == nullptr) options.refresh = &publisher_;
  auto server = Server::New(store_.get(), identity_.get(), std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  server_ = std::move(*server);
  auto handler = server_->Handler();
  ASSERT_TRUE(handler.has_value()) << handler.error().message();
  httpcore::ListenerOptions lo;
  lo.worker_threads = 16;
  ASSERT_TRUE(server_->ConfigureLanes(lo).has_value());
  // Port 0 lets the system pick a free port, so port() can differ after each Restart.
  auto listener = httpcore::Listener::Listen("127.0.0.1", 0, *handler, lo);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  listener_ = std::move(*listener);
  listener_->Start();
}

// Only a failed exchange fails the test here; an error status comes back for the caller to check.
httpcore::ClientResponse ServerTest::Do(const httpcore::ClientRequest& request) {
  auto res = httpcore::Fetch(port(), request);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
  return res.value_or(httpcore::ClientResponse{});
}

std::string ServerTest::AddSource(const std::string& source_id) {
  model::Scope scope{"org-test-1", "proj-test-1", "env-test-1", "svc-test-1"};
  auto credential = store_->CreateSource(base::Context(), source_id, scope);
  EXPECT_TRUE(credential.has_value()) << credential.error().message();
  return credential.value_or("");
}

}  // namespace skelmir::httpserver::testing
