// A loopback HTTPS push service for tests: a self-signed certificate for one
// host name, one answer status for every request, and a record of what it
// received. Runs its own thread; thread-safe accessors.
#ifndef SKELMIR_WEBPUSH_WEBPUSH_TESTUTIL_H_
#define SKELMIR_WEBPUSH_WEBPUSH_TESTUTIL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webpush/push_client.h"

namespace skelmir::webpush {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

class PushServiceStub {
 public:
  explicit PushServiceStub(std::string host = "push.example.com");
  ~PushServiceStub();

  void SetStatus(int status) { status_ = status; }
  uint16_t port() const { return port_; }
  const std::string& root_pem() const { return cert_pem_; }
  int connections() const { return connections_; }
  std::vector<StubRequest> requests() const;

  // Hooks that resolve every name to `addresses` and send every connection
  // for a public address to this stub.
  DialHooks Hooks(std::vector<std::string> addresses) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
  uint16_t port_ = 0;
  std::atomic<int> status_{201};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace skelmir::webpush

#endif  // SKELMIR_WEBPUSH_WEBPUSH_TESTUTIL_H_
