// A loopback HTTPS/1.1 push service for tests: a self-signed certificate for
// one host name, one answer status and body size for every request, kept-alive
// connections, and a record of what it received. Offers no ALPN protocol, so
// clients fall back to HTTP/1.1. Runs its own thread; thread-safe accessors.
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
  // The length of every answer's body (declared in Content-Length).
  void SetBodySize(size_t size) { body_size_ = size; }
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
  std::atomic<size_t> body_size_{4};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace skelmir::webpush

#endif  // SKELMIR_WEBPUSH_WEBPUSH_TESTUTIL_H_
