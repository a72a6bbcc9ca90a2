// A running service for the tests: a fresh data directory with the storage
// engine and identity bundle open, the Server on a loopback listener, and
// helpers that speak HTTP to it.
#ifndef SKELMIR_HTTPSERVER_HTTPSERVER_TESTUTIL_H_
#define SKELMIR_HTTPSERVER_HTTPSERVER_TESTUTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "httpcore/client.h"
#include "httpcore/listener.h"
#include "httpserver/server.h"
#include "identity/services.h"
#include "model/batch.h"
#include "model/envelope.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::httpserver::testing {

inline constexpr char kOrigin[] = "https://observe.example.com";
inline constexpr char kPassword[] = "correct horse battery staple";

// Counts live refresh publications.
class RecordingPublisher final : public RefreshPublisher {
 public:
  void Publish(std::string_view organization_id, std::string_view key) override {
    std::lock_guard lock(mu_);
    published_.emplace_back(std::string(organization_id), std::string(key));
  }
  std::vector<std::pair<std::string, std::string>> published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> published_;
};

Options ValidOptions();

// The body of a problem answer.
std::string Problem(const std::string& title, int status);

// A batch of `records` log records from `source`, observed at the current time.
model::Batch LogBatch(const std::string& source, const std::string& stream, uint64_t sequence,
                      int records = 2);

struct Framed {
  std::string body;
  model::BatchEnvelope envelope;
};
Framed Frame(const model::Batch& batch);

// The v2 ingest request for a framed batch.
httpcore::ClientRequest FramedRequest(const std::string& credential, const Framed& framed);

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the running server with one built from `options` (the
  // publisher is installed unless options name another).
  void Restart(Options options);

  httpcore::ClientResponse Do(const httpcore::ClientRequest& request);
  uint16_t port() const { return listener_->port(); }

  // Creates an active source in organization "org-test-1" and returns its
  // credential.
  std::string AddSource(const std::string& source_id);

  testutil::ScopedTempDir dir_;
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<identity::Services> identity_;
  RecordingPublisher publisher_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httpcore::Listener> listener_;
};

}  // namespace skelmir::httpserver::testing

#endif  // SKELMIR_HTTPSERVER_HTTPSERVER_TESTUTIL_H_
