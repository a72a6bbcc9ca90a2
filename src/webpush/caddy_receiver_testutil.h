// A loopback push service that speaks HTTP/2 and HTTP/1.1, for tests: caddy
// (installed with the browser tests' packages) with its internal certificate
// authority, serving push.example.com on two loopback ports. The main port
// offers h2 and http/1.1; the second offers only h2. Answers:
//   /long201…, /long404…, /long410…  that status with a 6,000-byte body
//   anything else                     201 with "ok"
// Every request is read back from caddy's access entries. Not thread-safe.
#ifndef SKELMIR_WEBPUSH_CADDY_RECEIVER_TESTUTIL_H_
#define SKELMIR_WEBPUSH_CADDY_RECEIVER_TESTUTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "testutil/temp_dir.h"
#include "webpush/push_client.h"

namespace skelmir::webpush::testing {

struct ReceivedRequest {
  std::string uri;
  std::string proto;        // "HTTP/2.0" or "HTTP/1.1"
  std::string remote_port;  // the client's port: one per connection
  int status = 0;
};

class CaddyReceiver {
 public:
  CaddyReceiver();
  ~CaddyReceiver();
  CaddyReceiver(const CaddyReceiver&) = delete;
  CaddyReceiver& operator=(const CaddyReceiver&) = delete;

  // Starts caddy and waits until both ports answer through the client.
  base::Status Start();

  // Hooks that resolve every name to 8.8.8.8 (never dialed) and send every
  // connection to `port` on loopback, trusting caddy's root. `dials` counts
  // new connections.
  DialHooks Hooks(uint16_t port, int* dials = nullptr) const;

  uint16_t port() const { return port_; }
  uint16_t h2_only_port() const { return h2_only_port_; }

  // The logged requests whose path begins with `prefix`, waiting until there
  // are at least `count` of them (at most 5 s).
  std::vector<ReceivedRequest> Requests(const std::string& prefix, size_t count) const;

 private:
  testutil::ScopedTempDir dir_;
  uint16_t port_ = 0;
  uint16_t h2_only_port_ = 0;
  std::string root_pem_;
  pid_t pid_ = -1;
};

}  // namespace skelmir::webpush::testing

#endif  // SKELMIR_WEBPUSH_CADDY_RECEIVER_TESTUTIL_H_
